#include <algorithm>
#include <cstdint>
#include <utility>

#include "host/query_batches.h"
#include "platform/host_parallel.h"

namespace vortan::host {

void order_queries(Vec3 const* queries, unsigned count, Frame const& frame, MortonBox const& box, int threads,
                   QueryOrder& order) {
  // The index breaks ties, so the order does not depend on the sort.
  std::vector<std::pair<std::uint64_t, unsigned>> keyed(count);
  std::vector<Vec3> points(count);
  constexpr std::size_t kPerTask = 4096;
  vortan::platform::parallel_for_each_index(
      (std::size_t{count} + kPerTask - 1) / kPerTask, threads, [&](std::size_t task) {
        std::size_t const end = std::min<std::size_t>(count, (task + 1) * kPerTask);
        for (std::size_t k = task * kPerTask; k < end; ++k) {
          Vec3 const p = frame.to_frame(queries[k]);
          keyed[k] = {morton_code_in(box, p), static_cast<unsigned>(k)};
          points[k] = p;
        }
      });
  std::sort(keyed.begin(), keyed.end());
  order.indices.resize(count);
  order.points.resize(count);
  for (unsigned k = 0; k < count; ++k) {
    order.indices[k] = keyed[k].second;
    order.points[k] = points[keyed[k].second];
  }
}

}  // namespace vortan::host
