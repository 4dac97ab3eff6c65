#include <cstddef>
#include <cstdint>

#include "kernels/build_binary_tree.h"
#include "kernels/leaf_bounds.h"
#include "kernels/warp_reduce.h"
#include "platform/launch_1d.h"

namespace {
constexpr unsigned kGatherBlock = 256;
constexpr unsigned kTopologyBlock = 256;
constexpr unsigned kLeafBlock = 256;
constexpr unsigned kWarpLanes = 32;
}  // namespace

// One thread per output position; writes are coalesced per component array, reads scattered.
__global__ void __launch_bounds__(256)
    gather_triangles_aos_to_soa_kernel(float const* triangles, unsigned const* indices, float* out, unsigned n,
                                       Frame frame) {
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  unsigned const s = __ldg(indices + i);
  float const* t = triangles + 9ull * s;
  for (unsigned v = 0; v < 3; ++v) {
    Vec3 const p = frame.to_frame({t[3 * v], t[3 * v + 1], t[3 * v + 2]});
    out[std::size_t{3 * v} * n + i] = p.x;
    out[std::size_t{3 * v + 1} * n + i] = p.y;
    out[std::size_t{3 * v + 2} * n + i] = p.z;
  }
}

__global__ void __launch_bounds__(256)
    gather_point_normals_soa_kernel(float const* points, float const* normals, unsigned const* indices, float* out,
                                    unsigned n, Frame frame) {
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  unsigned const s = __ldg(indices + i);
  Vec3 const p = frame.to_frame({points[3ull * s], points[3ull * s + 1], points[3ull * s + 2]});
  Vec3 const a = frame.area_to_frame({normals[3ull * s], normals[3ull * s + 1], normals[3ull * s + 2]});
  float const values[6] = {p.x, p.y, p.z, a.x, a.y, a.z};
  for (unsigned k = 0; k < 6; ++k) out[std::size_t{k} * n + i] = values[k];
}

cudaError_t gather_triangles_soa(float const* triangles, unsigned const* indices, float* out, unsigned n,
                                 cudaStream_t const& stream, Frame const& frame) {
  return VORTAN_LAUNCH_1D(gather_triangles_aos_to_soa_kernel, n, kGatherBlock, 0, stream, triangles, indices, out, n,
                          frame)
      .status;
}

cudaError_t gather_point_normals_soa(float const* points, float const* normals, unsigned const* indices, float* out,
                                     unsigned n, cudaStream_t const& stream, Frame const& frame) {
  return VORTAN_LAUNCH_1D(gather_point_normals_soa_kernel, n, kGatherBlock, 0, stream, points, normals, indices, out, n,
                          frame)
      .status;
}

// ---- Binary radix tree ----------------------------------------------------------------------------------------

__device__ int delta_with_tiebreaker(int i, int j, std::uint64_t const* keys, int n) {
  if (j < 0 || j >= n) return -1;
  std::uint64_t const key_i = __ldg(keys + i);
  std::uint64_t const key_j = __ldg(keys + j);
  if (key_i != key_j) return __clzll(static_cast<long long>(key_i ^ key_j));
  // Equal keys: as if the leaf index were appended to the key.
  return 64 + __clz(i ^ j);
}

// The leaf range of node i has i at one end; its direction, length and split come from prefix lengths alone, so
// nodes never wait for each other.
__device__ BinaryNode radix_tree_node(unsigned index, std::uint64_t const* keys, unsigned n) {
  int const i = static_cast<int>(index);
  int const count = static_cast<int>(n);
  auto const delta = [&](int j) { return delta_with_tiebreaker(i, j, keys, count); };

  int const d = delta(i + 1) < delta(i - 1) ? -1 : 1;
  int const delta_min = delta(i - d);
  int l_max = 2;
  while (delta(i + l_max * d) > delta_min) l_max *= 2;
  int l = 0;
  for (int t = l_max / 2; t >= 1; t /= 2) {
    if (delta(i + (l + t) * d) > delta_min) l += t;
  }
  int const j = i + l * d;
  int const delta_node = delta(j);

  int s = 0;
  for (int t = 1 << (31 - __clz(l)); t >= 1; t /= 2) {
    if (s + t < l && delta(i + (s + t) * d) > delta_node) s += t;
  }
  int const gamma = i + s * d + (d < 0 ? d : 0);
  int const first = i < j ? i : j;
  int const last = i < j ? j : i;
  unsigned const left = first == gamma ? n - 1 + gamma : gamma;
  unsigned const right = last == gamma + 1 ? n + gamma : gamma + 1;
  return {left, right};
}

