// Index arithmetic of kernels whose 32-bit forms wrap below the counts the engine accepts (up to 2^32 - 1).
#pragma once

#include <cstdint>

#include "platform/cuda_platform.h"

// Position of index word `k * block + thread` of the block whose first triangle is `first`: 3 * first passes
// 2^32 from about 1.43e9 triangles on, so it is formed in 64 bits.
__host__ __device__ __forceinline__ constexpr std::uint64_t mesh_index_word(unsigned first, unsigned thread, unsigned k,
                                                                            unsigned block) {
  return 3ull * first + thread + std::uint64_t{k} * block;
}

// The start of the tile after the one at `start` of a loop over `count` items in tiles of `step`: `count` after
// the last tile. `start + step` would wrap past 2^32 - 1 for counts within a step of it, and the loop never end.
__host__ __device__ __forceinline__ constexpr unsigned next_tile(unsigned start, unsigned count, unsigned step) {
  return count - start > step ? start + step : count;
}
