// Kernel launches: configuration checks, the worker pool for ordinary launches, one OS thread per block for
// cooperative launches, and failure reporting.
#include <cpu_device/concurrency.h>
#include <cpu_device/launch.h>
#include <cpu_device/test_controls.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "block_runner.h"
#include "grid_launch.h"
#include "runtime_state.h"
#include "sanitizer_hooks.h"
#include "stream_order.h"

namespace cpu_device::detail {
namespace {

std::mutex report_mutex;
std::string last_report;

void run_blocks(GridLaunch& launch, BlockRunner& runner, std::size_t worker, std::size_t workers) {
  if constexpr (sanitizer::kBlocksInTurn) {
    // The race checks see the blocks of one worker as ordered: neighbouring blocks, which share the most data,
    // go to different workers.
    for (std::uint64_t block = worker; block < launch.block_count() && !launch.failed(); block += workers) {
      runner.run(launch, block);
    }
    return;
  }
  for (std::uint64_t block = launch.take_block(); block < launch.block_count(); block = launch.take_block()) {
    runner.run(launch, block);
  }
}

// Worker threads created once and reused; each runs one block at a time with all its threads as fibers.
class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool pool;
    return pool;
  }

  void run(GridLaunch& launch) {
    sanitizer::HiddenSync hidden;
    std::lock_guard serial(launch_mutex_);
    std::unique_lock lock(mutex_);
    job_ = &launch;
    ++generation_;
    checked_out_ = 0;
    work_ready_.notify_all();
    work_done_.wait(lock, [&] { return checked_out_ == workers_.size(); });
    job_ = nullptr;
  }

 private:
  WorkerPool() {
    const int count = launch_workers();
    for (int i = 0; i < count; ++i) workers_.emplace_back([this, i] { work(static_cast<std::size_t>(i)); });
  }

  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  void work(std::size_t index) {
    enable_flush_to_zero();
    BlockRunner runner;
    std::uint64_t seen = 0;
    for (;;) {
      GridLaunch* job = nullptr;
      {
        sanitizer::HiddenSync hidden;
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        job = job_;
      }
      runner.begin_launch(*job);
      run_blocks(*job, runner, index, workers_.size());
      runner.end_launch(*job);
      sanitizer::HiddenSync hidden;
      std::lock_guard lock(mutex_);
      if (++checked_out_ == workers_.size()) work_done_.notify_all();
    }
  }

  std::mutex launch_mutex_;  // one ordinary launch at a time
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::vector<std::thread> workers_;
  GridLaunch* job_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t checked_out_ = 0;
  bool stopping_ = false;
};

// Every block gets its own OS thread, so all blocks are resident and their shared memory stays private.
cudaError_t run_cooperative(GridLaunch& launch) {
  std::vector<std::thread> threads;
  threads.reserve(launch.block_count());
  try {
    for (std::uint64_t block = 0; block < launch.block_count(); ++block) {
      threads.emplace_back([&launch, block] {
        enable_flush_to_zero();
        BlockRunner runner;
        runner.begin_launch(launch);
        runner.run(launch, block);
        runner.end_launch(launch);
      });
    }
  } catch (const std::system_error&) {
    launch.fail("kernel '" + std::string(launch.name()) + "': cannot start a thread per block");
  }
  for (auto& thread : threads) thread.join();
  return cudaSuccess;
}

bool valid_configuration(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes) {
  const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
  return grid.x > 0 && grid.y > 0 && grid.z > 0 && grid.x <= 0x7fffffffu && grid.y <= 65535 && grid.z <= 65535 &&
         block.x > 0 && block.y > 0 && block.z > 0 && block.x <= 1024 && block.y <= 1024 && block.z <= 64 &&
         threads <= static_cast<std::uint64_t>(kMaxThreadsPerBlock) && dynamic_shared_bytes <= kSharedMemPerBlockOptin;
}

std::atomic<int> injected_launch_failures{0};
std::atomic<int> refused_cooperative_launches{0};

