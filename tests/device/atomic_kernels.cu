#include "test_kernels.h"

namespace device_tests {
namespace {

__global__ void atomics_kernel(AtomicTotals* totals) {
  const int global = blockIdx.x * blockDim.x + threadIdx.x;
  atomicAdd(&totals->count, 1u);
  atomicAdd(&totals->float_sum, static_cast<float>(threadIdx.x % 4));
  atomicMax(&totals->maximum, global);
  atomicMin(&totals->minimum, -global);
  atomicInc(&totals->wrapped, kWrapLimit);
  atomicAdd(&totals->wide_sum, (1ull << 32) + 1ull);
  atomicOr(&totals->bits, 1u << (blockIdx.x % 32));

  // Every thread takes the lock, including threads of the same warp and block.
  bool done = false;
  while (!done) {
    if (atomicCAS(&totals->lock, 0, 1) == 0) {
      __threadfence();
      volatile int* counter = &totals->locked_counter;
      *counter = *counter + 1;
      __threadfence();
      atomicExch(&totals->lock, 0);
      done = true;
    }
  }
}

}  // namespace

cudaError_t atomics(AtomicTotals* totals, int blocks, int threads) {
  VORTAN_LAUNCH(atomics_kernel, blocks, threads, 0, 0, totals);
  return cudaGetLastError();
}

}  // namespace device_tests
