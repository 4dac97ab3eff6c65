// Prints what the CPU device's synchronisation costs: a warp barrier, a warp shuffle and a block barrier.
// Each figure is the difference between launches with 2n and n iterations, so launch overhead cancels.
#include <chrono>
#include <cstdio>

#include "platform/cuda_platform.h"

namespace {

__global__ void warp_barriers(int iterations, int* sink) {
  int value = threadIdx.x;
  for (int i = 0; i < iterations; ++i) {
    __syncwarp();
    value += i;
  }
  sink[threadIdx.x] = value;
}

__global__ void warp_shuffles(int iterations, int* sink) {
  int value = threadIdx.x;
  for (int i = 0; i < iterations; ++i) value += __shfl_xor_sync(0xffffffffu, value, 1 + i % 31);
  sink[threadIdx.x] = value;
}

__global__ void block_barriers(int iterations, int* sink) {
  int value = threadIdx.x;
  for (int i = 0; i < iterations; ++i) {
    __syncthreads();
    value += i;
  }
  sink[threadIdx.x] = value;
}

using Kernel = void (*)(int, int*);

double seconds_for(Kernel kernel, int threads, int iterations, int* sink) {
  const auto start = std::chrono::steady_clock::now();
  VORTAN_LAUNCH(kernel, 1, threads, 0, 0, iterations, sink);
  cudaDeviceSynchronize();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Nanoseconds per iteration of `kernel`, the best of a few tries.
double nanoseconds_per_iteration(Kernel kernel, int threads, int iterations, int* sink) {
  double best = 1e30;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const double once = seconds_for(kernel, threads, iterations, sink);
    const double twice = seconds_for(kernel, threads, 2 * iterations, sink);
    const double per_iteration = (twice - once) / iterations * 1e9;
    if (per_iteration > 0 && per_iteration < best) best = per_iteration;
  }
  return best;
}

}  // namespace

int main() {
  int* sink = nullptr;
  if (cudaMalloc(&sink, 256 * sizeof(int)) != cudaSuccess) return 1;
  constexpr int kIterations = 20000;
  const double warp_barrier = nanoseconds_per_iteration(warp_barriers, 32, kIterations, sink);
  const double warp_shuffle = nanoseconds_per_iteration(warp_shuffles, 32, kIterations, sink);
  const double block_barrier = nanoseconds_per_iteration(block_barriers, 256, kIterations / 4, sink);
  std::printf("__syncwarp (32 lanes):          %8.1f ns per warp, %6.1f ns per lane\n", warp_barrier,
              warp_barrier / 32);
  std::printf("__shfl_xor_sync (32 lanes):     %8.1f ns per warp, %6.1f ns per lane\n", warp_shuffle,
              warp_shuffle / 32);
  std::printf("__syncthreads (256 threads):    %8.1f ns per block, %6.1f ns per thread\n", block_barrier,
              block_barrier / 256);
  cudaFree(sink);
  return 0;
}
