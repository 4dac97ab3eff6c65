// The binary radix tree over sorted leaf keys: hand-checked trees, the structural invariants on random keys
// (duplicates included), and the prefix length with its index tie-breaker.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "binary_node.h"
#include "device_memory.h"
#include "kernels/build_binary_tree.h"

namespace {

constexpr unsigned kUntouched = 0x12345678u;

struct Tree {
  std::vector<BinaryNode> nodes;
  std::vector<unsigned> parents;
};

// Runs the launcher on its own stream over buffers prefilled with a marker, so unwritten entries show.
Tree build_tree(std::vector<std::uint64_t> const& keys) {
  unsigned const n = static_cast<unsigned>(keys.size());
  std::size_t const internal = n > 0 ? n - 1 : 0;
  std::size_t const all = n > 0 ? 2 * n - 1 : 0;
  DeviceCopy<std::uint64_t> device_keys(keys);
  DeviceCopy<BinaryNode> nodes(std::vector<BinaryNode>(std::max<std::size_t>(internal, 1), {kUntouched, kUntouched}));
  DeviceCopy<unsigned> parents(std::vector<unsigned>(std::max<std::size_t>(all, 1), kUntouched));
  cudaStream_t stream = nullptr;
  cudaStreamCreate(&stream);
  build_binary_topology(device_keys.get(), nodes.get(), parents.get(), n, stream);
  cudaStreamSynchronize(stream);
  cudaStreamDestroy(stream);
  return {to_host(nodes.get(), std::max<std::size_t>(internal, 1)),
          to_host(parents.get(), std::max<std::size_t>(all, 1))};
}

TEST(RadixTreeTest, NoLeafAndOneLeafWriteOnlyTheRootParent) {
  Tree const none = build_tree({});
  EXPECT_EQ(none.parents[0], kUntouched);
  EXPECT_EQ(none.nodes[0].left, kUntouched);

  Tree const one = build_tree({42});
  EXPECT_EQ(one.parents[0], kNoNode);
  EXPECT_EQ(one.nodes[0].left, kUntouched);  // no internal node exists
  EXPECT_EQ(one.nodes[0].right, kUntouched);
}

struct TreeCase {
  char const* label;
  std::vector<std::uint64_t> keys;
  std::vector<BinaryNode> nodes;
};

TEST(RadixTreeTest, HandCheckedTrees) {
  std::vector<TreeCase> const cases = {
      {"two leaves", {7, 9}, {{1, 2}}},
      // Equal keys split where the highest bit of the leaf index changes: leaves 0 … 3 against leaf 4.
      {"five equal keys", {5, 5, 5, 5, 5}, {{3, 8}, {4, 5}, {6, 7}, {1, 2}}},
      {"eight keys", {1, 2, 4, 5, 19, 24, 25, 30}, {{3, 4}, {7, 8}, {9, 10}, {1, 2}, {11, 5}, {6, 14}, {12, 13}}},
  };
  for (TreeCase const& c : cases) {
    Tree const tree = build_tree(c.keys);
    ASSERT_EQ(tree.nodes.size(), c.nodes.size()) << c.label;
    EXPECT_EQ(tree.parents[0], kNoNode) << c.label;
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      EXPECT_EQ(tree.nodes[i].left, c.nodes[i].left) << c.label << ", node " << i;
      EXPECT_EQ(tree.nodes[i].right, c.nodes[i].right) << c.label << ", node " << i;
      EXPECT_EQ(tree.parents[c.nodes[i].left], i) << c.label;
      EXPECT_EQ(tree.parents[c.nodes[i].right], i) << c.label;
    }
  }
}

// Prefix length of two leaves as 96-bit extended keys (key, then index), computed independently on the host.
int host_prefix(std::vector<std::uint64_t> const& keys, unsigned a, unsigned b) {
  if (keys[a] != keys[b]) return std::countl_zero(keys[a] ^ keys[b]);
  return 64 + std::countl_zero(a ^ b);
}

struct Range {
  unsigned first;
  unsigned last;
};

// Walks the tree in order from the root, checking links on the way, and returns each node's leaf range.
std::vector<Range> walk(Tree const& tree, unsigned n, std::vector<unsigned>& in_order, std::string const& label) {
  std::vector<Range> ranges(2 * n - 1);
  std::vector<int> visits(2 * n - 1, 0);
  // Iterative post-order walk that records leaves in order.
  struct Frame {
    unsigned node;
    bool expanded;
  };
  std::vector<Frame> stack = {{0, false}};
  while (!stack.empty()) {
    Frame const frame = stack.back();
    stack.pop_back();
    unsigned const node = frame.node;
    if (node >= 2 * n - 1) {
      ADD_FAILURE() << label << ": link to node " << node;
      return ranges;
    }
    if (BinaryNode::is_leaf(node, n - 1)) {
      ++visits[node];
      in_order.push_back(node - (n - 1));
      ranges[node] = {node - (n - 1), node - (n - 1)};
      continue;
    }
    BinaryNode const children = tree.nodes[node];
    if (!frame.expanded) {
      if (++visits[node] > 1) {
        ADD_FAILURE() << label << ": node " << node << " reached twice";
        return ranges;
      }
      stack.push_back({node, true});
      stack.push_back({children.right, false});
      stack.push_back({children.left, false});
    } else {
      ranges[node] = {ranges[children.left].first, ranges[children.right].last};
    }
  }
  for (unsigned node = 0; node < 2 * n - 1; ++node) EXPECT_EQ(visits[node], 1) << label << ", node " << node;
  return ranges;
}

