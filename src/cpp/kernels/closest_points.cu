#include <algorithm>

#include "device_buffer.h"
#include "kernels/closest_points.h"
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

template <typename T>
__global__ void __launch_bounds__(kNearestBlock)
    closest_points_kernel(ClosestPointsParams<T> params, NearestStackEntry* stacks, unsigned lanes) {
  for_each_lane_query(params, stacks, lanes, [](auto const& p, unsigned query, NearestStack const& stack) {
    closest_point_query(p, query, stack);
  });
}

template <typename T>
__global__ void __launch_bounds__(kNearestBlock)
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

template cudaError_t find_closest_points<Triangle>(ClosestPointsParams<Triangle> const&, int, CUstream_st*);
template cudaError_t find_closest_points<PointNormal>(ClosestPointsParams<PointNormal> const&, int, CUstream_st*);
template cudaError_t find_nearest_neighbours<PointNormal>(NearestNeighboursParams<PointNormal> const&, int,
                                                          CUstream_st*);
