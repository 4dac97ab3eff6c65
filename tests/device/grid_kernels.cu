#include "test_kernels.h"

namespace device_tests {
namespace {

// Rounds of: publish, grid barrier, read the right neighbour, grid barrier. The block's own value also sits in
// shared memory, which must still hold it after every barrier (each resident block has its own).
__global__ void grid_exchange_kernel(int* values, int* seen, int rounds) {
  __shared__ int own;
  const int block = blockIdx.x;
  const int neighbour = (block + 1) % gridDim.x;
  int neighbour_total = 0;
  int shared_intact = 1;
  for (int round = 0; round < rounds; ++round) {
    if (threadIdx.x == 0) {
      own = 1000 * round + block;
      values[block] = own;
    }
    vortan::platform::grid_barrier();
    if (threadIdx.x == 0) {
      neighbour_total += values[neighbour];
      shared_intact &= own == 1000 * round + block;
    }
    vortan::platform::grid_barrier();
  }
  if (threadIdx.x == 0) {
    seen[2 * block] = neighbour_total;
    seen[2 * block + 1] = shared_intact;
  }
}

__global__ void returning_block_kernel() {
  if (blockIdx.x == 1) return;
  vortan::platform::grid_barrier();
}

}  // namespace

cudaError_t grid_exchange(int* values, int* seen, int blocks, int threads, int rounds) {
  return VORTAN_LAUNCH_COOPERATIVE(grid_exchange_kernel, blocks, threads, 0, 0, values, seen, rounds);
}

cudaError_t grid_exchange_without_cooperation(int* values, int* seen, int blocks, int threads) {
  VORTAN_LAUNCH(grid_exchange_kernel, blocks, threads, 0, 0, values, seen, 1);
  return cudaGetLastError();
}

cudaError_t grid_barrier_with_returned_block(int blocks, int threads) {
  return VORTAN_LAUNCH_COOPERATIVE(returning_block_kernel, blocks, threads, 0, 0);
}

}  // namespace device_tests