bool take_one(std::atomic<int>& counter) {
  int remaining = counter.load();
  while (remaining > 0) {
    if (counter.compare_exchange_weak(remaining, remaining - 1)) return true;
  }
  return false;
}

}  // namespace

// Owns a launch's bound arguments: ends them when the launch is refused, or as the stream's work once its blocks
// ran.
class BodyOwner {
 public:
  explicit BodyOwner(const KernelBody& body) : body_(body) {}
  ~BodyOwner() {
    if (body_.destroy != nullptr) body_.destroy(body_.bound);
  }
  BodyOwner(const BodyOwner&) = delete;
  BodyOwner& operator=(const BodyOwner&) = delete;

 private:
  KernelBody body_;
};

namespace {

// The launch as its stream's work. Its blocks take the stream's order from this worker and give it back; a fault
// makes the device sticky, reported by the calls that follow, as a GPU reports it. After a fault, nothing runs.
void run_launch(GridLaunch& launch, int device) {
  if (device_state(device).sticky_error.load() != cudaSuccess) return;
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_release(launch.order_sync());
#endif
  if (launch.cooperative()) {
    run_cooperative(launch);
  } else {
    WorkerPool::instance().run(launch);
  }
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_acquire(launch.order_sync());
#endif
  if (!launch.failed()) return;
  const std::string report = launch.report();
  std::fprintf(stderr, "cpu_device: %s\n", report.c_str());
  {
    std::lock_guard lock(report_mutex);
    last_report = report;
  }
  make_sticky(device, cudaErrorLaunchFailure);
}

}  // namespace

// Checks the launch at once (a refused launch returns its error), then enqueues it on `stream`.
cudaError_t launch_kernel(const char* name, KernelBody body, dim3 grid, dim3 block, std::size_t dynamic_shared_bytes,
                          cudaStream_t stream, bool cooperative) {
  auto owner = std::make_shared<BodyOwner>(body);
  if (cudaError_t sticky = sticky_error_of_current_device()) return sticky;
  if (body.invoke == nullptr) return record(cudaErrorInvalidDeviceFunction);
  if (BlockRunner::running() != nullptr) {
    std::fprintf(stderr, "cpu_device: kernel '%s' launched from device code, which is not supported\n", name);
    return record(cudaErrorNotSupported);
  }
  const int device = current_device();
  int stream_device = -1;
  if (!valid_stream(stream, &stream_device) || (stream_device >= 0 && stream_device != device)) {
    return record(cudaErrorInvalidResourceHandle);
  }
  if (!valid_configuration(grid, block, dynamic_shared_bytes)) return record(cudaErrorInvalidConfiguration);
  if (take_one(injected_launch_failures)) return record(cudaErrorNoKernelImageForDevice);

  auto launch = std::make_shared<GridLaunch>(name, body, grid, block, dynamic_shared_bytes, cooperative);
  if (cooperative) {
    if (!device_state(device).cooperative_launch.load()) return record(cudaErrorNotSupported);
    const int per_multiprocessor =
        blocks_per_multiprocessor(static_cast<int>(block.x * block.y * block.z), dynamic_shared_bytes);
    if (launch->block_count() > static_cast<std::uint64_t>(per_multiprocessor) * kMultiprocessorCount ||
        take_one(refused_cooperative_launches)) {
      return record(cudaErrorCooperativeLaunchTooLarge);
    }
  }
  const LaunchOrder order = launch_order(stream);
  launch->set_order(order.id, order.sync);
  // The stream's work ends the bound arguments after the blocks that read them: the host keeps no reference.
  enqueue_work(stream, [launch = std::move(launch), owner = std::move(owner), device] { run_launch(*launch, device); });
  return cudaSuccess;
}

}  // namespace cpu_device::detail

namespace cpu_device {
void fail_next_launches(int count) { detail::injected_launch_failures.store(count > 0 ? count : 0); }

void refuse_next_cooperative_launches(int count) { detail::refused_cooperative_launches.store(count > 0 ? count : 0); }

std::string last_launch_failure() {
  std::lock_guard lock(detail::report_mutex);
  return detail::last_report;
}
}  // namespace cpu_device
