// The host's upward pass: every 8-wide node's expansion from its children's, children before parents (nodes are
// numbered level by level, so a child's index is above its parent's), in the kernel's order of roundings.
#pragma once

#include "aabb.h"
#include "bvh8.h"
#include "tailor_coefficients.h"

namespace vortan::host {

void upward_pass(BVH8Node const* nodes, LeafPointers const* leaf_pointers, unsigned node_count, AABB const* leaf_aabbs,
                 TailorCoefficientsF16 const* leaf_coefficients, TailorCoefficientsF16* node_coefficients);

}  // namespace vortan::host
