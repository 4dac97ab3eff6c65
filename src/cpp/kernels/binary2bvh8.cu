#include <stdexcept>

#include "kernels/binary2bvh8.h"
#include "kernels/bvh8_collapse.h"
#include "platform/block_scan.h"
#include "platform/launch_1d.h"
#include "utils.h"

namespace {

constexpr unsigned kConvertBlock = vortan::platform::kBlockScanThreads;
constexpr unsigned kRadiusBlock = 128;
constexpr unsigned kQuantizeBlock = 256;
constexpr unsigned kWarpLanes = 32;
constexpr unsigned kFullWarp = 0xFFFFFFFFu;

}  // namespace

// One persistent grid walks the hierarchy top-down, one level per step: every thread collapses the binary
// subtrees of its queue entries into at most eight children, a block scan and one atomic per block number
// the next level's nodes, and grid barriers separate the levels.
__global__ void __launch_bounds__(256) convert_binary_tree_to_bvh8_kernel(ConvertBinary2BVH8Params params) {
  __shared__ unsigned global_base;
  unsigned const rank = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned const grid_threads = gridDim.x * blockDim.x;
  unsigned const leaf_count = params.leaf_count;
  unsigned const internal_count = leaf_count - 1;

  if (rank == 0) {
    params.bvh8_queue_a[0] = 0;  // the binary root
    params.bvh8_parents[0] = kNoNode;
    *params.bvh8_queue_size = 0;
  }
  vortan::platform::grid_barrier();

  unsigned level = 0;
  unsigned size = 1;   // nodes of the current level
  unsigned begin = 0;  // index of the level's first node
  while (true) {
    unsigned const* in = (level & 1) == 0 ? params.bvh8_queue_a : params.bvh8_queue_b;
    unsigned* out = (level & 1) == 0 ? params.bvh8_queue_b : params.bvh8_queue_a;
    // Every thread of a block runs the same number of iterations: the block scan needs all 256.
    unsigned const padded = (size + blockDim.x - 1) / blockDim.x * blockDim.x;
    for (unsigned t = rank; t < padded; t += grid_threads) {
      bool const real = t < size;
      unsigned children[kMaxChildren];  // binary nodes of the slots
      unsigned count = 1;
      unsigned internal = 0;
      unsigned binary = 0;
      if (real) {
        // The queue was written by other blocks during this launch: read it past the per-SM cache.
        binary = __ldcg(in + t);
        count = collapse_binary_subtree(binary, params.node_aabbs, params.binary_nodes, internal_count, children);
        for (unsigned s = 0; s < count; ++s) {
          if (!BinaryNode::is_leaf(children[s], internal_count)) ++internal;
        }
      }

      unsigned block_total;
      unsigned const offset = vortan::platform::block_exclusive_sum_256(internal, block_total);
      if (threadIdx.x == 0) global_base = atomicAdd(params.bvh8_queue_size, block_total);
      __syncthreads();
      // Thread 0 rewrites global_base only after the next iteration's scan, whose barriers follow this read.
      unsigned const queue_position = global_base + offset;

      if (real) {
        unsigned const me = begin + t;
        unsigned const first = begin + size + queue_position;
        params.bvh8_child_counts[me] = count;
        write_bvh8_node(me, first, params.node_aabbs[binary], children, count, internal_count, params.bvh8_nodes[me],
                        params.leaf_pointers[me], params.leaf_owner, [&](unsigned j, unsigned child) {
                          out[queue_position + j] = child;
                          params.bvh8_parents[first + j] = me;
                        });
      }
    }

    vortan::platform::grid_barrier();  // every emission of the level is done
    // Atomics of other multiprocessors went to the device cache: read past the per-SM cache.
    unsigned const next = __ldcg(params.bvh8_queue_size);
    begin += size;
    if (next == 0) break;
    vortan::platform::grid_barrier();  // every thread has read the counter
    if (rank == 0) *params.bvh8_queue_size = 0;
    vortan::platform::grid_barrier();  // the reset precedes the next level's additions
    ++level;
    size = next;
  }
  if (rank == 0) *params.bvh8_node_count = begin;
}

