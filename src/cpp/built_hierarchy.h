// What an engine's walks read of its built hierarchy: the device buffers, the frame and the box that orders the
// queries, and the event after which they are complete.
#pragma once

#include "frame.h"
#include "morton_box.h"
#include "platform/cuda_platform.h"

struct AABB;
struct BVH8Node;
struct LeafPointers;
struct TailorCoefficientsF16;

// One view of a built hierarchy, made when the build ends (a refit rewrites the records in place).
template <typename T>
struct BuiltHierarchy {
  int device = 0;
  float* primitives = nullptr;  // in Morton order and the frame, structure of arrays
  unsigned count = 0;
  BVH8Node const* nodes = nullptr;
  LeafPointers const* leaf_pointers = nullptr;
  TailorCoefficientsF16 const* node_coefficients = nullptr;
  TailorCoefficientsF16 const* leaf_coefficients = nullptr;
  AABB const* leaf_aabbs = nullptr;  // leaf cluster k at k
  unsigned node_count = 0;           // N8
  unsigned stack_capacity = 0;       // traversal_stack_capacity of the hierarchy's depth
  Frame frame;
  MortonBox morton_box;         // the scene box that orders the build's primitives and every query
  cudaEvent_t built = nullptr;  // passed once the build, or the latest refit, is done
};
