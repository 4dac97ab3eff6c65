#include <algorithm>
#include <cstring>
#include <limits>

#include "expansion/refusal.h"
#include "host/child_records.h"
#include "platform/host_parallel.h"

namespace vortan::host {
namespace {

void set_slot(ChildRecords& records, unsigned slot, Vec3 const& centre, float radius,
              TailorCoefficientsF16 const& record) {
  records.centre[0][slot] = centre.x;
  records.centre[1][slot] = centre.y;
  records.centre[2][slot] = centre.z;
  records.radius[slot] = radius;
  records.set_expansion(slot, TailorCoefficients::from_f16(record));
}

ChildRecords gather(HierarchyView const& view, unsigned node_index) {
  ChildRecords records{};
  BVH8Node const& node = view.nodes[node_index];
  unsigned internal_children = 0;
  for (unsigned slot = 0; slot < 8; ++slot) {
    switch (node.getChildMeta(slot)) {
      case ChildType::Internal: {
        unsigned const child = node.child_base + internal_children++;
        BVH8Node const& box = view.nodes[child];
        set_slot(records, slot, box.com, __half2float(box.radius), view.node_coefficients[child]);
        records.child[slot] = child;
        records.internal |= 1u << slot;
        records.occupied |= 1u << slot;
        break;
      }
      case ChildType::Leaf: {
        unsigned const leaf = view.leaf_pointers[node_index].leaf_index[slot];
        AABB const& sphere = view.leaf_aabbs[leaf];
        set_slot(records, slot, sphere.com, __half2float(sphere.radius), view.leaf_coefficients[leaf]);
        records.child[slot] = leaf;
        records.occupied |= 1u << slot;
        break;
      }
      default:
        records.radius[slot] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  return records;
}

constexpr std::size_t kRecordsPerTask = 256;

// Calls make(k) for k in [0, count), kRecordsPerTask to a task.
template <typename Make>
void for_each_record(std::size_t count, int threads, Make const& make) {
  vortan::platform::parallel_for_each_index((count + kRecordsPerTask - 1) / kRecordsPerTask, threads,
                                            [&](std::size_t task) {
                                              std::size_t const end = std::min(count, (task + 1) * kRecordsPerTask);
                                              for (std::size_t k = task * kRecordsPerTask; k < end; ++k) make(k);
                                            });
}

std::vector<std::uint8_t> record_ranges(TailorCoefficientsF16 const* records, unsigned count, int threads) {
  std::vector<std::uint8_t> ranges(count);
  for_each_record(count, threads, [&](std::size_t k) {
    ranges[k] = expansion::record_stays_in_range(TailorCoefficients::from_f16(records[k]));
  });
  return ranges;
}

}  // namespace

void ChildRecords::set_expansion(unsigned slot, TailorCoefficients const& expansion) {
  float values[kCoefficients];
  static_assert(sizeof(values) == sizeof(TailorCoefficients));
  std::memcpy(values, &expansion, sizeof(values));
  for (unsigned k = 0; k < kCoefficients; ++k) coefficients[k][slot] = values[k];
  float terms[kValueTerms];
  fold_value_terms(expansion, terms);
  for (unsigned k = 0; k < kValueTerms; ++k) value_terms[k][slot] = terms[k];
}

ChildRecords const* ChildRecordsCache::records(HierarchyView const& view, unsigned node_count, int threads) {
  if (view.nodes == nullptr) return nullptr;
  std::lock_guard<std::mutex> const lock(mutex_);
  if (!current_) {
    records_.assign(node_count, ChildRecords{});
    for_each_record(node_count, threads,
                    [&](std::size_t node) { records_[node] = gather(view, static_cast<unsigned>(node)); });
    node_ranges_ = record_ranges(view.node_coefficients, node_count, threads);
    leaf_ranges_ = record_ranges(view.leaf_coefficients, view.leaf_count, threads);
    all_in_range_ = std::ranges::all_of(node_ranges_, [](std::uint8_t in) { return in != 0; }) &&
                    std::ranges::all_of(leaf_ranges_, [](std::uint8_t in) { return in != 0; });
    smallest_radius_ = std::numeric_limits<float>::infinity();
    for (unsigned node = 0; node < node_count; ++node) {
      smallest_radius_ = std::min(smallest_radius_, __half2float(view.nodes[node].radius));
    }
    for (unsigned leaf = 0; leaf < view.leaf_count; ++leaf) {
      smallest_radius_ = std::min(smallest_radius_, __half2float(view.leaf_aabbs[leaf].radius));
    }
    current_ = true;
  }
  return records_.data();
}

RecordRanges ChildRecordsCache::ranges(HierarchyView const& view) const {
  bool const never_near_centre = view.beta_sq * (smallest_radius_ * smallest_radius_) >= expansion::kNearCentreSq;
  return {node_ranges_.data(), leaf_ranges_.data(), all_in_range_ && never_near_centre};
}

void ChildRecordsCache::invalidate() {
  std::lock_guard<std::mutex> const lock(mutex_);
  current_ = false;
}

}  // namespace vortan::host
