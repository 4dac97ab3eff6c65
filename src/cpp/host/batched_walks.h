// Queries of a call in batches over the cores: the call's queries ordered along the Morton curve of the hierarchy's
// box, cut into batches, each handed (with a walk stack of the hierarchy's capacity, for the value walks) to the
// caller's function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "host/hierarchy_view.h"
#include "host/query_batches.h"
#include "platform/host_parallel.h"
#include "walk_executor.h"

namespace vortan::host {

// Calls run(batch) for every batch of `count` queries, on `threads` workers (0: one per core).
template <typename Run>
void for_each_query_batch(Vec3 const* queries, unsigned count, Frame const& frame, HierarchyView const& view,
                          int threads, Run const& run) {
  Vec3 low;
  Vec3 high;
  ordering_box(view, low, high);
  QueryOrder order;
  order_queries(queries, count, frame, low, high, threads, order);
  unsigned const batch_size = query_batch_size(count, vortan::platform::worker_count(threads));
  std::size_t const batches = (std::size_t{count} + batch_size - 1) / batch_size;
  vortan::platform::parallel_for_each_index(batches, threads, [&](std::size_t index) {
    std::size_t const first = index * batch_size;
    std::size_t const size = std::min<std::size_t>(batch_size, count - first);
    run(QueryBatch{std::span(order.indices).subspan(first, size), std::span(order.points).subspan(first, size)});
  });
}

// Calls run(batch, stack) for every batch of the call's queries, with a walk stack of the hierarchy's capacity.
template <typename T, typename Run>
void for_each_query_batch(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, HierarchyView const& view,
                          int threads, Run const& run) {
  for_each_query_batch(call.queries, call.count, hierarchy.frame, view, threads, [&](QueryBatch const& batch) {
    std::vector<unsigned> stack(view.stack_capacity);
    run(batch, stack.data());
  });
}

}  // namespace vortan::host
