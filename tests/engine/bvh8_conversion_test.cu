// Collapse of the binary radix tree into the 8-wide hierarchy: slot layout, collapse order, numbering and the
// device capability it needs.
#include <cpu_device/test_controls.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bvh8_fixtures.h"

namespace {

using bvh8_fixtures::BinaryTree;
using bvh8_fixtures::box;
using bvh8_fixtures::boxes_bottom_up;
using bvh8_fixtures::Bvh8;
using bvh8_fixtures::convert;

std::vector<unsigned> slot_types(BVH8Node const& node) {
  std::vector<unsigned> types;
  for (unsigned s = 0; s < 8; ++s) types.push_back(static_cast<unsigned>(node.getChildMeta(s)));
  return types;
}

std::vector<unsigned> leaf_slots(LeafPointers const& leaves) {
  return std::vector<unsigned>(leaves.leaf_index, leaves.leaf_index + 8);
}

bool same_box(BVH8Node const& node, AABB const& expected) {
  AABB const got = node.getAABB();
  return std::memcmp(&got.min, &expected.min, sizeof(Vec3_f16)) == 0 &&
         std::memcmp(&got.max, &expected.max, sizeof(Vec3_f16)) == 0 &&
         std::memcmp(&got.com, &expected.com, sizeof(Vec3)) == 0;
}

// Leaf boxes along the x axis: leaf k spans [k, k + 1] (times `scale`), so siblings compare by extent.
std::vector<AABB> leaf_row(unsigned leaf_count, float scale = 1.0f) {
  std::vector<AABB> leaves;
  for (unsigned k = 0; k < leaf_count; ++k) {
    float const x = static_cast<float>(k) * scale;
    leaves.push_back(box({x, 0, 0}, {x + scale, 1, 1}, {x + 0.5f * scale, 0.5f, 0.5f}));
  }
  return leaves;
}

// Boxes with every corner at one position: each binary node has the same given size measure.
std::vector<AABB> uniform_leaves(unsigned leaf_count, Vec3 lo, Vec3 hi) {
  return std::vector<AABB>(leaf_count, box(lo, hi, lo));
}

std::vector<std::uint64_t> ascending_keys(unsigned leaf_count) {
  std::vector<std::uint64_t> keys(leaf_count);
  for (unsigned k = 0; k < leaf_count; ++k) keys[k] = k;
  return keys;
}

TEST(Bvh8Conversion, SingleLeafClusterMakesNoNode) {
  BinaryTree const tree{1, {}};
  Bvh8 const bvh = convert(tree, leaf_row(1));
  EXPECT_EQ(bvh.node_count, 0u);
  EXPECT_EQ(bvh.leaf_owner, std::vector<unsigned>{kNoNode});
}

TEST(Bvh8Conversion, TwoLeafClustersMakeTheRootAlone) {
  BinaryTree const tree{2, {{1, 2}}};
  std::vector<AABB> const boxes = boxes_bottom_up(tree, leaf_row(2));
  Bvh8 const bvh = convert(tree, boxes);
  ASSERT_EQ(bvh.node_count, 1u);
  EXPECT_EQ(slot_types(bvh.nodes[0]), (std::vector<unsigned>{2, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(leaf_slots(bvh.leaves[0]),
            (std::vector<unsigned>{0, 1, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode}));
  EXPECT_EQ(bvh.child_counts[0], 2u);
  EXPECT_EQ(bvh.parents[0], kNoNode);
  EXPECT_EQ(bvh.leaf_owner, (std::vector<unsigned>{0, 0}));
  EXPECT_TRUE(same_box(bvh.nodes[0], boxes[0]));
}

TEST(Bvh8Conversion, UpToEightLeafClustersShareOneNode) {
  std::mt19937_64 rng(7);
  for (unsigned leaf_count : {3u, 5u, 8u}) {
    std::vector<std::uint64_t> keys(leaf_count);
    for (auto& key : keys) key = rng() >> 1;
    std::sort(keys.begin(), keys.end());
    BinaryTree const tree = bvh8_fixtures::radix_tree(keys);
    Bvh8 const bvh = convert(tree, boxes_bottom_up(tree, leaf_row(leaf_count)));
    ASSERT_EQ(bvh.node_count, 1u) << leaf_count << " leaves";
    EXPECT_EQ(bvh.child_counts[0], leaf_count);
    std::vector<unsigned> held = leaf_slots(bvh.leaves[0]);
    held.resize(leaf_count);
    std::sort(held.begin(), held.end());
    for (unsigned k = 0; k < leaf_count; ++k) {
      EXPECT_EQ(held[k], k);
      EXPECT_EQ(bvh.nodes[0].getChildMeta(k), ChildType::Leaf);
    }
    EXPECT_EQ(bvh.leaf_owner, std::vector<unsigned>(leaf_count, 0u));
  }
}

// The binary tree of the sorted keys 1, 2, 4, 5, 19, 24, 25, 30, numbered as the device radix tree does.
BinaryTree const kEightKeyTree{8, {{3, 4}, {7, 8}, {9, 10}, {1, 2}, {11, 5}, {6, 14}, {12, 13}}};
// Leaves 0, 1 | 2, 3 under the root, numbered in pre-order.
BinaryTree const kFourLeafTree{4, {{1, 2}, {3, 4}, {5, 6}}};

TEST(Bvh8Conversion, CollapseOpensTheLargestCandidateAndTheLowestSlotOnTies) {
  float const inf = std::numeric_limits<float>::infinity();
  std::vector<AABB> right_larger = leaf_row(4);
  right_larger[3] = box({3, 0, 0}, {6, 1, 1}, {4.5f, 0.5f, 0.5f});
  struct Case {
    char const* name;
    BinaryTree tree;
    std::vector<AABB> leaves;
    std::vector<unsigned> slots;  // leaf cluster of each slot
  };
  std::vector<Case> const cases = {
      {"equal halves: the left one first", kFourLeafTree, leaf_row(4), {0, 2, 1, 3}},
      {"larger right half first", kFourLeafTree, right_larger, {0, 2, 3, 1}},
      // Diagonals of 300 units overflow the half size measure: every candidate is +inf.
      {"all sizes +inf", kEightKeyTree, uniform_leaves(8, {0, 0, 0}, {300, 0, 0}), {0, 4, 2, 1, 5, 3, 7, 6}},
      // Corners beyond the half range are the same infinity on x: every size is NaN.
      {"all sizes NaN", kEightKeyTree, uniform_leaves(8, {70000, 0, 0}, {80000, 1, 1}), {0, 4, 2, 1, 5, 3, 7, 6}},
  };
  EXPECT_TRUE(std::isnan(cases[3].leaves[0].radius_sq()));
  EXPECT_EQ(cases[2].leaves[0].radius_sq(), inf);
  for (Case const& c : cases) {
    Bvh8 const bvh = convert(c.tree, boxes_bottom_up(c.tree, c.leaves));
    ASSERT_EQ(bvh.node_count, 1u) << c.name;
    std::vector<unsigned> slots = leaf_slots(bvh.leaves[0]);
    slots.resize(c.slots.size());
    EXPECT_EQ(slots, c.slots) << c.name;
  }
}

// The root's collapse must still open NaN-sized nodes (a plain "strictly greater" never would): they count as
// the largest, and the conversion ends within L - 1 nodes.
TEST(Bvh8Conversion, NodesWithNaNSizeAreOpenedFirst) {
  // Leaf clusters 0 … 7 lie beyond the half range on x, 8 … 15 are ordinary 5-unit boxes.
  std::vector<AABB> leaves;
  for (unsigned k = 0; k < 16; ++k) {
    float const x = k < 8 ? 70000.0f + static_cast<float>(k) : 10.0f * static_cast<float>(k);
    leaves.push_back(box({x, 0, 0}, {x + 5, 5, 5}, {x + 2.5f, 2.5f, 2.5f}));
  }
  BinaryTree const tree = bvh8_fixtures::radix_tree(ascending_keys(16));
  Bvh8 const bvh = convert(tree, boxes_bottom_up(tree, leaves));
  ASSERT_EQ(bvh.node_count, 3u);
  // Root: leaves 0 … 7 opened first (NaN), the finite half (node 1) and the pair 6, 7 (node 2) left over.
  EXPECT_EQ(slot_types(bvh.nodes[0]), (std::vector<unsigned>{2, 1, 2, 2, 2, 1, 2, 2}));
  EXPECT_EQ(leaf_slots(bvh.leaves[0]), (std::vector<unsigned>{0, kNoNode, 4, 2, 1, kNoNode, 5, 3}));
  EXPECT_EQ(bvh.nodes[0].child_base, 1u);
  EXPECT_EQ(bvh.child_counts, (std::vector<unsigned>{8, 8, 2}));
  EXPECT_EQ(leaf_slots(bvh.leaves[2]),
            (std::vector<unsigned>{6, 7, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode}));
  for (unsigned k = 8; k < 16; ++k) EXPECT_EQ(bvh.leaf_owner[k], 1u) << "leaf " << k;
  EXPECT_EQ(bvh.parents, (std::vector<unsigned>{kNoNode, 0, 0}));
}

// ---- Random trees: invariants of any hierarchy, and the shape the collapse rule gives. -------------------------

struct RandomTree {
  BinaryTree tree;
  std::vector<AABB> boxes;
};

// Leaf clusters in key order along a noisy line, so subtrees have coherent boxes of many sizes.
RandomTree random_tree(std::vector<std::uint64_t> keys, std::uint64_t seed) {
  std::sort(keys.begin(), keys.end());
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  unsigned const leaf_count = static_cast<unsigned>(keys.size());
  std::vector<AABB> leaves;
  for (unsigned k = 0; k < leaf_count; ++k) {
    Vec3 const centre{100.0f * static_cast<float>(k) / static_cast<float>(leaf_count), 5.0f * unit(rng),
                      5.0f * unit(rng)};
    Vec3 const half{0.1f + 2.0f * unit(rng), 0.1f + 2.0f * unit(rng), 0.1f + 2.0f * unit(rng)};
    leaves.push_back(box(centre - half, centre + half, centre));
  }
  BinaryTree tree = bvh8_fixtures::radix_tree(keys);
  std::vector<AABB> boxes = boxes_bottom_up(tree, leaves);
  return {std::move(tree), std::move(boxes)};
}

// The collapse of binary node `binary`, sequentially: binary nodes of the slots in order.
std::vector<unsigned> reference_collapse(RandomTree const& t, unsigned binary) {
  unsigned const internal_count = t.tree.leaf_count - 1;
  auto size = [&](unsigned node) {
    if (BinaryNode::is_leaf(node, internal_count)) return -1.0f;
    float const s = t.boxes[node].radius_sq();
    return std::isnan(s) ? std::numeric_limits<float>::infinity() : s;
  };
  std::vector<unsigned> children{binary};
  while (children.size() < 8) {
    float best_size = -1.0f;
    std::size_t best = children.size();
    for (std::size_t s = 0; s < children.size(); ++s) {
      if (size(children[s]) > best_size) {
        best_size = size(children[s]);
        best = s;
      }
    }
    if (best == children.size()) break;
    BinaryNode const opened = t.tree.nodes[children[best]];
    children[best] = opened.left;
    children.push_back(opened.right);
  }
  return children;
}

// Checks what holds for every conversion result; returns the number of nodes on each level.
std::vector<unsigned> expect_valid_hierarchy(Bvh8 const& bvh, unsigned leaf_count) {
  unsigned const n8 = bvh.node_count;
  EXPECT_GE(n8, 1u);
  EXPECT_LE(n8, leaf_count - 1);
  if (bvh.nodes.size() != n8 || n8 == 0) {
    ADD_FAILURE() << "node count " << n8 << " out of range";
    return {};
  }
  EXPECT_EQ(bvh.parents[0], kNoNode);
  std::vector<unsigned> times_child(n8, 0), times_leaf(leaf_count, 0), level(n8, 0), width;
  std::uint64_t slot_sum = 0;
  for (unsigned n = 0; n < n8; ++n) {
    BVH8Node const& node = bvh.nodes[n];
    unsigned const count = bvh.child_counts[n];
    slot_sum += count;
    EXPECT_GE(count, 2u) << "node " << n;
    EXPECT_LE(count, 8u) << "node " << n;
    if (level[n] >= width.size()) width.resize(level[n] + 1, 0);
    ++width[level[n]];
    if (n > 0) {
      EXPECT_GE(level[n], level[n - 1]) << "node " << n << " is not numbered breadth-first";
    }
    unsigned internal = 0;
    for (unsigned s = 0; s < 8; ++s) {
      ChildType const type = node.getChildMeta(s);
      unsigned const leaf = bvh.leaves[n].leaf_index[s];
      EXPECT_EQ(type == ChildType::Empty, s >= count) << "node " << n << " slot " << s;
      if (type == ChildType::Leaf) {
        if (leaf >= leaf_count) {
          ADD_FAILURE() << "node " << n << " slot " << s << " holds leaf " << leaf;
          continue;
        }
        ++times_leaf[leaf];
        EXPECT_EQ(bvh.leaf_owner[leaf], n) << "leaf " << leaf;
      } else if (type == ChildType::Internal) {
        EXPECT_EQ(leaf, kNoNode);
        unsigned const child = node.child_base + internal++;
        if (child >= n8) {
          ADD_FAILURE() << "node " << n << " slot " << s << " holds node " << child;
          continue;
        }
        EXPECT_GT(child, n) << "a child numbered before its parent";
        ++times_child[child];
        EXPECT_EQ(bvh.parents[child], n) << "node " << child;
        level[child] = level[n] + 1;
      } else {
        EXPECT_EQ(type, ChildType::Empty) << "node " << n << " slot " << s;
        EXPECT_EQ(leaf, kNoNode);
      }
    }
  }
  EXPECT_EQ(slot_sum, std::uint64_t{n8 - 1} + leaf_count);
  EXPECT_EQ(times_child[0], 0u);
  for (unsigned n = 1; n < n8; ++n) EXPECT_EQ(times_child[n], 1u) << "node " << n;
  for (unsigned k = 0; k < leaf_count; ++k) EXPECT_EQ(times_leaf[k], 1u) << "leaf " << k;
  return width;
}

// Walks the result from the root beside the sequential collapse: same slots, same boxes.
void expect_reference_shape(Bvh8 const& bvh, RandomTree const& t) {
  unsigned const internal_count = t.tree.leaf_count - 1;
  std::vector<std::pair<unsigned, unsigned>> pending{{0, 0}};  // (node, binary node)
  while (!pending.empty()) {
    auto const [n, binary] = pending.back();
    pending.pop_back();
    ASSERT_LT(n, bvh.node_count);
    std::vector<unsigned> const slots = reference_collapse(t, binary);
    EXPECT_EQ(bvh.child_counts[n], slots.size()) << "node " << n;
    EXPECT_TRUE(same_box(bvh.nodes[n], t.boxes[binary])) << "node " << n;
    unsigned internal = 0;
    for (unsigned s = 0; s < slots.size(); ++s) {
      if (BinaryNode::is_leaf(slots[s], internal_count)) {
        EXPECT_EQ(bvh.leaves[n].leaf_index[s], slots[s] - internal_count) << "node " << n << " slot " << s;
      } else {
        ASSERT_EQ(bvh.nodes[n].getChildMeta(s), ChildType::Internal) << "node " << n << " slot " << s;
        pending.push_back({bvh.nodes[n].child_base + internal++, slots[s]});
      }
    }
  }
}

TEST(Bvh8Conversion, RandomTreesGiveAValidHierarchyOfTheCollapseRule) {
  std::mt19937_64 rng(2024);
  auto random_keys = [&](unsigned count, std::uint64_t modulus) {
    std::vector<std::uint64_t> keys(count);
    for (auto& key : keys) key = (rng() >> 1) % modulus;
    return keys;
  };
  std::vector<std::uint64_t> powers_of_two;
  for (unsigned bit = 0; bit < 63; ++bit) powers_of_two.push_back(std::uint64_t{1} << bit);
  struct Case {
    char const* name;
    std::vector<std::uint64_t> keys;
    unsigned widest_level_at_least;
  };
  std::vector<Case> const cases = {
      {"300 random keys", random_keys(300, std::uint64_t{1} << 63), 2},
      // Levels of more than 256 nodes: several blocks number one level.
      {"3000 random keys", random_keys(3000, std::uint64_t{1} << 63), 257},
      {"a chain (one leaf split off per binary level)", powers_of_two, 1},
      {"200 keys from 8 values", random_keys(200, 8), 2},
      {"100 equal keys", std::vector<std::uint64_t>(100, 42), 2},
  };
  std::uint64_t seed = 1;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    RandomTree const t = random_tree(c.keys, seed++);
    Bvh8 const bvh = convert(t.tree, t.boxes);
    std::vector<unsigned> const width = expect_valid_hierarchy(bvh, t.tree.leaf_count);
    expect_reference_shape(bvh, t);
    EXPECT_GE(*std::max_element(width.begin(), width.end()), c.widest_level_at_least);
  }
}

class Bvh8ConversionCapability : public ::testing::Test {
 protected:
  void TearDown() override { cpu_device::set_cooperative_launch(0, true); }
};

TEST_F(Bvh8ConversionCapability, DeviceWithoutCooperativeLaunchConvertsOnlyASingleLeafCluster) {
  cpu_device::set_cooperative_launch(0, false);

  bvh8_fixtures::Conversion const single(BinaryTree{1, {}}, leaf_row(1));
  EXPECT_NO_THROW(single.run());
  EXPECT_EQ(single.download().node_count, 0u);

  BinaryTree const tree{2, {{1, 2}}};
  bvh8_fixtures::Conversion const pair(tree, boxes_bottom_up(tree, leaf_row(2)));
  try {
    pair.run();
    ADD_FAILURE() << "no exception";
  } catch (std::runtime_error const& error) {
    EXPECT_EQ(std::string(error.what()), "Device does not support Cooperative Launch");
  }
  // Nothing but the clearing of the node count was enqueued: the other outputs keep their fill.
  Bvh8 const untouched = pair.download();
  EXPECT_EQ(untouched.node_count, 0u);
  EXPECT_EQ(untouched.leaf_owner, std::vector<unsigned>(2, bvh8_fixtures::Conversion::kJunk));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
