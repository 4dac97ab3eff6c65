// The native host path of an engine's queries on the CPU device: every query walks the records the build made
// (the kernels' parameter block names them), without emulated warps, batches of queries spread over the cores.
// Both return when every result is written; the caller orders them with its stream.
#pragma once

#include "frame.h"
#include "geometry.h"
#include "host/child_records.h"
#include "kernels/traversal.h"

namespace vortan::host {

// compute: the kernels' acceptance test and expansions, leaves summed exactly; `query_order` and `work_counter`
// are not read. `child_records` holds (or makes) the child records of the params' `node_count` nodes. `threads`
// OS threads, 0 for one per core.
template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, ChildRecordsCache& child_records,
                             unsigned node_count, int threads);

// brute_force: every primitive's contribution, compensated sums.
template <typename T>
void compute_brute_force(Vec3 const* queries, SoAView<T> primitives, unsigned query_count, unsigned primitive_count,
                         float* output, float epsilon, Frame const& frame, int threads);

}  // namespace vortan::host
