// A block streaming an array through its shared memory, one tile of blockDim.x items at a time.
#pragma once

#include "kernels/index_arithmetic.h"
#include "platform/cuda_platform.h"

// Thread t stages item `first + t` of each tile as stage(first + t) into tile[t]; after a barrier, every thread
// with `visits` calls visit(item) for the tile's items in order. All threads take part in both barriers of every
// tile, so the block must call this with the same `count` on every thread.
template <typename Item, typename Stage, typename Visit>
__device__ __forceinline__ void for_each_staged(Item* tile, unsigned count, bool visits, Stage&& stage, Visit&& visit) {
  for (unsigned first = 0; first < count; first = next_tile(first, count, blockDim.x)) {
    unsigned const in_tile = count - first < blockDim.x ? count - first : blockDim.x;
    if (threadIdx.x < in_tile) tile[threadIdx.x] = stage(first + threadIdx.x);
    __syncthreads();
    if (visits) {
      for (unsigned s = 0; s < in_tile; ++s) visit(tile[s]);
    }
    __syncthreads();
  }
}
