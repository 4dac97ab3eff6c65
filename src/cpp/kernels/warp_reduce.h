// Warp-wide reductions by register shuffles. Every function must be called by all 32 lanes of the warp.
// Butterfly forms (lane distances 16, 8, 4, 2, 1 with lane XOR distance) leave the result in every lane;
// `warp_reduce_add_down` leaves the total in lane 0 only.
#pragma once

#include "platform/cuda_platform.h"

inline constexpr unsigned kFullWarpMask = 0xffffffffu;

// Sum over the warp; lane 0 holds the total, lanes past the end of a step keep their own value.
__device__ __forceinline__ float warp_reduce_add_down(float value) {
  for (unsigned distance = 16; distance >= 1; distance /= 2) value += __shfl_down_sync(kFullWarpMask, value, distance);
  return value;
}

// One step of warp_transpose_sum: the lane keeps values [0, distance) or [distance, 2 distance) by its lane bit,
// moved to [0, distance), and adds the partner's copies of them.
template <unsigned distance>
__device__ __forceinline__ void transpose_sum_step(float (&values)[32], unsigned lane) {
  bool const upper = (lane & distance) != 0u;
  for (unsigned i = 0; i < distance; ++i) {
    float const sent = upper ? values[i] : values[i + distance];
    float const kept = upper ? values[i + distance] : values[i];
    values[i] = kept + __shfl_xor_sync(kFullWarpMask, sent, distance);
  }
}

// Thirty-two sums over the warp at once: afterwards lane l holds the sum over the lanes of values[l]. Each of
// the five steps keeps half of a lane's values and trades the other half with the partner lane, 31 shuffles in
// all where 32 separate sums take 160. `values` is overwritten.
__device__ __forceinline__ float warp_transpose_sum(float (&values)[32], unsigned lane) {
  transpose_sum_step<16>(values, lane);
  transpose_sum_step<8>(values, lane);
  transpose_sum_step<4>(values, lane);
  transpose_sum_step<2>(values, lane);
  transpose_sum_step<1>(values, lane);
  return values[0];
}

__device__ __forceinline__ float warp_all_add(float value) {
  for (int distance = 16; distance >= 1; distance /= 2) value += __shfl_xor_sync(kFullWarpMask, value, distance);
  return value;
}

__device__ __forceinline__ float warp_all_max(float value) {
  for (int distance = 16; distance >= 1; distance /= 2) {
    value = fmaxf(value, __shfl_xor_sync(kFullWarpMask, value, distance));
  }
  return value;
}

// Half minimum of `lo` and half maximum of `hi` over the warp. The two travel as one packed pair, so a box
// corner pair costs one shuffle per step; a NaN operand gives way to the other one.
__device__ __forceinline__ void warp_all_min_max(__half& lo, __half& hi) {
  for (int distance = 16; distance >= 1; distance /= 2) {
    __half2 const other = __shfl_xor_sync(kFullWarpMask, __halves2half2(lo, hi), distance);
    lo = __hmin(lo, __low2half(other));
    hi = __hmax(hi, __high2half(other));
  }
}
