// Controls for tests of code running on the CPU device: injected failures, switches and accounting, and a workload
// for benchmarks.
#pragma once

#include <cpu_device/runtime.h>

#include <cstddef>
#include <string>

namespace cpu_device {

// The next `count` allocations (cudaMalloc, cudaMallocAsync, cudaMallocHost) fail with
// cudaErrorMemoryAllocation; the failure is not sticky.
void fail_next_allocations(int count);
// The next `passing` allocations succeed, then `count` fail as above (a build's k-th allocation, say).
void fail_allocations_after(int passing, int count);

// The next `count` kernel launches fail as a GPU without code for its architecture fails them
// (cudaErrorNoKernelImageForDevice, not sticky); nothing of those kernels runs.
void fail_next_launches(int count);

// The next `count` cooperative launches are refused as too large (cudaErrorCooperativeLaunchTooLarge, not
// sticky), as a context that sees fewer multiprocessors than the device has (under MPS, say) refuses them.
void refuse_next_cooperative_launches(int count);

// Holds `stream`: the work enqueued on it from now on waits until release_held_streams(), so that a test sees what
// waits for that work and what does not. The host thread must not wait for a held stream itself.
void hold_stream(cudaStream_t stream);
void release_held_streams();

// Switches cooperative-launch support of `device`; cudaDeviceGetAttribute and cudaGetDeviceProperties follow.
void set_cooperative_launch(int device, bool supported);

// Device bytes currently allocated on `device`, and the most allocated at once since the last reset.
std::size_t memory_in_use(int device);
std::size_t memory_peak(int device);
void reset_memory_peak(int device);

// The sanitizer this build runs under (VORTAN_SANITIZE): a test that proves a check runs only where it is on.
enum class Sanitizer { None, Address, Thread };
Sanitizer active_sanitizer();

// The report of the last kernel that failed (empty if none has): names the kernel, the block and the fault.
std::string last_launch_failure();

// Switches `rounds` times round a ring of `lanes` fibers, each switching straight to the next with the switch the
// lanes of a block use, on the stacks they use: the least a warp collective can cost per lane.
void switch_round_lane_ring(int lanes, int rounds);

}  // namespace cpu_device
