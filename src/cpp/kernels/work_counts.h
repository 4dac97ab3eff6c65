// What a walk spends, counted when the kernels are built with VORTAN_COUNT_WORK (a benchmark build): per warp,
// the warp-wide steps, each of which costs the whole warp whatever lanes take part; per query, the steps its lane
// takes part in. Without the option the tally is empty and every hook compiles away.
#pragma once

#include "platform/cuda_platform.h"

enum WorkEvent : unsigned {
  kNodeVisits,       // nodes popped and fetched
  kChildSlots,       // child slots examined below a node that is opened
  kLeafSlots,        // those of them that hold a leaf cluster: its sphere tested, its primitives maybe summed
  kApproximations,   // expansions evaluated (per warp: by any lane)
  kExactIterations,  // one query against the primitives of one leaf
  kStackPushes,
  kStackPops,
  kNodeBytes,         // nodes and the leaf spheres tested below them
  kLeafPointerBytes,  // leaf tables
  kRecordBytes,       // expansion records
  kPrimitiveBytes,    // a leaf's primitives
  kWorkEventCount
};

// Totals over the walks of a launch: events per warp, events summed over queries, and how many of each.
struct WorkCounts {
  unsigned long long warp[kWorkEventCount];
  unsigned long long query[kWorkEventCount];
  unsigned long long warps;
  unsigned long long queries;
};

#if defined(VORTAN_COUNT_WORK)
// One copy per kernel source; the source reads its own walks' totals.
[[maybe_unused]] static __device__ WorkCounts work_counts;

// One lane's counts during a walk.
class WorkTally {
 public:
  // A warp-wide step (counted on lane 0 only, once per warp).
  __device__ __forceinline__ void warp(WorkEvent event, unsigned amount = 1) { warp_[event] += amount; }
  // A step this lane's query takes part in.
  __device__ __forceinline__ void query(WorkEvent event, bool takes_part, unsigned amount = 1) {
    if (takes_part) query_[event] += amount;
  }
  // A warp-wide step, and the same for this lane's query if it takes part.
  __device__ __forceinline__ void count(WorkEvent event, bool takes_part, unsigned amount = 1) {
    warp(event, amount);
    query(event, takes_part, amount);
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
#else
class WorkTally {
 public:
  __device__ __forceinline__ void warp(WorkEvent, unsigned = 1) {}
  __device__ __forceinline__ void query(WorkEvent, bool, unsigned = 1) {}
  __device__ __forceinline__ void count(WorkEvent, bool, unsigned = 1) {}
  __device__ __forceinline__ void flush(unsigned, bool) {}
};
#endif
