// What a walk spends, counted when the kernels are built with VORTAN_COUNT_WORK (a benchmark build): per warp,
// the warp-wide steps, each of which costs the whole warp whatever lanes take part; per query, the steps its lane
// takes part in. Without the option the tally is empty and every hook compiles away.
#pragma once

#include "platform/cuda_platform.h"
#include "utils.h"

enum WorkEvent : unsigned {
  kNodeVisits,       // nodes popped and fetched
  kChildSlots,       // child slots examined below a node that is opened
  kLeafSlots,        // those of them that hold a leaf cluster: its sphere tested, its primitives maybe summed
  kApproximations,   // expansions evaluated (per warp: by any lane)
  kExactIterations,  // one query against the primitives of one leaf
  kStackPushes,
  kStackPops,
  kLeafScatters,           // adjoint walks: leaves whose primitives receive the adjoints of their exact sums
  kAdjointAtomics,         // adjoint walks: atomic additions, one per lane that adds a value
  kNodeBytes,              // nodes and the leaf spheres tested below them
  kLeafPointerBytes,       // leaf tables
  kRecordBytes,            // expansion records
  kPrimitiveBytes,         // a leaf's primitives
  kRecordAdjointBytes,     // added atomically to the adjoints of accepted clusters' records
  kPrimitiveAdjointBytes,  // added atomically to the adjoints of exactly summed primitives
  kWorkEventCount
};

// The events' names as the benchmarks print them.
inline constexpr char const* kWorkEventNames[kWorkEventCount] = {
    "node_visits",        "child_slots",  "leaf_slots",      "approximations",       "exact_iterations",
    "stack_pushes",       "stack_pops",   "leaf_scatters",   "adjoint_atomics",      "node_bytes",
    "leaf_pointer_bytes", "record_bytes", "primitive_bytes", "record_adjoint_bytes", "primitive_adjoint_bytes"};

// Totals over the walks of a launch: events per warp, events summed over queries, and how many of each.
struct WorkCounts {
  unsigned long long warp[kWorkEventCount];
  unsigned long long query[kWorkEventCount];
  unsigned long long warps;
  unsigned long long queries;
};

#if defined(VORTAN_COUNT_WORK)
// One copy per kernel source; the source reads its own walks' totals (take_work_counts).
[[maybe_unused]] static __device__ WorkCounts work_counts;

// One lane's counts during a walk.
class WorkTally {
 public:
  // A warp-wide step (counted on lane 0 only, once per warp).
  __host__ __device__ __forceinline__ void warp(WorkEvent event, unsigned amount = 1) { warp_[event] += amount; }
  // A step this lane's query takes part in.
  __host__ __device__ __forceinline__ void query(WorkEvent event, bool takes_part, unsigned amount = 1) {
    if (takes_part) query_[event] += amount;
  }
  // A warp-wide step, and the same for this lane's query if it takes part.
  __device__ __forceinline__ void count(WorkEvent event, bool takes_part, unsigned amount = 1) {
    warp(event, amount);
    query(event, takes_part, amount);
  }
  // `amount` for each lane where `acts` holds (every lane of the warp must call it), counted as count() does.
  __device__ __forceinline__ void count_lanes(WorkEvent event, bool acts, bool takes_part, unsigned amount = 1) {
    count(event, takes_part, amount * static_cast<unsigned>(__popc(__ballot_sync(0xFFFFFFFFu, acts))));
  }
  // A walk of one query per lane, counted with query() alone: adds its counts to the totals, the warp's steps taken
  // as its busiest lane's (the lanes step in lockstep; every lane of the warp must call it).
  __device__ __forceinline__ void flush_lanes(unsigned lane, bool has_query) {
    for (unsigned e = 0; e < kWorkEventCount; ++e) {
      unsigned long long most = has_query ? query_[e] : 0ull;
      for (int offset = 16; offset > 0; offset /= 2) {
        unsigned long long const other = __shfl_xor_sync(0xFFFFFFFFu, most, offset);
        most = other > most ? other : most;
      }
      warp_[e] = most;
    }
    flush(lane, has_query);
  }
  // Adds this walk's counts to the totals.
  __device__ __forceinline__ void flush(unsigned lane, bool has_query) {
    if (lane == 0) {
      for (unsigned e = 0; e < kWorkEventCount; ++e) atomicAdd(&work_counts.warp[e], warp_[e]);
      atomicAdd(&work_counts.warps, 1ull);
    }
    if (!has_query) return;
    for (unsigned e = 0; e < kWorkEventCount; ++e) atomicAdd(&work_counts.query[e], query_[e]);
    atomicAdd(&work_counts.queries, 1ull);
  }

 private:
  unsigned long long warp_[kWorkEventCount] = {};
  unsigned long long query_[kWorkEventCount] = {};
};

// What this source's walks spent since the last call; clears the totals. Waits for the device.
[[maybe_unused]] static WorkCounts take_work_counts() {
  WorkCounts counts{};
  cudaDeviceSynchronize();
  VORTAN_CHECK(cudaMemcpyFromSymbol(&counts, work_counts, sizeof(counts)));
  WorkCounts const cleared{};
  VORTAN_CHECK(cudaMemcpyToSymbol(work_counts, &cleared, sizeof(cleared)));
  return counts;
}
#else
class WorkTally {
 public:
  __host__ __device__ __forceinline__ void warp(WorkEvent, unsigned = 1) {}
  __host__ __device__ __forceinline__ void query(WorkEvent, bool, unsigned = 1) {}
  __device__ __forceinline__ void count(WorkEvent, bool, unsigned = 1) {}
  __device__ __forceinline__ void count_lanes(WorkEvent, bool, bool, unsigned = 1) {}
  __device__ __forceinline__ void flush_lanes(unsigned, bool) {}
  __device__ __forceinline__ void flush(unsigned, bool) {}
};
#endif
