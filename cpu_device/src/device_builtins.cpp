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

}  // namespace

int block_barrier(BarrierKind kind, int predicate, const std::source_location& site) {
  BlockRunner* running = BlockRunner::running();
  if (running == nullptr) [[unlikely]]
    runner(barrier_name(kind, false));
  return running->barrier(kind, predicate, site, false);
}

std::uint64_t warp_collective(const Arrival& arrival) { return runner(arrival.op).collective(arrival); }

unsigned active_mask() { return runner("__activemask").active_mask(); }

void note_failed_compare_and_swap() {
  if (BlockRunner* running = BlockRunner::running()) running->failed_compare_and_swap();
}

}  // namespace cpu_device::detail

namespace cpu_device {
void* dynamic_shared_memory() { return detail::runner("dynamic_shared_memory").dynamic_shared_memory(); }

void grid_sync(const std::source_location& site) {
  detail::runner("grid_sync").barrier(detail::BarrierKind::Sync, 0, site, true);
}
}  // namespace cpu_device

// Out of line so that no caller can fuse them into a multiply-add.
float __fadd_rn(float a, float b) { return a + b; }
float __fsub_rn(float a, float b) { return a - b; }
float __fmul_rn(float a, float b) { return a * b; }
double __dadd_rn(double a, double b) { return a + b; }
double __dmul_rn(double a, double b) { return a * b; }
