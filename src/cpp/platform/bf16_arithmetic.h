// Which arithmetic evaluates a term whose values are stored in bfloat16. Compute capability 8.0 and later have
// bfloat16 instructions; below that (7.5) every bfloat16 operation is emulated in several float32 and integer
// instructions, so there the values are widened to float32 (exact: a shift) and combined in float32 fused
// multiply-adds, which is faster and rounds less. Host code, which includes the CPU device, rounds as the
// instructions do (bf16_fma.h), so that its results are those of the newer devices.
#pragma once

#include "platform/cuda_platform.h"

namespace vortan::platform {

enum class Bf16Arithmetic {
  kBfloat16,  // every operation rounded to bfloat16, on packed pairs where the evaluation pairs them
  kFloat32,   // the bfloat16 values widened, every operation rounded to float32
};

__host__ __device__ constexpr Bf16Arithmetic bf16_arithmetic() {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
  return Bf16Arithmetic::kFloat32;
#else
  return Bf16Arithmetic::kBfloat16;
#endif
}

}  // namespace vortan::platform
