#include <algorithm>

#include "device_buffer.h"
#include "kernels/closest_points.h"
#include "kernels/work_counts.h"
#include "utils.h"

namespace {

constexpr unsigned kNearestBlock = 128;

// Lane `lane` of `lanes` takes the positions lane, lane + lanes, … of the Morton order: neighbouring lanes walk
// neighbouring queries, which visit the same boxes.
template <typename Params, typename Query>
__device__ __forceinline__ void for_each_lane_query(Params const& params, NearestStackEntry* stacks, unsigned lanes,
                                                    Query const& query) {
  unsigned const lane = blockIdx.x * blockDim.x + threadIdx.x;
  NearestStack const stack{stacks + lane, lanes};
  for (unsigned position = lane; position < params.walk.num_queries; position += lanes) {
    query(params, params.walk.query_order[position], stack);
  }
}

#if defined(VORTAN_COUNT_WORK)
// A lane's walk that counts its steps (a counting build's): node_visits are nodes opened, child_slots the children
// bounded below them, leaf_slots the leaves scanned and exact_iterations the primitives tested, with the bytes
// read. Per query as the lane walks; per warp, where all 32 lanes have a query, the largest count of the warp's
// lanes, as if the lanes' steps overlapped (divergence costs the warp its slowest lane).
template <typename T>
struct CountedChildren {
  HalfBoxChildren<T> inner;
  unsigned long long* counts;

  __device__ __forceinline__ float root_bound_sq(Vec3 const& q) const { return inner.root_bound_sq(q); }
  template <typename F>
  __device__ __forceinline__ void for_each_child(unsigned node, Vec3 const& q, F const& f) const {
    counts[kNodeVisits] += 1;
    counts[kNodeBytes] += sizeof(BVH8Node);
    counts[kLeafPointerBytes] += sizeof(LeafPointers);
    inner.for_each_child(node, q, [&](NearestStackEntry const& child) {
      counts[kChildSlots] += 1;
      counts[kNodeBytes] += (child.reference & kLeafReference) ? sizeof(AABB) : sizeof(BVH8Node);
      f(child);
    });
  }
};

struct CountedNearestWalk {
  unsigned long long* steps;  // kWorkEventCount of this lane's query

