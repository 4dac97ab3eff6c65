// Exclusive prefix sum of one unsigned value per thread across a one-dimensional block of 256 threads.
// Every thread of the block must call it (it contains barriers); it may be called again right away, e.g. in
// a loop. Sums wrap modulo 2^32. CUB's block scan under nvcc; on the CPU device a warp-shuffle scan with the
// same contract.
#pragma once

#include "platform/cuda_platform.h"

#if !defined(VORTAN_CPU_DEVICE)
#include <cub/block/block_scan.cuh>
#endif

namespace vortan::platform {

inline constexpr unsigned kBlockScanThreads = 256;

// Returns the sum of `value` over the threads before the caller (threadIdx.x order) and sets `block_total`
// to the sum over the whole block.
__device__ __forceinline__ unsigned block_exclusive_sum_256(unsigned value, unsigned& block_total) {
#if !defined(VORTAN_CPU_DEVICE)
  using Scan = cub::BlockScan<unsigned, kBlockScanThreads>;
  __shared__ typename Scan::TempStorage storage;
  unsigned prefix;
  Scan(storage).ExclusiveSum(value, prefix, block_total);
  __syncthreads();  // the next call reuses the storage
  return prefix;
#else
  constexpr unsigned kWarps = kBlockScanThreads / 32;
  __shared__ unsigned warp_totals[kWarps];
  const unsigned lane = threadIdx.x % 32;
  const unsigned warp = threadIdx.x / 32;
  unsigned inclusive = value;
  for (unsigned delta = 1; delta < 32; delta *= 2) {
    const unsigned below = __shfl_up_sync(0xffffffffu, inclusive, delta);
    if (lane >= delta) inclusive += below;
  }
  if (lane == 31) warp_totals[warp] = inclusive;
  __syncthreads();
  unsigned before = 0;
  unsigned total = 0;
  for (unsigned w = 0; w < kWarps; ++w) {
    const unsigned warp_total = warp_totals[w];
    if (w < warp) before += warp_total;
    total += warp_total;
  }
  __syncthreads();  // every thread has read the totals before the next call overwrites them
  block_total = total;
  return before + inclusive - value;
#endif
}

}  // namespace vortan::platform
