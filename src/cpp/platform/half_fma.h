// Packed binary16 fused multiply-add, a * b + c per half with one rounding to nearest even. The instruction in
// device code and on the CPU device (whose half arithmetic is correctly rounded); host code of the CUDA build
// has no such intrinsic, so it rounds the float32 sum to odd (the product of two halves is exact in float32,
// and 24 bits are enough for round-to-odd followed by rounding to 11) and then to half.
#pragma once

#include "platform/bf16_fma.h"
#include "platform/cuda_platform.h"

namespace vortan::platform {

__host__ __device__ __forceinline__ __half2 fma_half2(__half2 a, __half2 b, __half2 c) {
#if defined(__CUDA_ARCH__) || defined(VORTAN_CPU_DEVICE)
  return __hfma2(a, b, c);
#else
  auto const fma = [](__half x, __half y, __half z) {
    float const sum = bf16_fma_detail::sum_rounded_to_odd(__half2float(x) * __half2float(y), __half2float(z));
    return __float2half_rn(sum);
  };
  return __halves2half2(fma(__low2half(a), __low2half(b), __low2half(c)),
                        fma(__high2half(a), __high2half(b), __high2half(c)));
#endif
}

}  // namespace vortan::platform
