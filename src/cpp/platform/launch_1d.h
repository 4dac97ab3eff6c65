// One launch helper for one-dimensional kernels: the empty check, the grid arithmetic and the check of the
// launch status in one place. Failures write the runtime error line naming the call site.
#pragma once

#include <cstdint>

#include "platform/cuda_platform.h"
#include "utils.h"

namespace vortan::platform {

// Blocks of `block` threads that cover `threads` threads.
__host__ __device__ __forceinline__ constexpr unsigned blocks_for(std::uint64_t threads, unsigned block) {
  return static_cast<unsigned>((threads + block - 1) / block);
}

// Takes a last error that an earlier call left behind (a failed allocation of the caller's, say), so that the check
// after a launch reports that launch's own failure only. A sticky error is not lost: the launch reports it again.
inline void clear_stale_error() { (void)cudaGetLastError(); }

// The status of a launch; true when the kernel was launched (or nothing had to be).
struct LaunchStatus {
  cudaError_t status;
  operator bool() const { return status == cudaSuccess; }
};

// Runs `launch(grid)` unless `threads` is 0, then reads the launch status and returns it; a failure has been
// reported as the error line of `file`:`line`.
template <typename Launch>
LaunchStatus launch_1d(char const* file, int line, std::uint64_t threads, unsigned block, Launch&& launch) {
  if (threads == 0) return {cudaSuccess};
  clear_stale_error();
  launch(blocks_for(threads, block));
  cudaError_t const status = cudaGetLastError();
  ::vortan_cuda::check_status(status, file, line);
  return {status};
}

}  // namespace vortan::platform

// VORTAN_LAUNCH_1D(kernel, threads, block, shared_bytes, stream, args...): `kernel` over `threads` threads in
// blocks of `block`; nothing for zero threads; evaluates to the launch status.
#define VORTAN_LAUNCH_1D(kernel, threads, block, shared_bytes, stream, ...)                                \
  ::vortan::platform::launch_1d(__FILE__, __LINE__, (threads), (block), [&](unsigned vortan_grid_blocks) { \
    VORTAN_LAUNCH(kernel, vortan_grid_blocks, (block), (shared_bytes), (stream), __VA_ARGS__);             \
  })
