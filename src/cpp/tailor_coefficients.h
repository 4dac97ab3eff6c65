// Far-field expansion records of a cluster about its centre C: zero order Σ n_p, first order
// Σ ∫ (x - C)_i n_j, second order ½ Σ ∫ (x - C)_a (x - C)_b n_i. The binary32 record is the upward
// pass's scratch and the dump's host form; the 64-byte reduced record is what every node keeps.
#pragma once

#include <cstddef>

#include "expansion/layout.h"
#include "mat3x3.h"
#include "tensor3.h"
#include "vec3.h"

struct TailorCoefficientsF16;

struct TailorCoefficients {
  Vec3 zero_order;
  Mat3x3 first_order;
  Tensor3_compressed second_order;

  __host__ __device__ __forceinline__ static TailorCoefficients from_f16(TailorCoefficientsF16 const& h);
};
static_assert(sizeof(TailorCoefficients) == 120 && alignof(TailorCoefficients) == 4);
static_assert(offsetof(TailorCoefficients, first_order) == 4 * expansion_layout::kFirstOrderAt &&
              offsetof(TailorCoefficients, second_order) == 4 * expansion_layout::kSecondOrderAt &&
              sizeof(TailorCoefficients) == 4 * expansion_layout::kRecordValues);

// Zero and first order in binary16, second order in bfloat16; the last 4 bytes are padding. Writers assign
// the three fields separately through their rounding conversions.
struct alignas(64) TailorCoefficientsF16 {
  Vec3_f16 zero_order;
  Mat3x3_f16 first_order;
  Tensor3_bf16_compressed second_order;
};
static_assert(sizeof(TailorCoefficientsF16) == 64 && alignof(TailorCoefficientsF16) == 64);
static_assert(offsetof(TailorCoefficientsF16, first_order) == 6 && offsetof(TailorCoefficientsF16, second_order) == 24);

__host__ __device__ __forceinline__ TailorCoefficients TailorCoefficients::from_f16(TailorCoefficientsF16 const& h) {
  return {Vec3::from_f16(h.zero_order), Mat3x3::from_f16(h.first_order), Tensor3_compressed::from_f16(h.second_order)};
}
