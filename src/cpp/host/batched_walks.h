// Queries of a call in batches over the cores: each batch ordered along the Morton curve of the hierarchy's box
// and handed, with a walk stack of the hierarchy's capacity, to the caller's function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "host/params_view.h"
#include "host/query_batches.h"
#include "platform/host_parallel.h"

namespace vortan::host {

// Calls run(batch, stack) for every batch of the call's queries, on `threads` workers (0: one per core).
template <typename T, typename Run>
void for_each_query_batch(ComputeWindingNumbersParams<T> const& params, HierarchyView const& view, int threads,
                          Run const& run) {
  Vec3 low;
  Vec3 high;
  ordering_box(view, low, high);
  std::size_t const batches = (std::size_t{params.num_queries} + kQueryBatch - 1) / kQueryBatch;
  vortan::platform::parallel_for_each_index(batches, threads, [&](std::size_t index) {
    unsigned const first = static_cast<unsigned>(index) * kQueryBatch;
    QueryBatch batch;
    order_batch(params.queries, first, std::min(kQueryBatch, params.num_queries - first), params.frame, low, high,
                batch);
    std::vector<unsigned> stack(view.stack_capacity);
    run(batch, stack.data());
  });
}

}  // namespace vortan::host
