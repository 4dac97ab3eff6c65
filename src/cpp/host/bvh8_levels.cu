#include <algorithm>
#include <atomic>
#include <vector>

#include "host/bvh8_levels.h"
#include "host/lane_reductions.h"
#include "kernels/bvh8_collapse.h"
#include "platform/host_parallel.h"

namespace vortan::host {

Bvh8Shape collapse_to_bvh8(BinaryNode const* binary_nodes, AABB const* node_aabbs, unsigned leaf_count,
                           Bvh8Records const& records) {
  if (leaf_count < 2) {
    if (leaf_count == 1) records.leaf_owner[0] = kNoNode;
    return {};
  }
  unsigned const internal_count = leaf_count - 1;
  std::vector<unsigned> level{0};  // binary nodes of the level's 8-wide nodes, in their order
  std::vector<unsigned> next;
  records.parents[0] = kNoNode;
  unsigned begin = 0;
  unsigned levels = 0;
  while (!level.empty()) {
    next.clear();
    unsigned const first_of_next = begin + static_cast<unsigned>(level.size());
    for (unsigned t = 0; t < level.size(); ++t) {
      unsigned const me = begin + t;
      unsigned children[kMaxChildren];
      unsigned const count = collapse_binary_subtree(level[t], node_aabbs, binary_nodes, internal_count, children);
      unsigned const first = first_of_next + static_cast<unsigned>(next.size());
      records.child_counts[me] = count;
      write_bvh8_node(me, first, node_aabbs[level[t]], children, count, internal_count, records.nodes[me],
                      records.leaf_pointers[me], records.leaf_owner, [&](unsigned j, unsigned child) {
                        records.parents[first + j] = me;
                        next.push_back(child);
                      });
    }
    begin = first_of_next;
    ++levels;
    level.swap(next);
  }
  return {begin, levels - 1};
}

template <typename T>
void set_node_radii(SoAView<T> primitives, unsigned count, Bvh8Records const& records, unsigned node_count,
                    int threads) {
  if (node_count == 0) return;
  unsigned const leaf_count = (count + kLeafSize - 1) / kLeafSize;
  // Distances combine as the kernel's do: by fmaxf within a cluster's warp, by the integer maximum of their bits
  // across clusters (non-negative floats order as their bits).
  std::vector<std::atomic<int>> largest(node_count);
  for (auto& bits : largest) bits.store(0, std::memory_order_relaxed);
  constexpr unsigned kClustersPerTask = 64;
  vortan::platform::parallel_for_each_index(
      (leaf_count + kClustersPerTask - 1) / kClustersPerTask, threads, [&](std::size_t task) {
        unsigned const end = std::min<unsigned>(leaf_count, (task + 1) * kClustersPerTask);
        for (unsigned cluster = task * kClustersPerTask; cluster < end; ++cluster) {
          T primitive[kLanes];
          for (unsigned lane = 0; lane < kLanes; ++lane) {
            primitive[lane] = T::load(primitives, cluster * kLanes + lane, count);
          }
          for (unsigned node = records.leaf_owner[cluster]; node != kNoNode; node = records.parents[node]) {
            float distance[kLanes];
            for (unsigned lane = 0; lane < kLanes; ++lane) {
              distance[lane] =
                  cluster * kLanes + lane < count ? primitive[lane].max_distance_to(records.nodes[node].com) : 0.0f;
            }
            float const reach =
                shuffle_down_reduce(distance, kDownFromOne, [](float a, float b) { return fmaxf(a, b); });
            int const bits = __float_as_int(reach);
            std::atomic<int>& target = largest[node];
            for (int held = target.load(std::memory_order_relaxed);
                 bits > held && !target.compare_exchange_weak(held, bits, std::memory_order_relaxed);) {
            }
          }
        }
      });
  for (unsigned node = 0; node < node_count; ++node) {
    records.nodes[node].radius = __float2half_rn(__int_as_float(largest[node].load(std::memory_order_relaxed)));
  }
}

template void set_node_radii<Triangle>(SoAView<Triangle>, unsigned, Bvh8Records const&, unsigned, int);
template void set_node_radii<PointNormal>(SoAView<PointNormal>, unsigned, Bvh8Records const&, unsigned, int);

}  // namespace vortan::host