  template <typename T, typename Candidates>
  __device__ __forceinline__ void operator()(NearestHierarchy<T> const& hierarchy, Vec3 const& query,
                                             Candidates& candidates, NearestStack const& stack) const {
    unsigned long long* const counts = steps;
    auto const scan = [counts](NearestHierarchy<T> const& h, unsigned leaf, Vec3 const& q, Candidates& c) {
      std::uint64_t const first = std::uint64_t{leaf} * kLeafSize;
      std::uint64_t const primitives = std::min<std::uint64_t>(kLeafSize, h.num_primitives - first);
      counts[kLeafSlots] += 1;
      counts[kExactIterations] += primitives;
      counts[kPrimitiveBytes] += primitives * (sizeof(T) + sizeof(unsigned));
      LaneLeafScan{}(h, leaf, q, c);
    };
    nearest_walk(hierarchy, query, candidates, stack, scan, CountedChildren<T>{HalfBoxChildren<T>{hierarchy}, counts});
  }
};

// Adds one query's steps to the totals; `whole_warp`: every lane of the warp walked a query alongside (only then
// may the lanes take the warp's steps from their busiest one).
__device__ __forceinline__ void count_nearest_query(unsigned long long const* steps, bool whole_warp) {
  WorkTally tally;
  for (unsigned e = 0; e < kWorkEventCount; ++e) {
    tally.query(static_cast<WorkEvent>(e), true, static_cast<unsigned>(steps[e]));
  }
  if (whole_warp) {
    tally.flush_lanes(threadIdx.x % 32, true);
  } else {
    tally.flush(threadIdx.x % 32, true);
  }
}
#endif

template <typename T>
__global__ void __launch_bounds__(kNearestBlock)
    closest_points_kernel(ClosestPointsParams<T> params, NearestStackEntry* stacks, unsigned lanes) {
#if defined(VORTAN_COUNT_WORK)
  unsigned const lane = blockIdx.x * blockDim.x + threadIdx.x;
  NearestStack const stack{stacks + lane, lanes};
  unsigned const warp_first = lane - threadIdx.x % 32;
  for (unsigned position = lane; position < params.walk.num_queries; position += lanes) {
    unsigned long long steps[kWorkEventCount] = {};
    closest_point_query(params, params.walk.query_order[position], stack, CountedNearestWalk{steps});
    count_nearest_query(steps, position - lane + warp_first + 31 < params.walk.num_queries);
  }
#else
  for_each_lane_query(params, stacks, lanes, [](auto const& p, unsigned query, NearestStack const& stack) {
    closest_point_query(p, query, stack);
  });
#endif
}

// Eight blocks' worth of lanes per multiprocessor (at most 64 registers each): left to itself, ptxas for sm_110 and
// later picks 40 registers for this walk and spills 20 bytes.
constexpr unsigned kNeighbourBlocksPerMultiprocessor = 8;

template <typename T>
__global__ void __launch_bounds__(kNearestBlock, kNeighbourBlocksPerMultiprocessor)
    nearest_neighbours_kernel(NearestNeighboursParams<T> params, NearestStackEntry* stacks, unsigned lanes) {
  for_each_lane_query(params, stacks, lanes, [](auto const& p, unsigned query, NearestStack const& stack) {
    nearest_neighbours_query(p, query, stack);
  });
}

// As many blocks as can be resident at once (no more than the queries need), each lane's stack in a buffer
// released on the stream after the walk.
template <typename Kernel, typename Params>
cudaError_t launch_nearest_walk(Kernel kernel, Params const& params, int device, cudaStream_t stream) {
  unsigned const queries = params.walk.num_queries;
  if (queries == 0) return cudaSuccess;
  int blocks_per_multiprocessor = 0;
  int multiprocessors = 0;
  VORTAN_CHECK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks_per_multiprocessor, kernel, kNearestBlock, 0));
  VORTAN_CHECK(cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device));
  unsigned const resident = static_cast<unsigned>(std::max(1, multiprocessors * blocks_per_multiprocessor));
  unsigned const grid = std::min(resident, (queries + kNearestBlock - 1) / kNearestBlock);
  unsigned const lanes = grid * kNearestBlock;
  DeviceBuffer<NearestStackEntry> stacks(std::uint64_t{lanes} * params.walk.stack_capacity, stream,
                                         "Could not allocate the stacks of the nearest-point walk.");
  VORTAN_LAUNCH(kernel, grid, kNearestBlock, 0, stream, params, stacks.get(), lanes);
  cudaError_t const launched = cudaGetLastError();
  VORTAN_CHECK(launched);
  return launched;
}

}  // namespace

template <typename T>
cudaError_t find_closest_points(ClosestPointsParams<T> const& params, int device, CUstream_st* stream) {
  return launch_nearest_walk(closest_points_kernel<T>, params, device, stream);
}

template <typename T>
cudaError_t find_nearest_neighbours(NearestNeighboursParams<T> const& params, int device, CUstream_st* stream) {
  return launch_nearest_walk(nearest_neighbours_kernel<T>, params, device, stream);
}

#if defined(VORTAN_COUNT_WORK)
WorkCounts take_nearest_walk_counts() { return take_work_counts(); }
#endif

template cudaError_t find_closest_points<Triangle>(ClosestPointsParams<Triangle> const&, int, CUstream_st*);
template cudaError_t find_closest_points<PointNormal>(ClosestPointsParams<PointNormal> const&, int, CUstream_st*);
template cudaError_t find_nearest_neighbours<PointNormal>(NearestNeighboursParams<PointNormal> const&, int,
                                                          CUstream_st*);
