// State shared by the runtime's parts: the emulated devices, the calling thread's current device and last error.
#pragma once

#include <cpu_device/runtime.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "stream_queue.h"

namespace cpu_device::detail {

inline constexpr int kDeviceCount = 2;
inline constexpr int kWarpSize = 32;
inline constexpr int kMultiprocessorCount = 2;
inline constexpr int kMaxThreadsPerBlock = 1024;
inline constexpr int kMaxThreadsPerMultiprocessor = 1024;
inline constexpr int kMaxBlocksPerMultiprocessor = 16;
inline constexpr std::size_t kSharedMemPerBlock = 48 * 1024;
inline constexpr std::size_t kSharedMemPerBlockOptin = 99 * 1024;
inline constexpr std::size_t kSharedMemPerMultiprocessor = 100 * 1024;
inline constexpr std::size_t kTotalGlobalMem = std::size_t{8} << 30;

struct DeviceState {
  // The error every call on the device returns after a kernel faulted, until cudaDeviceReset.
  std::atomic<cudaError_t> sticky_error{cudaSuccess};
  std::atomic<bool> cooperative_launch{true};
};

DeviceState& device_state(int device);
bool valid_device(int device);
int current_device();

// Sets the calling thread's last error when `error` is a failure; returns `error`.
cudaError_t record(cudaError_t error);
// The sticky error of the current device (recorded as the last error), or cudaSuccess.
cudaError_t sticky_error_of_current_device();
void make_sticky(int device, cudaError_t error);
// The last error (or the current device's sticky error); `clear` resets the last error.
cudaError_t take_last_error(bool clear);
void clear_last_error();

// Blocks of one multiprocessor for a block size and dynamic shared memory (0 when it cannot run at all).
int blocks_per_multiprocessor(int block_threads, std::size_t dynamic_shared_bytes);

// Whether `stream` is a live handle (or a default stream); its device is written to `device` (-1 for defaults).
bool valid_stream(cudaStream_t stream, int* device = nullptr);
// The device of `stream` (the current device for a default stream); `stream` must be valid.
int device_of_stream(cudaStream_t stream);
void release_device_memory(int device);
void release_device_streams_and_events(int device);

// Enqueues `work` on `stream` (stream_order.h): it runs on the stream's worker after the stream's earlier work and
// what the stream waits for, or on the calling thread at once where `handoff` allows (stream_queue.h); returns its
// completion.
std::shared_ptr<Completion> enqueue_work(cudaStream_t stream, std::function<void()> work,
                                         Handoff handoff = Handoff::Worker);
// The calling host thread waits for the work of `stream` so far, or of its device, and is ordered after it.
void wait_for_stream(cudaStream_t stream);
void wait_for_device(int device);
// What a launch's blocks on `stream` acquire as they start and release as they end, and the stream's id.
struct LaunchOrder {
  std::uint64_t id = 0;
  void* sync = nullptr;
};
LaunchOrder launch_order(cudaStream_t stream);
// Under the race checks, ends the program with a report when `what` uses memory of `memory_device` on a stream of
// another device, where nothing orders it with that device's work.
void check_stream_device(const char* what, int memory_device, cudaStream_t stream);

}  // namespace cpu_device::detail
