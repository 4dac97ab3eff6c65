// The collapse of a binary subtree into the children of one 8-wide node, shared by the conversion kernel and the
// host's build, so that both choose the same children in the same slots.
#pragma once

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "platform/cuda_platform.h"

inline constexpr unsigned kMaxChildren = 8;
// Below every candidate size (sizes are >= 0 or +inf), so a leaf placed here is never opened.
inline constexpr float kLeafCandidateSize = -1.0f;

// The size by which the collapse picks the binary node to open next. A box with an axis whose corners are the
// same infinity has a NaN size; it counts as the largest, because a node that is never opened comes back as
// its own only child on every level and the conversion would never end.
__device__ __forceinline__ float collapse_size(AABB const& box) {
  float const size = box.radius_sq();
  return isnan(size) ? INFINITY : size;
}

__device__ __forceinline__ float candidate_size(AABB const* boxes, unsigned node, unsigned internal_count) {
  return BinaryNode::is_leaf(node, internal_count) ? kLeafCandidateSize : collapse_size(boxes[node]);
}

// The slots of binary node `binary`'s 8-wide node: opens the largest binary descendant until eight children or
// only leaves (the lowest slot wins ties); returns how many slots are filled.
__device__ __forceinline__ unsigned collapse_binary_subtree(unsigned binary, AABB const* boxes,
                                                            BinaryNode const* binary_nodes, unsigned internal_count,
                                                            unsigned (&children)[kMaxChildren]) {
  float sizes[kMaxChildren];  // the children's collapse sizes, kept to read each box once
  children[0] = binary;
  sizes[0] = collapse_size(boxes[binary]);
  unsigned count = 1;
  for (unsigned round = 0; round < kMaxChildren - 1; ++round) {
    float best_size = kLeafCandidateSize;
    unsigned best = kMaxChildren;
    for (unsigned s = 0; s < count; ++s) {
      if (sizes[s] > best_size) {
        best_size = sizes[s];
        best = s;
      }
    }
    if (best == kMaxChildren) break;
    BinaryNode const node = binary_nodes[children[best]];
    children[best] = node.left;
    sizes[best] = candidate_size(boxes, node.left, internal_count);
    children[count] = node.right;
    sizes[count] = candidate_size(boxes, node.right, internal_count);
    ++count;
  }
  return count;
}

// Node `me` over a collapse's `count` children (binary node `box`'s): its record with its Internal children
// numbered from `first`, its leaf table and the owner of each Leaf child; `emit_internal(j, child)` is told the
// j-th Internal child (slot order), which becomes node first + j.
template <typename EmitInternal>
__device__ __forceinline__ void write_bvh8_node(unsigned me, unsigned first, AABB const& box,
                                                unsigned const (&children)[kMaxChildren], unsigned count,
                                                unsigned internal_count, BVH8Node& record, LeafPointers& leaf_table,
                                                unsigned* leaf_owner, EmitInternal const& emit_internal) {
  BVH8Node node;
  node.child_base = first;
  node.min = box.min;
  node.max = box.max;
  node.com = box.com;
  node.radius = box.radius;
  node.child_meta = 0;  // every slot Empty
  LeafPointers leaves;
  unsigned j = 0;
  for (unsigned s = 0; s < kMaxChildren; ++s) {
    leaves.leaf_index[s] = kNoNode;
    if (s >= count) continue;
    unsigned const child = children[s];
    if (BinaryNode::is_leaf(child, internal_count)) {
      unsigned const leaf = child - internal_count;
      node.setChildMeta(s, ChildType::Leaf);
      leaf_owner[leaf] = me;
      leaves.leaf_index[s] = leaf;
    } else {
      node.setChildMeta(s, ChildType::Internal);
      emit_internal(j++, child);
    }
  }
  record = node;
  leaf_table = leaves;
}
