// Bit interleaving of 63-bit Morton codes: 21 bits per axis, x at bit 3k, y at 3k + 1, z at 3k + 2.
#pragma once

#include <cstdint>

#include "platform/cuda_platform.h"

// Moves bit k of a (k = 0 … 20) to bit 3k; higher bits of a are discarded.
__host__ __device__ __forceinline__ std::uint64_t splitBy3(unsigned a) {
  std::uint64_t x = a & 0x1fffffu;
  x = (x | x << 32) & 0x1f00000000ffffull;
  x = (x | x << 16) & 0x1f0000ff0000ffull;
  x = (x | x << 8) & 0x100f00f00f00f00full;
  x = (x | x << 4) & 0x10c30c30c30c30c3ull;
  x = (x | x << 2) & 0x1249249249249249ull;
  return x;
}

__host__ __device__ __forceinline__ std::uint64_t morton3D_63bit(unsigned x, unsigned y, unsigned z) {
  return splitBy3(x) | splitBy3(y) << 1 | splitBy3(z) << 2;
}
