// The records of an engine's hierarchy as the host walk reads them: the very buffers the build made, in memory
// the host can read (the CPU device's), plus the acceptance parameters of one call.
#pragma once

#include <algorithm>

#include "aabb.h"
#include "built_hierarchy.h"
#include "bvh8.h"
#include "kernels/traversal.h"
#include "tailor_coefficients.h"
#include "walk_settings.h"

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
  float smoothing_reach;  // of the call's WalkSettings, in the frame's units
};

// The view of `hierarchy` for a call with `settings`.
template <typename T>
HierarchyView hierarchy_view(BuiltHierarchy<T> const& hierarchy, WalkSettings const& settings) {
  unsigned const leaves = (hierarchy.count + kLeafSize - 1) / kLeafSize;
  return {single_leaf_cluster(hierarchy.count) ? nullptr : hierarchy.nodes,
          hierarchy.leaf_pointers,
          hierarchy.node_coefficients,
          hierarchy.leaf_coefficients,
          hierarchy.leaf_aabbs,
          leaves,
          std::max(kMinTraversalStackCapacity, hierarchy.stack_capacity),
          settings.beta_sq,
          settings.smoothing_reach};
}

}  // namespace vortan::host
