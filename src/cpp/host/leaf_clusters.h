// The host build's leaf clusters: each cluster's box, centre, radius and expansion, and the boxes and centres of
// the binary tree above them, the records the build's kernel makes on a warp per cluster, bit for bit.
#pragma once

#include "aabb.h"
#include "binary_node.h"
#include "geometry.h"
#include "tailor_coefficients.h"

namespace vortan::host {

// Leaf cluster k's box (binary node L - 1 + k of `node_aabbs`) and expansion about its centre; the clusters
// spread over `threads` workers (0: one per core). `weights` (2L - 1) receives each cluster's climb weight.
template <typename T>
void build_leaf_clusters(SoAView<T> primitives, unsigned count, AABB* node_aabbs,
                         TailorCoefficientsF16* leaf_coefficients, float* weights, int threads);

// The boxes and centres of the binary tree's internal nodes, children before parents, from the clusters' boxes
// and climb weights; the internal nodes' radii stay as they are (the 8-wide nodes get theirs later).
void build_binary_boxes(BinaryNode const* binary_nodes, unsigned leaf_count, AABB* node_aabbs, float* weights);

}  // namespace vortan::host