// One thread per internal node.
__global__ void __launch_bounds__(256)
    build_binary_topology_kernel(std::uint64_t const* keys, BinaryNode* nodes, unsigned* parents, unsigned n) {
  unsigned const index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index >= n - 1) return;
  BinaryNode const node = radix_tree_node(index, keys, n);
  nodes[index] = node;
  parents[node.left] = index;
  parents[node.right] = index;
}

cudaError_t build_binary_topology(std::uint64_t const* keys, BinaryNode* nodes, unsigned* parents, unsigned n,
                                  cudaStream_t const& stream) {
  if (n == 0) return cudaSuccess;
  // One leaf has no internal node: the launch helper skips the zero-thread launch.
  auto const launched =
      VORTAN_LAUNCH_1D(build_binary_topology_kernel, n - 1, kTopologyBlock, 0, stream, keys, nodes, parents, n);
  if (!launched) return launched.status;
  // No thread writes the root's entry.
  cudaError_t const cleared = cudaMemsetAsync(parents, 0xFF, sizeof(unsigned), stream);
  VORTAN_CHECK(cleared);
  return cleared;
}

// ---- Leaf expansions and bottom-up boxes ----------------------------------------------------------------------

namespace {

// min, max and com of a box another thread has written: the loads go to the device-coherent cache level, so
// what they return does not depend on stale lines in this SM's cache.
__device__ __forceinline__ AABB load_box_coherent(AABB const* box) {
  AABB result;
  result.min = Vec3_f16{__ldcg(&box->min.x), __ldcg(&box->min.y), __ldcg(&box->min.z)};
  result.max = Vec3_f16{__ldcg(&box->max.x), __ldcg(&box->max.y), __ldcg(&box->max.z)};
  result.com = Vec3{__ldcg(&box->com.x), __ldcg(&box->com.y), __ldcg(&box->com.z)};
  result.radius = __float2half_rn(0.0f);
  return result;
}

// The warp's sum of its primitives' expansion terms about `centre`, written by lane 0. Build and refit share it,
// so that a refitted cluster holds the bits a fresh build would.
template <typename T>
__device__ __forceinline__ void write_leaf_coefficients(T const& primitive, Vec3 const& centre, bool valid,
                                                        unsigned lane, TailorCoefficientsF16& coefficients) {
  Vec3 zero;
  Mat3x3 first;
  Tensor3_compressed second;
  primitive.get_tailor_terms(centre, valid, zero, first, second);
  zero = {warp_reduce_add_down(zero.x), warp_reduce_add_down(zero.y), warp_reduce_add_down(zero.z)};
  if (lane == 0) coefficients.zero_order = zero;
  for (float& value : first.m) value = warp_reduce_add_down(value);
  if (lane == 0) coefficients.first_order = first;
  for (float& value : second.t) value = warp_reduce_add_down(value);
  if (lane == 0) coefficients.second_order = second;
}

}  // namespace

// One warp per leaf cluster computes its box, centre, radius and coefficients; lane 0 then climbs the binary
// tree. At each internal node the first of the two arriving threads stops and the second merges both children
// and climbs on; `arrival_weights` is the arrival flag and the accumulated weight at once.
template <typename T>
__global__ void __launch_bounds__(256)
    populate_binary_tree_aabb_and_leaf_coefficients_kernel(SoAView<T> primitives,
                                                           TailorCoefficientsF16* leaf_coefficients,
                                                           unsigned leaf_count, BinaryNode const* binary_nodes,
                                                           AABB* node_aabbs, unsigned const* binary_parents,
                                                           float* arrival_weights, unsigned count) {
  unsigned const t = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned const cluster = t / kWarpLanes;
  unsigned const lane = t % kWarpLanes;
  if (cluster >= leaf_count) return;  // whole warps only: every shuffle below runs with all lanes
  bool const valid = t < count;
  T const primitive = T::load(primitives, t, count);

  LaneBounds bounds = valid ? lane_bounds(primitive) : empty_lane_bounds();
  warp_all_min_max(bounds.min.x, bounds.max.x);
  warp_all_min_max(bounds.min.y, bounds.max.y);
  warp_all_min_max(bounds.min.z, bounds.max.z);
  Vec3 const weighted_sum{warp_all_add(bounds.weighted_centroid.x), warp_all_add(bounds.weighted_centroid.y),
                          warp_all_add(bounds.weighted_centroid.z)};
  float const weight = warp_all_add(bounds.weight);

  // NaN or zero weight: the centre falls back to the origin.
  Vec3 centre{0.0f, 0.0f, 0.0f};
  if (weight > 0.0f) centre = scale_rn(weighted_sum, 1.0f / weight);
  float const radius = warp_all_max(valid ? sqrtf(squared_reach(primitive, centre)) : 0.0f);

  unsigned const leaf_node = leaf_count - 1 + cluster;
  if (lane == 0) {
    AABB& box = node_aabbs[leaf_node];
    box.min = bounds.min;
    box.max = bounds.max;
    box.com = centre;
    box.radius = __float2half_rn(radius);
  }

  write_leaf_coefficients(primitive, centre, valid, lane, leaf_coefficients[cluster]);
  if (lane != 0) return;

  // The climb. The thread's own box stays in registers; only the sibling's box is read back.
  AABB own{bounds.min, bounds.max, centre, __float2half_rn(0.0f)};
  float own_weight = weight == 0.0f ? kWeightlessClusterWeight : weight;
  unsigned node = leaf_node;
  unsigned parent = __ldg(binary_parents + node);
  while (parent != kNoNode) {
    __threadfence();  // this thread's box and coefficients are visible before its weight is
    float const sibling_weight = atomicAdd(arrival_weights + parent, own_weight);
    if (sibling_weight == 0.0f) return;  // first to arrive: the sibling's thread continues
    __threadfence();                     // the sibling's stores precede its add
    unsigned const left_child = __ldg(&binary_nodes[parent].left);
    bool const from_left = left_child == node;
    unsigned const sibling_node = from_left ? __ldg(&binary_nodes[parent].right) : left_child;
    AABB const sibling = load_box_coherent(node_aabbs + sibling_node);
    float const left_weight = from_left ? own_weight : sibling_weight;
    float const right_weight = from_left ? sibling_weight : own_weight;
    AABB const left_box = from_left ? own : sibling;
    AABB const right_box = from_left ? sibling : own;
    own = AABB::merge_weighted(left_box, right_box, left_weight, right_weight);
    AABB& box = node_aabbs[parent];  // the radius of internal nodes is left to the node-radius pass
    box.min = own.min;
    box.max = own.max;
    box.com = own.com;
    own_weight = left_weight + right_weight;
    node = parent;
    parent = __ldg(binary_parents + node);
  }
}

