// The host build's 8-wide hierarchy: the binary tree collapsed level by level from the root, each level's nodes
// numbered in the order of the level before (as the conversion kernel numbers them when its blocks take their
// places in turn), then every node's radius. The records equal the kernels' bit for bit.
#pragma once

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "geometry.h"

namespace vortan::host {

// What the collapse writes (every array as the conversion kernel's outputs) and the shape it reports.
struct Bvh8Records {
  BVH8Node* nodes;
  LeafPointers* leaf_pointers;
  unsigned* parents;       // kNoNode for the root
  unsigned* child_counts;  // occupied slots
  unsigned* leaf_owner;    // node holding each leaf cluster; kNoNode for a lone cluster
};
struct Bvh8Shape {
  unsigned node_count = 0;
  unsigned depth = 0;  // levels below the root
};

// The collapse of the binary tree over `leaf_count` clusters (boxes in `node_aabbs`, radii still unset).
Bvh8Shape collapse_to_bvh8(BinaryNode const* binary_nodes, AABB const* node_aabbs, unsigned leaf_count,
                           Bvh8Records const& records);

// Every node's radius: the largest distance from its centre to any vertex or point below it, rounded to half.
template <typename T>
void set_node_radii(SoAView<T> primitives, unsigned count, Bvh8Records const& records, unsigned node_count,
                    int threads);

}  // namespace vortan::host
