// Internal node of the binary radix tree over leaf clusters. Internal nodes are 0 … L - 2 (root 0),
// leaf cluster k is node L - 1 + k.
#pragma once

#include "platform/cuda_platform.h"

struct BinaryNode {
  unsigned left;
  unsigned right;

  __host__ __device__ __forceinline__ static bool is_leaf(unsigned index, unsigned internal_count) {
    return index >= internal_count;
  }
};
static_assert(sizeof(BinaryNode) == 8 && alignof(BinaryNode) == 4);

// Absence of a node or leaf in every index array.
inline constexpr unsigned kNoNode = 0xFFFFFFFFu;
