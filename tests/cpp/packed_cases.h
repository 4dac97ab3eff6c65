// Packed half / bfloat16 operations described by bit patterns, so that the same table can be evaluated by host
// code and by a kernel and compared bit for bit.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/bf16_fma.h"
#include "platform/cuda_platform.h"

namespace platform_tests {

// kLess gives 1 or 0 per lane (__hlt); kPlatformFma is vortan::platform::fma_bf16x2 (bfloat16 pairs only).
enum class PackedOp : int { kAdd, kSub, kMul, kDiv, kFma, kMin, kMax, kNeg, kLess, kPlatformFma };

// Lane 0 is the pair's x, lane 1 its y; `want` is the correctly rounded result.
struct PackedCase {
  PackedOp op;
  std::uint16_t a[2], b[2], c[2], want[2];
};

struct PackedBits {
  std::uint16_t x, y;
};

__host__ __device__ inline __half2 pair_from_bits(__half2*, const std::uint16_t (&bits)[2]) {
  return __halves2half2(__ushort_as_half(bits[0]), __ushort_as_half(bits[1]));
}
__host__ __device__ inline __nv_bfloat162 pair_from_bits(__nv_bfloat162*, const std::uint16_t (&bits)[2]) {
  return __halves2bfloat162(__ushort_as_bfloat16(bits[0]), __ushort_as_bfloat16(bits[1]));
}
__host__ __device__ inline PackedBits bits_of(__half2 v) { return {__half_as_ushort(v.x), __half_as_ushort(v.y)}; }
__host__ __device__ inline PackedBits bits_of(__nv_bfloat162 v) {
  return {__bfloat16_as_ushort(v.x), __bfloat16_as_ushort(v.y)};
}

// The FMA intrinsic. CUDA has no bfloat16 FMA below compute capability 8.0, where fma_bf16x2 stands in (this
// branch is only compiled, never run: the tests run on the CPU device).
__device__ inline __half2 fma_intrinsic(__half2 a, __half2 b, __half2 c) { return __hfma2(a, b, c); }
__device__ inline __nv_bfloat162 fma_intrinsic(__nv_bfloat162 a, __nv_bfloat162 b, __nv_bfloat162 c) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
  return vortan::platform::fma_bf16x2(a, b, c);
#else
  return __hfma2(a, b, c);
#endif
}

// Evaluates one case on pairs of type Pair (__half2 or __nv_bfloat162).
template <class Pair>
__host__ __device__ PackedBits evaluate(const PackedCase& test_case) {
  const Pair a = pair_from_bits(static_cast<Pair*>(nullptr), test_case.a);
  const Pair b = pair_from_bits(static_cast<Pair*>(nullptr), test_case.b);
  const Pair c = pair_from_bits(static_cast<Pair*>(nullptr), test_case.c);
  switch (test_case.op) {
    case PackedOp::kAdd:
      return bits_of(__hadd2(a, b));
    case PackedOp::kSub:
      return bits_of(__hsub2(a, b));
    case PackedOp::kMul:
      return bits_of(__hmul2(a, b));
    case PackedOp::kDiv:
      return bits_of(__h2div(a, b));
    case PackedOp::kFma:
      return bits_of(fma_intrinsic(a, b, c));
    case PackedOp::kMin:
      return bits_of(__hmin2(a, b));
    case PackedOp::kMax:
      return bits_of(__hmax2(a, b));
    case PackedOp::kNeg:
      return bits_of(__hneg2(a));
    case PackedOp::kLess:
      return {static_cast<std::uint16_t>(__hlt(a.x, b.x)), static_cast<std::uint16_t>(__hlt(a.y, b.y))};
    case PackedOp::kPlatformFma:
      if constexpr (std::is_same_v<Pair, __nv_bfloat162>) return bits_of(vortan::platform::fma_bf16x2(a, b, c));
      break;
  }
  return {0xDEAD, 0xDEAD};
}

}  // namespace platform_tests