cudaError_t convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params params, int device, cudaStream_t const& stream) {
  // Cleared first: a launch that never ran leaves 0 nodes behind, not whatever the memory held.
  cudaError_t const cleared = cudaMemsetAsync(params.bvh8_node_count, 0, sizeof(unsigned), stream);
  if (!VORTAN_CHECK(cleared)) return cleared;
  if (params.leaf_count <= 1) {
    // No internal node, so no 8-wide node; a lone leaf cluster has no owner.
    if (params.leaf_count == 0) return cudaSuccess;
    cudaError_t const unowned = cudaMemsetAsync(params.leaf_owner, 0xFF, sizeof(unsigned), stream);
    VORTAN_CHECK(unowned);
    return unowned;
  }

  int cooperative = 0;
  VORTAN_CHECK(cudaDeviceGetAttribute(&cooperative, cudaDevAttrCooperativeLaunch, device));
  if (cooperative == 0) throw std::runtime_error("Device does not support Cooperative Launch");

  // The grid barriers need every block resident: exactly as many blocks as fit on the device at once.
  int blocks_per_multiprocessor = 0;
  VORTAN_CHECK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks_per_multiprocessor,
                                                             convert_binary_tree_to_bvh8_kernel, kConvertBlock, 0));
  int multiprocessors = 0;
  VORTAN_CHECK(cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device));
  unsigned const grid = static_cast<unsigned>(multiprocessors * blocks_per_multiprocessor);

  vortan::platform::clear_stale_error();
  cudaError_t const launch_status =
      VORTAN_LAUNCH_COOPERATIVE(convert_binary_tree_to_bvh8_kernel, grid, kConvertBlock, 0, stream, params);
  // A refused launch also sets the last error; take it here so that no later check reports it again.
  cudaError_t const last_status = cudaGetLastError();
  cudaError_t const status = launch_status != cudaSuccess ? launch_status : last_status;
  VORTAN_CHECK(status);
  return status;
}

// One warp per leaf cluster climbs from the cluster's owner to the root and raises every node on the way to
// the cluster's largest distance from that node's centre. Maxima of the top 128 nodes, which every warp of
// the block updates, gather in shared memory first. Non-negative floats order like their bit patterns as
// signed integers, so an integer atomic maximum serves.
template <typename T>
__global__ void __launch_bounds__(128)
    compute_exact_max_distances_kernel(BVH8Node* nodes, SoAView<T> primitives, unsigned const* leaf_owner,
                                       unsigned const* parents, float* max_distances, unsigned num_primitives,
                                       unsigned num_nodes) {
  __shared__ int shared_max_dists[kRadiusBlock];
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  bool const first_lane = threadIdx.x % kWarpLanes == 0;
  shared_max_dists[threadIdx.x] = 0;
  __syncthreads();

  T const primitive = T::load(primitives, i, num_primitives);
  unsigned node = i < num_primitives ? leaf_owner[i / kWarpLanes] : kNoNode;
  while (__any_sync(kFullWarp, node != kNoNode)) {
    float distance = node != kNoNode ? primitive.max_distance_to(nodes[node].com) : 0.0f;
    for (unsigned offset = 1; offset < kWarpLanes; offset *= 2) {
      distance = fmaxf(distance, __shfl_down_sync(kFullWarp, distance, offset));
    }
    if (first_lane && node != kNoNode) {
      int* target = node < kRadiusBlock ? &shared_max_dists[node] : reinterpret_cast<int*>(max_distances + node);
      atomicMax(target, __float_as_int(distance));
    }
    // Each parent link is read once per warp; it bypasses the per-SM cache, which the primitives use.
    if (node != kNoNode) node = __ldcg(parents + node);
  }

  __syncthreads();
  if (threadIdx.x < num_nodes) {
    int const block_max = shared_max_dists[threadIdx.x];
    if (block_max >= 1) atomicMax(reinterpret_cast<int*>(max_distances + threadIdx.x), block_max);
  }
}

__global__ void __launch_bounds__(256)
    quantize_bvh8_distances_kernel(BVH8Node* nodes, float const* max_distances, unsigned num_nodes) {
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < num_nodes) nodes[i].radius = __float2half_rn(max_distances[i]);
}

template <typename T>
cudaError_t compute_max_distances(BVH8Node* nodes, float const* primitives, unsigned const* leaf_owner,
                                  unsigned const* parents, float* max_distances, unsigned num_primitives,
                                  unsigned num_nodes, cudaStream_t const& stream) {
  if (num_nodes == 0) return cudaSuccess;
  SoAView<T> const view{const_cast<float*>(primitives), num_primitives};
  auto const measured = VORTAN_LAUNCH_1D(compute_exact_max_distances_kernel<T>, num_primitives, kRadiusBlock, 0, stream,
                                         nodes, view, leaf_owner, parents, max_distances, num_primitives, num_nodes);
  if (!measured) return measured.status;
  return VORTAN_LAUNCH_1D(quantize_bvh8_distances_kernel, num_nodes, kQuantizeBlock, 0, stream, nodes, max_distances,
                          num_nodes)
      .status;
}

template cudaError_t compute_max_distances<Triangle>(BVH8Node*, float const*, unsigned const*, unsigned const*, float*,
                                                     unsigned, unsigned, cudaStream_t const&);
template cudaError_t compute_max_distances<PointNormal>(BVH8Node*, float const*, unsigned const*, unsigned const*,
                                                        float*, unsigned, unsigned, cudaStream_t const&);
