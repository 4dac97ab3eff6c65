#include <algorithm>
#include <cstring>

#include "kernels/node_approx.h"
#include "kernels/traversal.h"
#include "platform/launch_1d.h"
#include "utils.h"

namespace {

constexpr unsigned kFullWarp = 0xFFFFFFFFu;
constexpr unsigned kTraversalBlock = 128;
constexpr unsigned kWarpsPerBlock = kTraversalBlock / 32;
constexpr unsigned kSingleLeafBlock = 256;
constexpr unsigned kDepthBlock = 256;
constexpr unsigned kLeafSize = 32;
// Skip depths: a lane takes part in the visit of a node popped at stack size S while S <= its skip depth.
constexpr int kFollowsWalk = 2147483647;
constexpr int kNoQuery = -1;

template <typename T>
constexpr unsigned kPrimitiveFloats = sizeof(T) / sizeof(float);

// The query in the hierarchy's frame.
__device__ __forceinline__ Vec3 load_query(Vec3 const* queries, unsigned index, Frame const& frame) {
  return frame.to_frame({__ldg(&queries[index].x), __ldg(&queries[index].y), __ldg(&queries[index].z)});
}

// The expansion centre and radius of a leaf cluster; its corners play no part in the acceptance test.
__device__ __forceinline__ AABB load_leaf_sphere(AABB const* leaf_aabbs, unsigned leaf) {
  AABB box{};
  box.com = {__ldg(&leaf_aabbs[leaf].com.x), __ldg(&leaf_aabbs[leaf].com.y), __ldg(&leaf_aabbs[leaf].com.z)};
  box.radius = __ldg(&leaf_aabbs[leaf].radius);
  return box;
}

}  // namespace

// Lane j copies the j-th 4-byte word of the record through the read-only path.
template <typename T>
__device__ __forceinline__ void load_shared_cooperative(T* destination, T const* source, unsigned lane) {
  static_assert(sizeof(T) % sizeof(unsigned) == 0);
  if (lane < sizeof(T) / sizeof(unsigned)) {
    unsigned const word = __ldg(reinterpret_cast<unsigned const*>(source) + lane);
    memcpy(reinterpret_cast<unsigned char*>(destination) + lane * sizeof(unsigned), &word, sizeof(unsigned));
  }
}

// Butterfly sum over the warp. Every lane adds the same two values at every step, so all lanes end with the
// same bits; the additions must stay separate from the products that produced `value`, or a lane's sum would
// depend on its position.
__device__ __forceinline__ float warp_reduce_add_xor(float value) {
  for (int offset = 16; offset > 0; offset >>= 1) value = __fadd_rn(value, __shfl_xor_sync(kFullWarp, value, offset));
  return value;
}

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

