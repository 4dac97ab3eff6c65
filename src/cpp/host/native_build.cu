#include <algorithm>
#include <vector>

#include "host/leaf_clusters.h"
#include "host/native_build.h"
#include "host/upward_pass.h"
#include "kernels/build_binary_tree.h"
#include "platform/host_parallel.h"

namespace vortan::host {
namespace {

// The radix tree over the clusters' keys, as the topology kernel makes it.
std::vector<BinaryNode> radix_tree(std::uint64_t const* keys, unsigned leaf_count, int threads) {
  std::vector<BinaryNode> nodes(leaf_count - 1);
  constexpr unsigned kNodesPerTask = 1024;
  vortan::platform::parallel_for_each_index(
      (nodes.size() + kNodesPerTask - 1) / kNodesPerTask, threads, [&](std::size_t task) {
        std::size_t const end = std::min<std::size_t>(nodes.size(), (task + 1) * kNodesPerTask);
        for (std::size_t i = task * kNodesPerTask; i < end; ++i) {
          nodes[i] = radix_tree_node(static_cast<unsigned>(i), keys, leaf_count);
        }
      });
  return nodes;
}

}  // namespace

template <typename T>
Bvh8Shape build_hierarchy(SoAView<T> primitives, unsigned count, NativeBuildTarget const& target, int threads) {
  vortan::platform::DeviceFloatMode const float_mode;  // the kernels' rounding of tiny values, here too
  unsigned const leaf_count = (count + kLeafSize - 1) / kLeafSize;
  std::vector<float> weights(2 * std::size_t{leaf_count} - 1);
  build_leaf_clusters(primitives, count, target.node_aabbs, target.leaf_coefficients, weights.data(), threads);
  if (leaf_count < 2) return collapse_to_bvh8(nullptr, target.node_aabbs, leaf_count, target.bvh8);
  std::vector<BinaryNode> const binary_nodes = radix_tree(target.leaf_keys, leaf_count, threads);
  build_binary_boxes(binary_nodes.data(), leaf_count, target.node_aabbs, weights.data());
  Bvh8Shape const shape = collapse_to_bvh8(binary_nodes.data(), target.node_aabbs, leaf_count, target.bvh8);
  set_node_radii(primitives, count, target.bvh8, shape.node_count, threads);
  upward_pass(target.bvh8.nodes, target.bvh8.leaf_pointers, shape.node_count, target.node_aabbs + leaf_count - 1,
              target.leaf_coefficients, target.node_coefficients);
  return shape;
}

template Bvh8Shape build_hierarchy<Triangle>(SoAView<Triangle>, unsigned, NativeBuildTarget const&, int);
template Bvh8Shape build_hierarchy<PointNormal>(SoAView<PointNormal>, unsigned, NativeBuildTarget const&, int);

}  // namespace vortan::host
