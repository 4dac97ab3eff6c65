#include <algorithm>
#include <cstring>

#include "expansion/refusal.h"
#include "kernels/traversal.h"
#include "kernels/walk_launch.h"
#include "kernels/warp_walk.h"
#include "platform/launch_1d.h"
#include "utils.h"
#include "walk_settings.h"

namespace {

constexpr unsigned kSingleLeafBlock = 256;
constexpr unsigned kDepthBlock = 256;

template <typename T>
constexpr unsigned kPrimitiveFloats = sizeof(T) / sizeof(float);

// The winding number: accepted expansions and exact leaf sums, in visiting order, each leaf sum formed in the
// fixed butterfly order.
template <typename T>
struct WindingValue {
  float inv_epsilon;
  unsigned lane;
  float sum = 0.0f;

  __device__ __forceinline__ bool far(Vec3 const& query, Vec3 const& centre, TailorCoefficientsF16 const& record,
                                      bool accepts, warp_walk::Cluster, WorkTally&) {
    float value;
    if (!accepts || !expansion::record_value_term(query, centre, record, value)) return false;
    sum += value;
    return true;
  }

  __device__ __forceinline__ void exact(T const& primitive, bool has_primitive, unsigned, unsigned mask,
                                        Vec3 const& query, WorkTally&) {
    warp_walk::for_each_requester(mask, query, [&](Vec3 const& point, unsigned requester) {
      float const contribution = has_primitive ? primitive.contributionToQuery(point, inv_epsilon) : 0.0f;
      float const total = warp_reduce_add_xor(contribution);
      if (lane == requester) sum += total;
    });
  }
};

}  // namespace

__global__ void measure_bvh8_depth_kernel(unsigned const* leaf_owner, unsigned const* bvh8_parents, unsigned leaf_count,
                                          unsigned* depth_word) {
  unsigned const leaf = blockIdx.x * blockDim.x + threadIdx.x;
  if (leaf >= leaf_count) return;
  unsigned node = leaf_owner[leaf];
  if (node == kNoNode) return;
  unsigned depth = 0;
  for (node = bvh8_parents[node]; node != kNoNode; node = bvh8_parents[node]) ++depth;
  atomicMax(depth_word, depth);
}

cudaError_t measure_bvh8_depth(unsigned const* leaf_owner, unsigned const* bvh8_parents, unsigned leaf_count,
                               unsigned* depth_word, cudaStream_t const& stream) {
  cudaError_t const cleared = cudaMemsetAsync(depth_word, 0, sizeof(unsigned), stream);
  if (!VORTAN_CHECK(cleared)) return cleared;
  return VORTAN_LAUNCH_1D(measure_bvh8_depth_kernel, leaf_count, kDepthBlock, 0, stream, leaf_owner, bvh8_parents,
                          leaf_count, depth_word)
      .status;
}

template <typename T>
__global__ void __launch_bounds__(kWalkBlock)
    compute_winding_numbers_kernel(Vec3 const* queries, unsigned const* query_order, BVH8Node const* nodes,
                                   LeafPointers const* leaf_pointers, TailorCoefficientsF16 const* node_coefficients,
                                   TailorCoefficientsF16 const* leaf_coefficients, AABB const* leaf_aabbs,
                                   SoAView<T> primitives, unsigned num_queries, unsigned num_primitives, float* output,
                                   unsigned long long* work_counter, float beta_sq, float smoothing_reach,
                                   float inv_epsilon, unsigned stack_capacity, Frame frame) {
  warp_walk::WarpCaches const caches = walk_caches(stack_capacity);
  warp_walk::Hierarchy<T> const tree{nodes,      leaf_pointers,  node_coefficients, leaf_coefficients, leaf_aabbs,
                                     primitives, num_primitives, beta_sq,           smoothing_reach};
  unsigned const lane = threadIdx.x % 32;
  warp_walk::for_each_query_batch(work_counter, num_queries, query_order, queries, frame, lane,
                                  [&](warp_walk::QuerySlot const& slot) {
                                    WindingValue<T> visitor{inv_epsilon, lane};
                                    warp_walk::walk(tree, caches, lane, slot.point, slot.has_query, visitor);
                                    if (slot.has_query) output[slot.index] = visitor.sum;
                                  });
}

// All primitives fit one block's shared memory; one thread per query position sums them in order.
template <typename T>
__global__ void __launch_bounds__(256)
    compute_winding_numbers_single_leaf_kernel(Vec3 const* queries, unsigned const* query_order, SoAView<T> primitives,
                                               unsigned num_queries, unsigned num_primitives, float* output,
                                               float inv_epsilon, Frame frame) {
  constexpr unsigned floats = kPrimitiveFloats<T>;
  __shared__ float shared_geometry[kLeafSize * floats];
  if (threadIdx.x < num_primitives) {
    T const primitive = T::load(primitives, threadIdx.x, num_primitives);
    memcpy(shared_geometry + threadIdx.x * floats, &primitive, sizeof(T));
  }
  __syncthreads();
  std::uint64_t const position = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (position >= num_queries) return;
  unsigned const query_index = __ldg(query_order + position);
  Vec3 const query = warp_walk::load_query(queries, query_index, frame);
  float sum = 0.0f;
  for (unsigned k = 0; k < num_primitives; ++k) {
    T primitive;
    memcpy(&primitive, shared_geometry + k * floats, sizeof(T));
    // Not fused with the contribution's last product: the sum is the same in both builds.
    sum = __fadd_rn(sum, primitive.contributionToQuery(query, inv_epsilon));
  }
  output[query_index] = sum;
}

template <typename T>
cudaError_t compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, int device,
                                    CUstream_st* const& stream) {
  if (params.num_queries == 0) return cudaSuccess;
  WalkSettings const settings = walk_settings<T>(params.beta, params.epsilon, params.frame);
  if (single_leaf_cluster(params.num_primitives)) {
    return VORTAN_LAUNCH_1D(compute_winding_numbers_single_leaf_kernel<T>, params.num_queries, kSingleLeafBlock, 0,
                            stream, params.queries, params.query_order, params.primitives, params.num_queries,
                            params.num_primitives, params.output, settings.inv_epsilon, params.frame)
        .status;
  }
  return VORTAN_LAUNCH_WALK(compute_winding_numbers_kernel<T>, params, device, stream, params.queries,
                            params.query_order, params.nodes, params.leaf_pointers, params.node_coefficients,
                            params.leaf_coefficients, params.leaf_aabbs, params.primitives, params.num_queries,
                            params.num_primitives, params.output, params.work_counter, settings.beta_sq,
                            settings.smoothing_reach, settings.inv_epsilon, walk_stack_capacity(params), params.frame);
}

#if defined(VORTAN_COUNT_WORK)
WorkCounts take_value_walk_counts() { return take_work_counts(); }
#endif

template cudaError_t compute_winding_numbers<Triangle>(ComputeWindingNumbersParams<Triangle> const&, int,
                                                       CUstream_st* const&);
template cudaError_t compute_winding_numbers<PointNormal>(ComputeWindingNumbersParams<PointNormal> const&, int,
                                                          CUstream_st* const&);
