// Queries of a call in batches over the cores: the call's queries ordered along the Morton curve of the hierarchy's
// box, cut into batches, each handed with a walk stack of the hierarchy's capacity to the caller's function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "host/hierarchy_view.h"
#include "host/query_batches.h"
#include "platform/host_parallel.h"
#include "walk_executor.h"

namespace vortan::host {

// Calls run(batch, stack) for every batch of the call's queries, on `threads` workers (0: one per core).
template <typename T, typename Run>
void for_each_query_batch(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, HierarchyView const& view,
                          int threads, Run const& run) {
  Vec3 low;
  Vec3 high;
  ordering_box(view, low, high);
  QueryOrder order;
  order_queries(call.queries, call.count, hierarchy.frame, low, high, threads, order);
  std::size_t const batches = (std::size_t{call.count} + kQueryBatch - 1) / kQueryBatch;
  vortan::platform::parallel_for_each_index(batches, threads, [&](std::size_t index) {
    std::size_t const first = index * kQueryBatch;
    std::size_t const size = std::min<std::size_t>(kQueryBatch, call.count - first);
    QueryBatch const batch{std::span(order.indices).subspan(first, size), std::span(order.points).subspan(first, size)};
    std::vector<unsigned> stack(view.stack_capacity);
    run(batch, stack.data());
  });
}

}  // namespace vortan::host
