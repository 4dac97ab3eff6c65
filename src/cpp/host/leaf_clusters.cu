#include <algorithm>
#include <vector>

#include "bvh8.h"
#include "host/lane_reductions.h"
#include "host/leaf_clusters.h"
#include "kernels/leaf_bounds.h"
#include "platform/host_parallel.h"

namespace vortan::host {
namespace {

float add(float a, float b) { return a + b; }

// One cluster as the kernel's warp makes it: lane l holds primitive 32 k + l.
template <typename T>
void build_cluster(SoAView<T> primitives, unsigned count, unsigned cluster, AABB* node_aabbs,
                   TailorCoefficientsF16& coefficients, float* weights) {
  unsigned const leaf_count = (count + kLeafSize - 1) / kLeafSize;
  T primitive[kLanes];
  bool valid[kLanes];
  __half lo[3][kLanes], hi[3][kLanes];
  float weighted[3][kLanes], weight_of[kLanes];
  for (unsigned lane = 0; lane < kLanes; ++lane) {
    unsigned const t = cluster * kLanes + lane;
    valid[lane] = t < count;
    primitive[lane] = T::load(primitives, t, count);
    LaneBounds const bounds = valid[lane] ? lane_bounds(primitive[lane]) : empty_lane_bounds();
    lo[0][lane] = bounds.min.x, lo[1][lane] = bounds.min.y, lo[2][lane] = bounds.min.z;
    hi[0][lane] = bounds.max.x, hi[1][lane] = bounds.max.y, hi[2][lane] = bounds.max.z;
    weighted[0][lane] = bounds.weighted_centroid.x;
    weighted[1][lane] = bounds.weighted_centroid.y;
    weighted[2][lane] = bounds.weighted_centroid.z;
    weight_of[lane] = bounds.weight;
  }
  auto const low = [](__half a, __half b) { return __hmin(a, b); };
  auto const high = [](__half a, __half b) { return __hmax(a, b); };
  Vec3_f16 const box_min{butterfly_reduce(lo[0], low), butterfly_reduce(lo[1], low), butterfly_reduce(lo[2], low)};
  Vec3_f16 const box_max{butterfly_reduce(hi[0], high), butterfly_reduce(hi[1], high), butterfly_reduce(hi[2], high)};
  Vec3 const weighted_sum{butterfly_reduce(weighted[0], add), butterfly_reduce(weighted[1], add),
                          butterfly_reduce(weighted[2], add)};
  float const weight = butterfly_reduce(weight_of, add);

  // NaN or zero weight: the centre falls back to the origin.
  Vec3 centre{0.0f, 0.0f, 0.0f};
  if (weight > 0.0f) centre = scale_rn(weighted_sum, 1.0f / weight);
  float reach[kLanes];
  for (unsigned lane = 0; lane < kLanes; ++lane) {
    reach[lane] = valid[lane] ? sqrtf(squared_reach(primitive[lane], centre)) : 0.0f;
  }
  float const radius = butterfly_reduce(reach, [](float a, float b) { return fmaxf(a, b); });

  unsigned const leaf_node = leaf_count - 1 + cluster;
  AABB& box = node_aabbs[leaf_node];
  box.min = box_min;
  box.max = box_max;
  box.com = centre;
  box.radius = __float2half_rn(radius);
  weights[leaf_node] = weight == 0.0f ? kWeightlessClusterWeight : weight;

  constexpr unsigned kTerms = 3 + 9 + 18;
  float terms[kTerms][kLanes];
  for (unsigned lane = 0; lane < kLanes; ++lane) {
    Vec3 zero;
    Mat3x3 first;
    Tensor3_compressed second;
    primitive[lane].get_tailor_terms(centre, valid[lane], zero, first, second);
    terms[0][lane] = zero.x, terms[1][lane] = zero.y, terms[2][lane] = zero.z;
    for (unsigned k = 0; k < 9; ++k) terms[3 + k][lane] = first.m[k];
    for (unsigned k = 0; k < 18; ++k) terms[12 + k][lane] = second.t[k];
  }
  float sums[kTerms];
  for (unsigned k = 0; k < kTerms; ++k) sums[k] = shuffle_down_reduce(terms[k], kDownFromSixteen, add);
  Mat3x3 first;
  Tensor3_compressed second;
  std::copy(sums + 3, sums + 12, first.m);
  std::copy(sums + 12, sums + kTerms, second.t);
  coefficients.zero_order = Vec3{sums[0], sums[1], sums[2]};
  coefficients.first_order = first;
  coefficients.second_order = second;
}

}  // namespace

template <typename T>
void build_leaf_clusters(SoAView<T> primitives, unsigned count, AABB* node_aabbs,
                         TailorCoefficientsF16* leaf_coefficients, float* weights, int threads) {
  unsigned const leaf_count = (count + kLeafSize - 1) / kLeafSize;
  constexpr unsigned kClustersPerTask = 64;
  vortan::platform::parallel_for_each_index(
      (leaf_count + kClustersPerTask - 1) / kClustersPerTask, threads, [&](std::size_t task) {
        unsigned const end = std::min<unsigned>(leaf_count, (task + 1) * kClustersPerTask);
        for (unsigned cluster = task * kClustersPerTask; cluster < end; ++cluster) {
          build_cluster(primitives, count, cluster, node_aabbs, leaf_coefficients[cluster], weights);
        }
      });
}

void build_binary_boxes(BinaryNode const* binary_nodes, unsigned leaf_count, AABB* node_aabbs, float* weights) {
  if (leaf_count < 2) return;
  // Children before parents: internal nodes in the reverse of a depth-first preorder from the root.
  std::vector<unsigned> preorder;
  preorder.reserve(leaf_count - 1);
  std::vector<unsigned> pending{0};
  unsigned const internal_count = leaf_count - 1;
  while (!pending.empty()) {
    unsigned const node = pending.back();
    pending.pop_back();
    preorder.push_back(node);
    for (unsigned child : {binary_nodes[node].left, binary_nodes[node].right}) {
      if (!BinaryNode::is_leaf(child, internal_count)) pending.push_back(child);
    }
  }
  for (auto it = preorder.rbegin(); it != preorder.rend(); ++it) {
    BinaryNode const node = binary_nodes[*it];
    AABB const merged =
        AABB::merge_weighted(node_aabbs[node.left], node_aabbs[node.right], weights[node.left], weights[node.right]);
    AABB& box = node_aabbs[*it];
    box.min = merged.min;
    box.max = merged.max;
    box.com = merged.com;
    weights[*it] = weights[node.left] + weights[node.right];
  }
}

template void build_leaf_clusters<Triangle>(SoAView<Triangle>, unsigned, AABB*, TailorCoefficientsF16*, float*, int);
template void build_leaf_clusters<PointNormal>(SoAView<PointNormal>, unsigned, AABB*, TailorCoefficientsF16*, float*,
                                               int);

}  // namespace vortan::host
