// The 8-wide hierarchy: 32-byte nodes numbered breadth-first from the root 0, a 32-byte table of leaf
// slots per node, and the parameter block of the conversion from the binary radix tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aabb.h"
#include "binary_node.h"

// Primitives per leaf cluster: one per lane of the warp that builds, and evaluates, a leaf.
inline constexpr unsigned kLeafSize = 32;
// Whether `primitives` fit one leaf cluster, which every walk sums exactly: there is no 8-wide node.
__host__ __device__ __forceinline__ constexpr bool single_leaf_cluster(std::uint64_t primitives) {
  return primitives <= kLeafSize;
}

enum class ChildType : unsigned { Empty = 0, Internal = 1, Leaf = 2 };

struct alignas(32) BVH8Node {
  unsigned child_base;  // index of the first Internal child; the j-th Internal slot holds child_base + j
  Vec3_f16 min;
  Vec3_f16 max;
  Vec3 com;
  __half radius;
  unsigned short child_meta;  // ChildType of slot s in bits 2s and 2s + 1

  __host__ __device__ __forceinline__ void setChildMeta(unsigned slot, ChildType type) {
    child_meta =
        static_cast<unsigned short>((child_meta & ~(3u << 2 * slot)) | static_cast<unsigned>(type) << 2 * slot);
  }
  __host__ __device__ __forceinline__ ChildType getChildMeta(unsigned slot) const {
    return static_cast<ChildType>((child_meta >> 2 * slot) & 3u);
  }
  __host__ __device__ __forceinline__ AABB getAABB() const { return {min, max, com, radius}; }
};
static_assert(sizeof(BVH8Node) == 32 && alignof(BVH8Node) == 32);
static_assert(offsetof(BVH8Node, min) == 4 && offsetof(BVH8Node, max) == 10 && offsetof(BVH8Node, com) == 16 &&
              offsetof(BVH8Node, radius) == 28 && offsetof(BVH8Node, child_meta) == 30);

// Per node, the leaf cluster of each Leaf slot; kNoNode for other slots.
struct alignas(16) LeafPointers {
  unsigned leaf_index[8];
};
static_assert(sizeof(LeafPointers) == 32 && alignof(LeafPointers) == 16);

struct ConvertBinary2BVH8Params {
  unsigned* bvh8_queue_a;       // binary node indices of the level being read on even levels
  unsigned* bvh8_queue_b;       // … on odd levels
  unsigned* bvh8_parents;       // out: parent node of each node, kNoNode for the root
  unsigned* bvh8_queue_size;    // nodes of the next level
  unsigned leaf_count;          // L
  AABB* node_aabbs;             // 2L - 1 binary boxes
  BinaryNode* binary_nodes;     // L - 1 internal binary nodes
  unsigned* bvh8_child_counts;  // out: occupied slots per node
  unsigned* leaf_owner;         // out: node holding each leaf cluster
  BVH8Node* bvh8_nodes;         // out
  LeafPointers* leaf_pointers;  // out
  unsigned* bvh8_node_count;    // out: N8
};
static_assert(sizeof(ConvertBinary2BVH8Params) == 96 && offsetof(ConvertBinary2BVH8Params, node_aabbs) == 40 &&
              offsetof(ConvertBinary2BVH8Params, bvh8_node_count) == 88);
