// The native host path of an engine's queries on the CPU device: every query walks the records the build made,
// without emulated warps, batches of queries spread over the cores. Both return when every result is written; the
// caller orders them with its stream.
#pragma once

#include "frame.h"
#include "geometry.h"
#include "host/host_records.h"
#include "walk_executor.h"

namespace vortan::host {

// compute: the kernels' acceptance test and expansions, leaves summed exactly or, on a triangle engine, opened
// through their parts (host/parted_leaves.h). `host_records` holds (or makes) the child records of the
// hierarchy's nodes and the leaves' parts. `threads` OS threads, 0 for one per core.
template <typename T>
void compute_winding_numbers(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float* output,
                             HostRecords& host_records, int threads);

// brute_force: every primitive's contribution, compensated sums.
template <typename T>
void compute_brute_force(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float* output, int threads);

}  // namespace vortan::host
