// Prints what the CPU device's synchronisation costs per lane: a warp barrier, a shuffle, a vote and a block
// barrier, each beside the bare lane switch. Every lane that waits at a collective hands over to the next lane at
// least once, so the least a collective can cost per lane is one switch round a ring of lanes with the switch and
// the stacks the CPU device uses and no bookkeeping at all; the ratio to it shows the bookkeeping.
// Each device figure is the difference between launches with 2n and n iterations, so launch overhead cancels.
// Times are the process's CPU time: the machine is shared, and time given to other processes must not count (the
// launch's one block runs on one worker while the other workers and the launching thread sleep).
#include <cpu_device/test_controls.h>
#include <time.h>

#include <algorithm>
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

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double seconds_for(Kernel kernel, int threads, int iterations, int* sink) {
  const double start = cpu_seconds();
  VORTAN_LAUNCH(kernel, 1, threads, 0, 0, iterations, sink);
  cudaDeviceSynchronize();
  return cpu_seconds() - start;
}

// Nanoseconds per iteration: the fastest of several runs with 2n iterations less the fastest with n. Taking each
// minimum on its own keeps a run slowed by another process on the machine out of both.
template <typename Once>
double best_difference(Once once, int iterations) {
  double single = 1e30, twice = 1e30;
  for (int attempt = 0; attempt < 15; ++attempt) {
    single = std::min(single, once(iterations));
    twice = std::min(twice, once(2 * iterations));
  }
  return (twice - single) / iterations * 1e9;
}

double nanoseconds_per_iteration(Kernel kernel, int threads, int iterations, int* sink) {
  return best_difference([&](int n) { return seconds_for(kernel, threads, n, sink); }, iterations);
}

// One switch of a lane to the next, round a ring of 32.
double nanoseconds_per_lane_switch(int rounds) {
  constexpr int kLanes = 32;
  const auto seconds = [](int n) {
    const double start = cpu_seconds();
    cpu_device::switch_round_lane_ring(kLanes, n);
    return (cpu_seconds() - start) / kLanes;
  };
  return best_difference(seconds, rounds);
}

void print_line(const char* what, double per_group, int lanes, double bare_switch) {
  std::printf("%-30s %9.1f ns per group, %6.1f ns per lane = %4.2f bare lane switches\n", what, per_group,
              per_group / lanes, per_group / lanes / bare_switch);
}

}  // namespace

int main() {
  int* sink = nullptr;
  if (cudaMalloc(&sink, 256 * sizeof(int)) != cudaSuccess) return 1;
  constexpr int kIterations = 20000;
  const double bare_switch = nanoseconds_per_lane_switch(20000);
  const double warp_barrier = nanoseconds_per_iteration(warp_barriers, 32, kIterations, sink);
  const double warp_shuffle = nanoseconds_per_iteration(warp_shuffles, 32, kIterations, sink);
  const double warp_vote = nanoseconds_per_iteration(warp_votes, 32, kIterations, sink);
  const double block_barrier = nanoseconds_per_iteration(block_barriers, 256, kIterations / 4, sink);
  std::printf("%-30s %9.1f ns\n", "bare lane switch (ring of 32)", bare_switch);
  print_line("__syncwarp (32 lanes)", warp_barrier, 32, bare_switch);
  print_line("__shfl_xor_sync (32 lanes)", warp_shuffle, 32, bare_switch);
  print_line("__ballot_sync (32 lanes)", warp_vote, 32, bare_switch);
  print_line("__syncthreads (256 threads)", block_barrier, 256, bare_switch);
  cudaFree(sink);
  return 0;
}
