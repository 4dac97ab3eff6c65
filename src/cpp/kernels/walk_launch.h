// What every kernel that walks the hierarchy shares: its block size, its per-warp shared caches and stack,
// and its launch as a persistent grid that balances the queries through a work counter.
#pragma once

#include <algorithm>
#include <cstddef>

#include "kernels/traversal.h"
#include "kernels/warp_walk.h"
#include "platform/launch_1d.h"
#include "utils.h"

inline constexpr unsigned kWalkBlock = 128;
inline constexpr unsigned kWalkWarps = kWalkBlock / 32;

#if defined(__CUDACC__) || defined(VORTAN_CPU_DEVICE)
// This warp's node, record and leaf-table caches (static, one entry per warp of the block) and its stack (in
// the launch's dynamic shared memory, `stack_capacity` entries per warp).
__device__ __forceinline__ warp_walk::WarpCaches walk_caches(unsigned stack_capacity) {
  __shared__ BVH8Node current_node_cache[kWalkWarps];
  __shared__ TailorCoefficientsF16 current_tailor_coefficients_cache[kWalkWarps];
  __shared__ LeafPointers shared_leaf_ptrs[kWalkWarps];
  unsigned const warp = threadIdx.x / 32;
  return {&current_node_cache[warp], &current_tailor_coefficients_cache[warp], &shared_leaf_ptrs[warp],
          vortan::platform::dynamic_shared<unsigned>() + warp * stack_capacity};
}
#endif

template <typename T>
unsigned walk_stack_capacity(ComputeWindingNumbersParams<T> const& params) {
  return std::max(kMinTraversalStackCapacity, params.stack_capacity);
}

// The launch of a walk kernel: the work counter reset on the stream, and a grid of exactly as many blocks as
// can be resident at once, so that all warps run concurrently and balance the queries through the counter.
struct WalkLaunch {
  unsigned grid;
  std::size_t stack_bytes;
  cudaError_t counter_reset;
};

template <typename Kernel, typename T>
WalkLaunch plan_walk(Kernel kernel, ComputeWindingNumbersParams<T> const& params, int device, cudaStream_t stream) {
  cudaError_t const counter_reset = cudaMemsetAsync(params.work_counter, 0, sizeof(*params.work_counter), stream);
  VORTAN_CHECK(counter_reset);
  std::size_t const stack_bytes = std::size_t{kWalkWarps} * walk_stack_capacity(params) * sizeof(unsigned);
  int blocks_per_multiprocessor = 0;
  int multiprocessors = 0;
  VORTAN_CHECK(
      cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks_per_multiprocessor, kernel, kWalkBlock, stack_bytes));
  VORTAN_CHECK(cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device));
  return {static_cast<unsigned>(std::max(1, multiprocessors * blocks_per_multiprocessor)), stack_bytes, counter_reset};
}

// The first failure of the planned launch (after its error line, naming the launching source), success otherwise.
inline cudaError_t walk_launch_status(WalkLaunch const& plan, char const* file, int line) {
  cudaError_t const launched = cudaGetLastError();
  ::vortan_cuda::check_status(launched, file, line);
  return plan.counter_reset != cudaSuccess ? plan.counter_reset : launched;
}

// VORTAN_LAUNCH_WALK(kernel, params, device, stream, args...): plans and launches a walk kernel, evaluating to
// its status.
#define VORTAN_LAUNCH_WALK(kernel, params, device, stream, ...)                                                    \
  [&] {                                                                                                            \
    WalkLaunch const vortan_walk_plan = plan_walk(kernel, (params), (device), (stream));                           \
    ::vortan::platform::clear_stale_error();                                                                       \
    VORTAN_LAUNCH(kernel, vortan_walk_plan.grid, kWalkBlock, vortan_walk_plan.stack_bytes, (stream), __VA_ARGS__); \
    return walk_launch_status(vortan_walk_plan, __FILE__, __LINE__);                                               \
  }()
