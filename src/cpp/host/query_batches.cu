#include <algorithm>
#include <cstdint>
#include <numeric>

#include "host/query_batches.h"
#include "kernels/common.h"

namespace vortan::host {

void ordering_box(HierarchyView const& view, Vec3& low, Vec3& high) {
  if (view.nodes != nullptr) {
    low = Vec3::from_f16(view.nodes[0].min);
    high = Vec3::from_f16(view.nodes[0].max);
  } else {
    low = high = view.leaf_aabbs[0].com;
  }
}

void order_batch(Vec3 const* queries, unsigned first, unsigned count, Frame const& frame, Vec3 const& low,
                 Vec3 const& high, QueryBatch& batch) {
  constexpr float kCells = 2097151.0f;  // 2^21 - 1 per axis
  auto const cell = [](float value, float lo, float hi) {
    float const t = hi > lo ? (value - lo) / (hi - lo) : 0.0f;
    return static_cast<unsigned>(std::clamp(t, 0.0f, 1.0f) * kCells);  // a NaN compares false: cell 0
  };
  std::vector<std::pair<std::uint64_t, unsigned>> keyed(count);
  batch.points.resize(count);
  for (unsigned k = 0; k < count; ++k) {
    Vec3 const p = frame.to_frame(queries[first + k]);
    keyed[k] = {morton3D_63bit(cell(p.x, low.x, high.x), cell(p.y, low.y, high.y), cell(p.z, low.z, high.z)), k};
    batch.points[k] = p;
  }
  std::sort(keyed.begin(), keyed.end());
  batch.indices.resize(count);
  std::vector<Vec3> ordered(count);
  for (unsigned k = 0; k < count; ++k) {
    batch.indices[k] = first + keyed[k].second;
    ordered[k] = batch.points[keyed[k].second];
  }
  batch.points.swap(ordered);
}

}  // namespace vortan::host