// One warp walks the hierarchy for 32 queries with one stack. A lane takes part in a node's visit only if a
// walk for its own query alone would visit it, so its result does not depend on the other lanes. An expansion
// that does not evaluate to a finite value is never added: the lane opens that cluster instead.
template <typename T>
__global__ void __launch_bounds__(128)
    compute_winding_numbers_kernel(Vec3 const* queries, unsigned const* query_order, BVH8Node const* nodes,
                                   LeafPointers const* leaf_pointers, TailorCoefficientsF16 const* node_coefficients,
                                   TailorCoefficientsF16 const* leaf_coefficients, AABB const* leaf_aabbs,
                                   SoAView<T> primitives, unsigned num_queries, unsigned num_primitives, float* output,
                                   unsigned* work_counter, float beta_sq, float inv_epsilon, unsigned stack_capacity,
                                   Frame frame) {
  __shared__ BVH8Node current_node_cache[kWarpsPerBlock];
  __shared__ TailorCoefficientsF16 current_tailor_coefficients_cache[kWarpsPerBlock];
  __shared__ LeafPointers shared_leaf_ptrs[kWarpsPerBlock];
  unsigned const lane = threadIdx.x % 32;
  unsigned const warp = threadIdx.x / 32;
  // The launch sizes the stacks for the hierarchy's depth, so no push can leave the warp's own stack.
  unsigned* const stack = vortan::platform::dynamic_shared<unsigned>() + warp * stack_capacity;
  BVH8Node const& node = current_node_cache[warp];
  TailorCoefficientsF16 const& coefficients = current_tailor_coefficients_cache[warp];
  LeafPointers const& leaf_ptrs = shared_leaf_ptrs[warp];

  for (;;) {
    unsigned batch = 0;
    if (lane == 0) batch = atomicAdd(work_counter, 32u);
    batch = __shfl_sync(kFullWarp, batch, 0);
    if (batch >= num_queries) return;

    unsigned const position = batch + lane;
    unsigned query_index = 0;
    Vec3 query{0.0f, 0.0f, 0.0f};
    int skip_depth = kNoQuery;
    if (position < num_queries) {
      query_index = __ldg(query_order + position);
      query = load_query(queries, query_index, frame);
      skip_depth = kFollowsWalk;
    }
    float sum = 0.0f;

    // Only lane 0 touches the stack; the size is the same on every lane.
    if (lane == 0) stack[0] = 0;
    int stack_size = 1;
    while (__any_sync(kFullWarp, stack_size > 0)) {
      int const visit_size = stack_size;
      stack_size = visit_size - 1;
      unsigned node_index = 0;
      if (lane == 0) node_index = stack[stack_size];
      node_index = __shfl_sync(kFullWarp, node_index, 0);
      load_shared_cooperative(&current_node_cache[warp], nodes + node_index, lane);
      __syncwarp();

      bool accepts = false;
      if (visit_size <= skip_depth) {
        skip_depth = kFollowsWalk;
        accepts = should_node_be_approximated(query, node.getAABB(), beta_sq);
      }
      if (__any_sync(kFullWarp, accepts)) {
        load_shared_cooperative(&current_tailor_coefficients_cache[warp], node_coefficients + node_index, lane);
        __syncwarp();
        if (accepts) {
          float const value = compute_node_approximation(query, node.com, coefficients.zero_order,
                                                         coefficients.first_order, coefficients.second_order);
          if (isfinite(value)) {
            sum += value;
            skip_depth = visit_size - 1;  // masks the lane for the subtree pushed below
          }
        }
      }
      bool const descends = skip_depth >= visit_size;
      if (!__any_sync(kFullWarp, descends)) continue;

      bool const leaf_slot = lane < 8 && node.getChildMeta(lane) == ChildType::Leaf;
      if (__any_sync(kFullWarp, leaf_slot)) {
        load_shared_cooperative(&shared_leaf_ptrs[warp], leaf_pointers + node_index, lane);
        __syncwarp();
      }

      unsigned internal_children = 0;
      for (unsigned slot = 0; slot < 8; ++slot) {
        ChildType const type = node.getChildMeta(slot);
        if (type == ChildType::Internal) {
          if (lane == 0) stack[stack_size] = node.child_base + internal_children;
          ++stack_size;
          ++internal_children;
          continue;
        }
        if (type != ChildType::Leaf) continue;

        unsigned const leaf = leaf_ptrs.leaf_index[slot];
        AABB const leaf_sphere = load_leaf_sphere(leaf_aabbs, leaf);
        bool leaf_accepts = descends && should_node_be_approximated(query, leaf_sphere, beta_sq);
        if (__any_sync(kFullWarp, leaf_accepts)) {
          load_shared_cooperative(&current_tailor_coefficients_cache[warp], leaf_coefficients + leaf, lane);
          __syncwarp();
          if (leaf_accepts) {
            float const value = compute_node_approximation(query, leaf_sphere.com, coefficients.zero_order,
                                                           coefficients.first_order, coefficients.second_order);
            if (isfinite(value)) {
              sum += value;
            } else {
              leaf_accepts = false;  // evaluated exactly below
            }
          }
        }

        // The leaf's primitives stay one per lane; each requesting lane's query visits them in turn.
        unsigned exact_mask = __ballot_sync(kFullWarp, descends && !leaf_accepts);
        if (exact_mask == 0) continue;
        unsigned const primitive_index = leaf * kLeafSize + lane;
        bool const has_primitive = primitive_index < num_primitives;
        T const primitive = T::load(primitives, primitive_index, num_primitives);
        while (exact_mask != 0) {
          unsigned const requester = __ffs(static_cast<int>(exact_mask)) - 1;
          exact_mask &= exact_mask - 1;
          Vec3 const point{__shfl_sync(kFullWarp, query.x, requester), __shfl_sync(kFullWarp, query.y, requester),
                           __shfl_sync(kFullWarp, query.z, requester)};
          float const contribution = has_primitive ? primitive.contributionToQuery(point, inv_epsilon) : 0.0f;
          float const total = warp_reduce_add_xor(contribution);
          if (lane == requester) sum += total;
        }
      }
    }

    if (skip_depth >= 0) output[query_index] = sum;
  }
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
  unsigned const position = blockIdx.x * blockDim.x + threadIdx.x;
  if (position >= num_queries) return;
  unsigned const query_index = __ldg(query_order + position);
  Vec3 const query = load_query(queries, query_index, frame);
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
  float const inv_epsilon = 1.0f / (params.epsilon * params.frame.scale);
  if (params.num_primitives <= kLeafSize) {
    return VORTAN_LAUNCH_1D(compute_winding_numbers_single_leaf_kernel<T>, params.num_queries, kSingleLeafBlock, 0,
                            stream, params.queries, params.query_order, params.primitives, params.num_queries,
                            params.num_primitives, params.output, inv_epsilon, params.frame)
        .status;
  }

  cudaError_t const counter_reset = cudaMemsetAsync(params.work_counter, 0, sizeof(unsigned), stream);
  VORTAN_CHECK(counter_reset);
  unsigned const stack_capacity = std::max(kMinTraversalStackCapacity, params.stack_capacity);
  std::size_t const stack_bytes = std::size_t{kWarpsPerBlock} * stack_capacity * sizeof(unsigned);
  // The grid is exactly what can be resident at once; warps balance the work through the counter.
  int blocks_per_multiprocessor = 0;
  int multiprocessors = 0;
  VORTAN_CHECK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(
      &blocks_per_multiprocessor, compute_winding_numbers_kernel<T>, kTraversalBlock, stack_bytes));
  VORTAN_CHECK(cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device));
  unsigned const grid = static_cast<unsigned>(multiprocessors * blocks_per_multiprocessor);
  VORTAN_LAUNCH(compute_winding_numbers_kernel<T>, grid, kTraversalBlock, stack_bytes, stream, params.queries,
                params.query_order, params.nodes, params.leaf_pointers, params.node_coefficients,
                params.leaf_coefficients, params.leaf_aabbs, params.primitives, params.num_queries,
                params.num_primitives, params.output, params.work_counter, params.beta * params.beta, inv_epsilon,
                stack_capacity, params.frame);
  cudaError_t const launched = cudaGetLastError();
  VORTAN_CHECK(launched);
  return counter_reset != cudaSuccess ? counter_reset : launched;
}

template cudaError_t compute_winding_numbers<Triangle>(ComputeWindingNumbersParams<Triangle> const&, int,
                                                       CUstream_st* const&);
template cudaError_t compute_winding_numbers<PointNormal>(ComputeWindingNumbersParams<PointNormal> const&, int,
                                                          CUstream_st* const&);
