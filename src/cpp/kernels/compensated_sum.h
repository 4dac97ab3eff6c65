// Compensated (Kahan) summation of float32 terms, as the exact kernels accumulate.
#pragma once

#include "platform/cuda_platform.h"

// The rounding error of each addition is carried into the next one. Every step is a separately rounded
// operation, out of reach of contraction and reassociation: the compensation is exactly that error.
struct CompensatedSum {
  float sum = 0.0f;
  float compensation = 0.0f;

  __device__ __forceinline__ void add(float value) {
    float const y = __fsub_rn(value, compensation);
    float const u = __fadd_rn(sum, y);
    compensation = __fsub_rn(__fsub_rn(u, sum), y);
    sum = u;
  }
};
