#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "bvh8.h"
#include "host/leaf_parts.h"
#include "kernels/leaf_bounds.h"
#include "platform/host_parallel.h"

namespace vortan::host {
namespace {

// The expansion of primitives [first, first + size) about their area- (or count-) weighted centre, in float32.
template <typename T>
void build_part(SoAView<T> primitives, unsigned count, unsigned first, unsigned size, ChildRecords& parts,
                unsigned slot) {
  T primitive[kPartSize] = {};
  Vec3 weighted{0.0f, 0.0f, 0.0f};
  float weight = 0.0f;
  for (unsigned k = 0; k < size; ++k) {
    primitive[k] = T::load(primitives, first + k, count);
    LaneBounds const bounds = lane_bounds(primitive[k]);
    weighted += bounds.weighted_centroid;
    weight += bounds.weight;
  }
  // No area: the first primitive's centroid serves as the centre.
  Vec3 const centre = weight > 0.0f ? weighted * (1.0f / weight) : lane_bounds(primitive[0]).weighted_centroid;
  float reach = 0.0f;
  float sums[ChildRecords::kCoefficients] = {};
  for (unsigned k = 0; k < size; ++k) {
    reach = std::max(reach, squared_reach(primitive[k], centre));
    TailorCoefficients terms;
    primitive[k].get_tailor_terms(centre, true, terms.zero_order, terms.first_order, terms.second_order);
    float values[ChildRecords::kCoefficients];
    std::memcpy(values, &terms, sizeof(values));
    for (unsigned c = 0; c < ChildRecords::kCoefficients; ++c) sums[c] += values[c];
  }
  parts.centre[0][slot] = centre.x;
  parts.centre[1][slot] = centre.y;
  parts.centre[2][slot] = centre.z;
  parts.radius[slot] = std::sqrt(reach);
  TailorCoefficients sum;
  std::memcpy(&sum, sums, sizeof(sum));
  parts.set_expansion(slot, sum);
}

}  // namespace

template <typename T>
void build_leaf_parts(SoAView<T> primitives, unsigned count, ChildRecords* parts, int threads) {
  static_assert(sizeof(TailorCoefficients) == sizeof(float) * ChildRecords::kCoefficients);
  unsigned const leaf_count = (count + kLeafSize - 1) / kLeafSize;
  constexpr unsigned kLeavesPerTask = 64;
  vortan::platform::parallel_for_each_index(
      (leaf_count + kLeavesPerTask - 1) / kLeavesPerTask, threads, [&](std::size_t task) {
        unsigned const end = std::min<unsigned>(leaf_count, (task + 1) * kLeavesPerTask);
        for (unsigned leaf = task * kLeavesPerTask; leaf < end; ++leaf) {
          ChildRecords& record = parts[leaf];
          record = ChildRecords{};
          for (unsigned slot = 0; slot < ChildRecords::kSlots; ++slot) {
            unsigned const first = leaf * kLeafSize + slot * kPartSize;
            if (first >= count) {
              record.radius[slot] = std::numeric_limits<float>::quiet_NaN();
            } else {
              build_part(primitives, count, first, std::min(kPartSize, count - first), record, slot);
            }
          }
        }
      });
}

template void build_leaf_parts<Triangle>(SoAView<Triangle>, unsigned, ChildRecords*, int);

}  // namespace vortan::host