template <typename T>
cudaError_t populate_binary_tree_aabb_and_leaf_coefficients(float const* primitives,
                                                            TailorCoefficientsF16* leaf_coefficients,
                                                            unsigned leaf_count, BinaryNode const* binary_nodes,
                                                            AABB* node_aabbs, unsigned const* binary_parents,
                                                            float* arrival_weights, unsigned count,
                                                            cudaStream_t const& stream) {
  if (count == 0) return cudaSuccess;
  SoAView<T> const view{const_cast<float*>(primitives), count};
  return VORTAN_LAUNCH_1D(populate_binary_tree_aabb_and_leaf_coefficients_kernel<T>,
                          std::uint64_t{kWarpLanes} * leaf_count, kLeafBlock, 0, stream, view, leaf_coefficients,
                          leaf_count, binary_nodes, node_aabbs, binary_parents, arrival_weights, count)
      .status;
}

template cudaError_t populate_binary_tree_aabb_and_leaf_coefficients<Triangle>(float const*, TailorCoefficientsF16*,
                                                                               unsigned, BinaryNode const*, AABB*,
                                                                               unsigned const*, float*, unsigned,
                                                                               cudaStream_t const&);
template cudaError_t populate_binary_tree_aabb_and_leaf_coefficients<PointNormal>(float const*, TailorCoefficientsF16*,
                                                                                  unsigned, BinaryNode const*, AABB*,
                                                                                  unsigned const*, float*, unsigned,
                                                                                  cudaStream_t const&);

// One warp per leaf cluster: its coefficients about the centre the build stored in its box.
__global__ void __launch_bounds__(256)
    refit_point_leaf_coefficients_kernel(SoAView<PointNormal> primitives, TailorCoefficientsF16* leaf_coefficients,
                                         unsigned leaf_count, AABB const* node_aabbs, unsigned count) {
  unsigned const t = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned const cluster = t / kWarpLanes;
  if (cluster >= leaf_count) return;  // whole warps only
  bool const valid = t < count;
  PointNormal const primitive = PointNormal::load(primitives, t, count);
  Vec3 const centre = node_aabbs[leaf_count - 1 + cluster].com;
  write_leaf_coefficients(primitive, centre, valid, t % kWarpLanes, leaf_coefficients[cluster]);
}

cudaError_t refit_point_leaf_coefficients(float const* primitives, TailorCoefficientsF16* leaf_coefficients,
                                          unsigned leaf_count, AABB const* node_aabbs, unsigned count,
                                          cudaStream_t const& stream) {
  if (count == 0) return cudaSuccess;
  SoAView<PointNormal> const view{const_cast<float*>(primitives), count};
  return VORTAN_LAUNCH_1D(refit_point_leaf_coefficients_kernel, std::uint64_t{kWarpLanes} * leaf_count, kLeafBlock, 0,
                          stream, view, leaf_coefficients, leaf_count, node_aabbs, count)
      .status;
}