void check_invariants(std::vector<std::uint64_t> const& keys, std::string const& label) {
  unsigned const n = static_cast<unsigned>(keys.size());
  Tree const tree = build_tree(keys);
  EXPECT_EQ(tree.parents[0], kNoNode) << label;

  // Every node except the root is the child of exactly one internal node, and its parent entry says which.
  std::vector<int> child_count(2 * n - 1, 0);
  for (unsigned i = 0; i + 1 < n; ++i) {
    for (unsigned child : {tree.nodes[i].left, tree.nodes[i].right}) {
      ASSERT_LT(child, 2 * n - 1) << label << ", node " << i;
      ++child_count[child];
      EXPECT_EQ(tree.parents[child], i) << label << ", child " << child;
    }
  }
  EXPECT_EQ(child_count[0], 0) << label;
  for (unsigned node = 1; node < 2 * n - 1; ++node) ASSERT_EQ(child_count[node], 1) << label << ", node " << node;

  std::vector<unsigned> in_order;
  std::vector<Range> const ranges = walk(tree, n, in_order, label);
  ASSERT_EQ(in_order.size(), n) << label;
  for (unsigned k = 0; k < n; ++k) ASSERT_EQ(in_order[k], k) << label;

  // A radix tree splits each range where its common prefix ends: the prefix of the two leaves around the
  // split is the prefix of the whole range and no other neighbouring pair in the range is that short. Internal
  // node i's range starts or ends at leaf i.
  for (unsigned i = 0; i + 1 < n; ++i) {
    Range const r = ranges[i];
    EXPECT_TRUE(r.first == i || r.last == i) << label << ", node " << i;
    unsigned const split = ranges[tree.nodes[i].left].last;
    int const range_prefix = host_prefix(keys, r.first, r.last);
    EXPECT_EQ(host_prefix(keys, split, split + 1), range_prefix) << label << ", node " << i;
    for (unsigned m = r.first; m < r.last; ++m) {
      if (m != split) {
        EXPECT_GT(host_prefix(keys, m, m + 1), range_prefix) << label << ", node " << i;
      }
    }
  }
}

TEST(RadixTreeTest, InvariantsOnRandomKeys) {
  std::mt19937_64 random(12345);
  struct KeyCase {
    char const* label;
    unsigned n;
    std::uint64_t key_mask;  // few distinct keys give long runs of duplicates
  };
  std::vector<KeyCase> const cases = {
      {"three leaves", 3, ~0ull >> 1}, {"distinct keys", 1000, ~0ull >> 1},   {"many duplicates", 777, 0x7},
      {"all equal", 300, 0},           {"high bits only", 513, 0x7ull << 60}, {"odd size", 4097, 0xFFFFF},
  };
  for (KeyCase const& c : cases) {
    std::vector<std::uint64_t> keys(c.n);
    for (std::uint64_t& key : keys) key = random() & c.key_mask;
    std::sort(keys.begin(), keys.end());
    check_invariants(keys, c.label);
  }
}

__global__ void evaluate_prefixes(std::uint64_t const* keys, int n, int2 const* pairs, int* out, unsigned count) {
  unsigned const t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t < count) out[t] = delta_with_tiebreaker(pairs[t].x, pairs[t].y, keys, n);
}

TEST(RadixTreeTest, PrefixLengthWithTieBreaker) {
  std::vector<std::uint64_t> const keys = {0, 1, 3, 3, 3, 3, 3, 3, 3, 1ull << 62};
  struct PrefixCase {
    char const* label;
    int i, j, expected;
  };
  std::vector<PrefixCase> const cases = {
      {"before the first key", 0, -1, -1},
      {"past the last key", 9, 10, -1},
      {"keys 0 and 1", 0, 1, 63},
      {"keys 1 and 3", 1, 2, 62},
      {"keys 0 and 2^62", 0, 9, 1},
      {"equal keys, indices 2 and 3", 2, 3, 64 + 31},
      {"equal keys, indices 3 and 4", 3, 4, 64 + 29},
      {"equal keys, indices 7 and 8", 7, 8, 64 + 28},
      {"equal keys, indices 8 and 2", 8, 2, 64 + 28},
  };
  std::vector<int2> pairs;
  for (PrefixCase const& c : cases) pairs.push_back(make_int2(c.i, c.j));
  DeviceCopy<std::uint64_t> device_keys(keys);
  DeviceCopy<int2> device_pairs(pairs);
  DeviceCopy<int> out(std::vector<int>(cases.size(), -7));
  unsigned const count = static_cast<unsigned>(cases.size());
  VORTAN_LAUNCH(evaluate_prefixes, 1, 32, 0, nullptr, device_keys.get(), static_cast<int>(keys.size()),
                device_pairs.get(), out.get(), count);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<int> const result = to_host(out.get(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(result[k], cases[k].expected) << cases[k].label;
}

}  // namespace
