// Packed and scalar bfloat16 fused multiply-add, a * b + c per half with one rounding to nearest even.
// Compute capability 8.0 and later have the instruction; below that (7.5) and in host code (which includes
// the CPU device) it is built from float32 operations without double rounding: the product of two
// bfloat16 values is exact in float32, the float32 sum is made round-to-odd by its TwoSum error, and
// rounding that to bfloat16 gives the correctly rounded result.
//
// Limits of the float32 path: products of magnitude 2^128 or more overflow to infinity even when c would
// bring the exact sum back into range, and products or sums below 2^-126 are not exact in float32 — with
// -ftz=true (and on the CPU device, whose kernels flush float32 subnormals) they flush to zero, so results
// below 2^-126 come out as zero there where the instruction would keep bfloat16 subnormals.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/cuda_platform.h"

namespace vortan::platform {

namespace bf16_fma_detail {

__host__ __device__ __forceinline__ std::uint32_t float_bits(float value) {
#if defined(__CUDA_ARCH__)
  return __float_as_uint(value);
#else
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
#endif
}

__host__ __device__ __forceinline__ float bits_float(std::uint32_t bits) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(bits);
#else
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
#endif
}

__host__ __device__ __forceinline__ float widen(__nv_bfloat16 value) {
  return bits_float(static_cast<std::uint32_t>(__bfloat16_as_ushort(value)) << 16);
}

// product + addend rounded to odd in float32 (infinities and NaN as the float32 sum gives them): rounding this
// once more to a format of at most 22 significant bits gives the correctly rounded sum.
__host__ __device__ __forceinline__ float sum_rounded_to_odd(float product, float addend) {
  const float sum = product + addend;
  std::uint32_t sum_bits = float_bits(sum);
  if ((sum_bits & 0x7F800000u) == 0x7F800000u) return sum;
  // TwoSum: the exact rounding error of the float32 sum.
  const float addend_part = sum - product;
  const float product_part = sum - addend_part;
  const float error = (product - product_part) + (addend - addend_part);
  // Round to odd: an inexact sum with an even last bit steps one ulp toward the exact value.
  if (error != 0.0f && (sum_bits & 1u) == 0) {
    sum_bits = ((float_bits(error) ^ sum_bits) >> 31) == 0 ? sum_bits + 1 : sum_bits - 1;
  }
  return bits_float(sum_bits);
}

__host__ __device__ __forceinline__ __nv_bfloat16 fma_bf16(__nv_bfloat16 a, __nv_bfloat16 b, __nv_bfloat16 c) {
  const float product = mul_rn(widen(a), widen(b));  // exact: 8 x 8 significant bits; never fused below
  const std::uint32_t sum_bits = float_bits(sum_rounded_to_odd(product, widen(c)));
  if ((sum_bits & 0x7F800000u) == 0x7F800000u) {
    // Infinity keeps its sign; any NaN becomes the canonical one.
    return __ushort_as_bfloat16((sum_bits & 0x007FFFFFu) != 0 ? 0x7FFFu : static_cast<unsigned short>(sum_bits >> 16));
  }
  // float32 -> bfloat16, to nearest even; a carry out of the significand lands in the exponent (up to inf).
  const std::uint32_t rounded = sum_bits + 0x7FFFu + ((sum_bits >> 16) & 1u);
  return __ushort_as_bfloat16(static_cast<unsigned short>(rounded >> 16));
}

}  // namespace bf16_fma_detail

__host__ __device__ __forceinline__ __nv_bfloat162 fma_bf16x2(__nv_bfloat162 a, __nv_bfloat162 b, __nv_bfloat162 c) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
  return __hfma2(a, b, c);
#else
  __nv_bfloat162 result;
  result.x = bf16_fma_detail::fma_bf16(a.x, b.x, c.x);
  result.y = bf16_fma_detail::fma_bf16(a.y, b.y, c.y);
  return result;
#endif
}

// The scalar form, for the same reason: the scalar bfloat16 FMA instruction also needs 8.0.
__host__ __device__ __forceinline__ __nv_bfloat16 fma_bf16(__nv_bfloat16 a, __nv_bfloat16 b, __nv_bfloat16 c) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
  return __hfma(a, b, c);
#else
  return bf16_fma_detail::fma_bf16(a, b, c);
#endif
}

}  // namespace vortan::platform
