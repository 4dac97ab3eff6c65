// The records of an engine's hierarchy as the host walk reads them: the very buffers the build made, in memory
// the host can read (the CPU device's), plus the acceptance parameters of one call.
#pragma once

#include "aabb.h"
#include "bvh8.h"
#include "tailor_coefficients.h"

namespace vortan::host {

struct HierarchyView {
  BVH8Node const* nodes;  // none when a single leaf cluster holds every primitive
  LeafPointers const* leaf_pointers;
  TailorCoefficientsF16 const* node_coefficients;
  TailorCoefficientsF16 const* leaf_coefficients;
  AABB const* leaf_aabbs;   // leaf cluster k: centre and radius
  unsigned leaf_count;      // L = ceil(primitives / 32)
  unsigned stack_capacity;  // entries a walk can need: traversal_stack_capacity(depth)
  float beta_sq;
  float smoothing_reach;  // smoothing_reach() of the call, in the frame's units
};

}  // namespace vortan::host
