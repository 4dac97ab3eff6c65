// Third-order tensors T(a, b, i) symmetric in (a, b), stored once per pair: element 3k + i holds T(a, b, i)
// with k the pair's number (expansion/layout.h).
#pragma once

#include "expansion/layout.h"
#include "platform/cuda_platform.h"

struct Tensor3_bf16_compressed;

struct Tensor3_compressed {
  float t[expansion_layout::kSecondOrderValues];

  __host__ __device__ __forceinline__ float operator()(unsigned a, unsigned b, unsigned i) const {
    return t[3 * tensor3_pair(a, b) + i];
  }
  __host__ __device__ __forceinline__ static Tensor3_compressed from_f16(Tensor3_bf16_compressed const& h);
};
static_assert(sizeof(Tensor3_compressed) == 72 && alignof(Tensor3_compressed) == 4);

struct Tensor3_bf16_compressed {
  __nv_bfloat16 t[expansion_layout::kSecondOrderValues];

  __host__ __device__ __forceinline__ Tensor3_bf16_compressed& operator=(Tensor3_compressed const& f) {
    for (int k = 0; k < expansion_layout::kSecondOrderValues; ++k) t[k] = __float2bfloat16_rn(f.t[k]);
    return *this;
  }
};
static_assert(sizeof(Tensor3_bf16_compressed) == 36 && alignof(Tensor3_bf16_compressed) == 2);

// Exact widening: the 16 bits become the upper half of the binary32.
__host__ __device__ __forceinline__ Tensor3_compressed Tensor3_compressed::from_f16(Tensor3_bf16_compressed const& h) {
  Tensor3_compressed f;
  for (int k = 0; k < expansion_layout::kSecondOrderValues; ++k) f.t[k] = __bfloat162float(h.t[k]);
  return f;
}
