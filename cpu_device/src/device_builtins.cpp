// The built-in variables and the device functions kernels call, forwarded to the block running on this thread.
#include <cpu_device/device.h>
#include <cpu_device/launch.h>

#include <cstdio>
#include <cstdlib>

#include "block_runner.h"

thread_local constinit uint3 threadIdx CPU_DEVICE_STATIC_TLS{0, 0, 0};
thread_local constinit uint3 blockIdx CPU_DEVICE_STATIC_TLS{0, 0, 0};
thread_local constinit dim3 blockDim CPU_DEVICE_STATIC_TLS{1, 1, 1};
thread_local constinit dim3 gridDim CPU_DEVICE_STATIC_TLS{1, 1, 1};

namespace cpu_device::detail {
namespace {
// Device functions outside a kernel are a programming error with no launch to fail.
BlockRunner& runner(const char* op) {
  BlockRunner* running = BlockRunner::running();
  if (running == nullptr) [[unlikely]] {
    std::fprintf(stderr, "cpu_device: %s called outside a kernel\n", op);
    std::abort();
  }
  return *running;
}

const char* barrier_name(BarrierKind kind) {
  switch (kind) {
    case BarrierKind::Sync:
      return "__syncthreads";
    case BarrierKind::Count:
      return "__syncthreads_count";
    case BarrierKind::And:
      return "__syncthreads_and";
    case BarrierKind::Or:
      return "__syncthreads_or";
  }
  return "__syncthreads";
}
}  // namespace

int block_barrier(BarrierKind kind, int predicate, const std::source_location& site) {
  return runner(barrier_name(kind)).barrier(kind, predicate, barrier_name(kind), site, false);
}

std::uint64_t warp_shuffle(const char* op, unsigned mask, std::uint64_t bits, int size, ShuffleMode mode, int param,
                           int width, const std::source_location& site) {
  return runner(op).collective(Arrival::shuffle(op, mask, bits, size, mode, param, width, site));
}

unsigned warp_vote(const char* op, unsigned mask, int predicate, const std::source_location& site) {
  return static_cast<unsigned>(runner(op).collective(Arrival::vote(op, mask, predicate, site)));
}

void warp_sync(unsigned mask, const std::source_location& site) {
  runner("__syncwarp").collective(Arrival::sync(mask, site));
}

unsigned active_mask() { return runner("__activemask").active_mask(); }

void note_failed_compare_and_swap() {
  if (BlockRunner* running = BlockRunner::running()) running->failed_compare_and_swap();
}

}  // namespace cpu_device::detail

namespace cpu_device {
void* dynamic_shared_memory() { return detail::runner("dynamic_shared_memory").dynamic_shared_memory(); }

void grid_sync(const std::source_location& site) {
  detail::runner("grid_sync").barrier(detail::BarrierKind::Sync, 0, "grid_sync", site, true);
}
}  // namespace cpu_device

// Out of line so that no caller can fuse them into a multiply-add.
float __fadd_rn(float a, float b) { return a + b; }
float __fsub_rn(float a, float b) { return a - b; }
float __fmul_rn(float a, float b) { return a * b; }
double __dadd_rn(double a, double b) { return a + b; }
double __dmul_rn(double a, double b) { return a * b; }
