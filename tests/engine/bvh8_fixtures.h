// Test helpers for the 8-wide hierarchy: a host radix tree over sorted keys, bottom-up binary boxes, and the
// conversion run on the device with every output downloaded.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "binary_node.h"
#include "bvh8.h"
#include "device_memory.h"
#include "kernels/binary2bvh8.h"

namespace bvh8_fixtures {

// A binary tree in the index space of the conversion: internal nodes 0 … L - 2 (root 0), leaf k at L - 1 + k.
struct BinaryTree {
  unsigned leaf_count = 0;
  std::vector<BinaryNode> nodes;  // L - 1
};

// The radix tree of sorted keys; equal keys are told apart by their index. Internal nodes are numbered in
// pre-order, unlike the device builder, which the conversion must not care about.
inline BinaryTree radix_tree(std::vector<std::uint64_t> const& keys) {
  unsigned const n = static_cast<unsigned>(keys.size());
  BinaryTree tree{n, std::vector<BinaryNode>(n > 0 ? n - 1 : 0)};
  // Common prefix length of keys i and j, extended by the index when the keys are equal.
  auto prefix = [&](unsigned i, unsigned j) {
    return keys[i] != keys[j] ? std::countl_zero(keys[i] ^ keys[j]) : 64 + std::countl_zero(i ^ j);
  };
  unsigned next_internal = 0;
  std::function<unsigned(unsigned, unsigned)> build = [&](unsigned first, unsigned last) -> unsigned {
    if (first == last) return n - 1 + first;
    unsigned const me = next_internal++;
    int const shared = prefix(first, last);
    unsigned split = first;
    while (split + 1 < last && prefix(first, split + 1) > shared) ++split;
    unsigned const left = build(first, split);
    unsigned const right = build(split + 1, last);
    tree.nodes[me] = {left, right};
    return me;
  };
  if (n >= 2) build(0, n - 1);
  return tree;
}

inline AABB box(Vec3 lo, Vec3 hi, Vec3 com) {
  return {Vec3_f16::from_float(lo), Vec3_f16::from_float(hi), com, __float2half_rn(0.0f)};
}

// All 2L - 1 binary boxes: the leaf boxes given, each internal box the union of its children's, with the
// centre weighted by leaf count.
inline std::vector<AABB> boxes_bottom_up(BinaryTree const& tree, std::vector<AABB> const& leaf_boxes) {
  unsigned const internal_count = tree.leaf_count - 1;
  std::vector<AABB> boxes(internal_count);
  boxes.insert(boxes.end(), leaf_boxes.begin(), leaf_boxes.end());
  std::vector<float> leaves_below(boxes.size(), 1.0f);
  std::function<void(unsigned)> fill = [&](unsigned node) {
    if (BinaryNode::is_leaf(node, internal_count)) return;
    BinaryNode const children = tree.nodes[node];
    fill(children.left);
    fill(children.right);
    float const w_left = leaves_below[children.left];
    float const w_right = leaves_below[children.right];
    boxes[node] = AABB::merge_weighted(boxes[children.left], boxes[children.right], w_left, w_right);
    leaves_below[node] = w_left + w_right;
  };
  if (tree.leaf_count >= 2) fill(0);
  return boxes;
}

// Every output of one conversion, on the host.
struct Bvh8 {
  unsigned node_count = 0;             // N8
  std::vector<BVH8Node> nodes;         // N8
  std::vector<LeafPointers> leaves;    // N8
  std::vector<unsigned> parents;       // N8
  std::vector<unsigned> child_counts;  // N8
  std::vector<unsigned> leaf_owner;    // L
};

// The device buffers of one conversion; every output starts as 0xAB bytes, so unwritten entries show.
class Conversion {
 public:
  static constexpr unsigned kJunk = 0xABABABABu;

  Conversion(BinaryTree const& tree, std::vector<AABB> const& boxes)
      : leaf_count_(tree.leaf_count),
        slots_(tree.leaf_count > 1 ? tree.leaf_count - 1 : 1),
        queue_a_(junk(slots_)),
        queue_b_(junk(slots_)),
        parents_(junk(slots_)),
        queue_size_(junk(1)),
        child_counts_(junk(slots_)),
        leaf_owner_(junk(leaf_count_)),
        node_count_(junk(1)),
        boxes_(boxes),
        binary_nodes_(tree.nodes),
        nodes_(std::vector<BVH8Node>(slots_, junk_record<BVH8Node>())),
        leaf_pointers_(std::vector<LeafPointers>(slots_, junk_record<LeafPointers>())) {}

  ConvertBinary2BVH8Params params() const {
    return {queue_a_.get(),    queue_b_.get(), parents_.get(),       queue_size_.get(),
            leaf_count_,       boxes_.get(),   binary_nodes_.get(),  child_counts_.get(),
            leaf_owner_.get(), nodes_.get(),   leaf_pointers_.get(), node_count_.get()};
  }

  void run(cudaStream_t stream = nullptr) const { convert_binary_tree_to_bvh8(params(), 0, stream); }

  // Waits for the device; reads N8 entries of the node arrays (none if the count is out of range).
  Bvh8 download() const {
    Bvh8 result;
    result.node_count = to_host(node_count_.get(), 1)[0];
    std::size_t const n8 = result.node_count <= slots_ ? result.node_count : 0;
    result.nodes = to_host(nodes_.get(), n8);
    result.leaves = to_host(leaf_pointers_.get(), n8);
    result.parents = to_host(parents_.get(), n8);
    result.child_counts = to_host(child_counts_.get(), n8);
    result.leaf_owner = to_host(leaf_owner_.get(), leaf_count_);
    return result;
  }

 private:
  static std::vector<unsigned> junk(std::size_t count) { return std::vector<unsigned>(count, kJunk); }
  template <typename Record>
  static Record junk_record() {
    Record record;
    std::memset(&record, 0xAB, sizeof(Record));
    return record;
  }

  unsigned leaf_count_;
  std::size_t slots_;
  DeviceCopy<unsigned> queue_a_, queue_b_, parents_, queue_size_, child_counts_, leaf_owner_, node_count_;
  DeviceCopy<AABB> boxes_;
  DeviceCopy<BinaryNode> binary_nodes_;
  DeviceCopy<BVH8Node> nodes_;
  DeviceCopy<LeafPointers> leaf_pointers_;
};

inline Bvh8 convert(BinaryTree const& tree, std::vector<AABB> const& boxes) {
  Conversion const conversion(tree, boxes);
  conversion.run();
  return conversion.download();
}

}  // namespace bvh8_fixtures
