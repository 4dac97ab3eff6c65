#include <algorithm>
#include <cstdint>
#include <utility>

#include "host/keyed_sort.h"
#include "host/query_batches.h"
#include "kernels/common.h"
#include "platform/host_parallel.h"

namespace vortan::host {

void ordering_box(HierarchyView const& view, Vec3& low, Vec3& high) {
  if (view.nodes != nullptr) {
    low = Vec3::from_f16(view.nodes[0].min);
    high = Vec3::from_f16(view.nodes[0].max);
  } else {
    low = high = view.leaf_aabbs[0].com;
  }
}

unsigned query_batch_size(unsigned count, int workers) {
  unsigned const batches = kBatchesPerWorker * static_cast<unsigned>(workers);
  unsigned const per_batch = (count + batches - 1) / batches;
  return std::clamp(per_batch, kMinQueryBatch, kQueryBatch);
}

void order_queries(Vec3 const* queries, unsigned count, Frame const& frame, Vec3 const& low, Vec3 const& high,
                   int threads, QueryOrder& order) {
  if (count <= kMaxUnorderedQueries) {
    order.indices.resize(count);
    order.points.resize(count);
    for (unsigned k = 0; k < count; ++k) {
      order.indices[k] = k;
      order.points[k] = frame.to_frame(queries[k]);
    }
    return;
  }
  constexpr float kCells = 2097151.0f;  // 2^21 - 1 per axis
  auto const cell = [](float value, float lo, float hi) {
    float const t = hi > lo ? (value - lo) / (hi - lo) : 0.0f;
    return static_cast<unsigned>(std::clamp(t, 0.0f, 1.0f) * kCells);  // a NaN compares false: cell 0
  };
  // The index breaks ties, so the order does not depend on the sort.
  std::vector<KeyedIndex> keyed(count);
  std::vector<Vec3> points(count);
  constexpr std::size_t kPerTask = 4096;
  vortan::platform::parallel_for_each_index(
      (std::size_t{count} + kPerTask - 1) / kPerTask, threads, [&](std::size_t task) {
        std::size_t const end = std::min<std::size_t>(count, (task + 1) * kPerTask);
        for (std::size_t k = task * kPerTask; k < end; ++k) {
          Vec3 const p = frame.to_frame(queries[k]);
          keyed[k] = {morton3D_63bit(cell(p.x, low.x, high.x), cell(p.y, low.y, high.y), cell(p.z, low.z, high.z)),
                      static_cast<unsigned>(k)};
          points[k] = p;
        }
      });
  sort_keyed(keyed, threads);
  order.indices.resize(count);
  order.points.resize(count);
  vortan::platform::parallel_for_each_index(
      (std::size_t{count} + kPerTask - 1) / kPerTask, threads, [&](std::size_t task) {
        std::size_t const end = std::min<std::size_t>(count, (task + 1) * kPerTask);
        for (std::size_t k = task * kPerTask; k < end; ++k) {
          order.indices[k] = keyed[k].second;
          order.points[k] = points[keyed[k].second];
        }
      });
}

}  // namespace vortan::host
