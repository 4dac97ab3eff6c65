// Prints what the CPU device's synchronisation costs per lane: a warp barrier, a shuffle, a vote and a block
// barrier, beside a bare switch between two fibers of the same fiber library. A lane reaches each collective
// through one switch at least, so the ratio to the bare switch shows the bookkeeping around it.
// Each device figure is the difference between launches with 2n and n iterations, so launch overhead cancels.
#include <algorithm>
#include <boost/context/fiber.hpp>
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

__global__ void warp_votes(int iterations, int* sink) {
  int value = threadIdx.x;
  for (int i = 0; i < iterations; ++i) value += __popc(__ballot_sync(0xffffffffu, (value + i) & 1));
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

// Nanoseconds per iteration: the fastest of several runs with 2n iterations less the fastest with n. Taking each
// minimum on its own keeps a run slowed by another process on the machine out of both.
template <typename Once>
double best_difference(Once once, int iterations) {
  double single = 1e30, twice = 1e30;
  for (int attempt = 0; attempt < 9; ++attempt) {
    single = std::min(single, once(iterations));
    twice = std::min(twice, once(2 * iterations));
  }
  return (twice - single) / iterations * 1e9;
}

double nanoseconds_per_iteration(Kernel kernel, int threads, int iterations, int* sink) {
  return best_difference([&](int n) { return seconds_for(kernel, threads, n, sink); }, iterations);
}

// One switch is one resume: a round trip between the main context and a fiber is two.
double nanoseconds_per_bare_switch(int round_trips) {
  const auto seconds = [](int n) {
    namespace ctx = boost::context;
    volatile int counter = 0;
    ctx::fiber fiber([&counter](ctx::fiber&& back) {
      for (;;) {
        counter = counter + 1;
        back = std::move(back).resume();
      }
      return std::move(back);
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) fiber = std::move(fiber).resume();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return elapsed / 2;  // two switches per round trip
  };
  return best_difference(seconds, round_trips);
}

void print_line(const char* what, double per_group, int lanes, double bare_switch) {
  std::printf("%-30s %9.1f ns per group, %6.1f ns per lane = %4.2f bare switches\n", what, per_group, per_group / lanes,
              per_group / lanes / bare_switch);
}

}  // namespace

int main() {
  int* sink = nullptr;
  if (cudaMalloc(&sink, 256 * sizeof(int)) != cudaSuccess) return 1;
  constexpr int kIterations = 20000;
  const double bare_switch = nanoseconds_per_bare_switch(1000000);
  const double warp_barrier = nanoseconds_per_iteration(warp_barriers, 32, kIterations, sink);
  const double warp_shuffle = nanoseconds_per_iteration(warp_shuffles, 32, kIterations, sink);
  const double warp_vote = nanoseconds_per_iteration(warp_votes, 32, kIterations, sink);
  const double block_barrier = nanoseconds_per_iteration(block_barriers, 256, kIterations / 4, sink);
  std::printf("%-30s %9.1f ns\n", "bare fiber switch", bare_switch);
  print_line("__syncwarp (32 lanes)", warp_barrier, 32, bare_switch);
  print_line("__shfl_xor_sync (32 lanes)", warp_shuffle, 32, bare_switch);
  print_line("__ballot_sync (32 lanes)", warp_vote, 32, bare_switch);
  print_line("__syncthreads (256 threads)", block_barrier, 256, bare_switch);
  cudaFree(sink);
  return 0;
}
