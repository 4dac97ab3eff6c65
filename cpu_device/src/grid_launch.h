// One kernel launch while it runs: its configuration, the blocks still to hand out, the first failure report,
// and the grid barrier of a cooperative launch.
#pragma once

#include <cpu_device/launch.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace cpu_device::detail {

class GridLaunch {
 public:
  GridLaunch(const char* name, KernelBody body, dim3 grid, dim3 block, std::size_t dynamic_shared_bytes,
             bool cooperative);

  const char* name() const { return name_; }
  const KernelBody& body() const { return body_; }
  dim3 grid() const { return grid_; }
  dim3 block() const { return block_; }
  std::size_t dynamic_shared_bytes() const { return dynamic_shared_bytes_; }
  bool cooperative() const { return cooperative_; }
  std::uint64_t block_count() const { return block_count_; }
  // The stream order the launch's blocks run in, to the race checks (stream_order.h).
  void set_order(std::uint64_t id, void* sync) {
    order_id_ = id;
    order_sync_ = sync;
  }
  std::uint64_t order_id() const { return order_id_; }
  void* order_sync() const { return order_sync_; }
  uint3 block_index(std::uint64_t linear) const;

  // The next block to run, or block_count() when all are handed out or the launch failed.
  std::uint64_t take_block();

  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Records `report` unless an earlier failure was recorded; wakes blocks waiting at the grid barrier.
  void fail(const std::string& report);
  std::string report() const;

  enum class GridArrival { Passed, Aborted };
  // Called by one thread per block once its whole block is at grid_sync; blocks the OS thread until every
  // block arrived. A block that already returned makes the barrier impossible: that is reported.
  GridArrival arrive_at_grid_barrier(uint3 block);
  // Called when a block's threads all returned normally.
  void block_returned(uint3 block);

  // "kernel 'name' block (x,y,z): "
  std::string prefix(uint3 block) const;

 private:
  void fail_locked(const std::string& report);

  const char* name_;
  KernelBody body_;
  dim3 grid_;
  dim3 block_;
  std::size_t dynamic_shared_bytes_;
  bool cooperative_;
  std::uint64_t block_count_;
  std::uint64_t order_id_ = 0;
  void* order_sync_ = nullptr;
  std::atomic<std::uint64_t> next_block_{0};
  std::atomic<bool> failed_{false};

  mutable std::mutex mutex_;
  std::string report_;
  std::condition_variable grid_barrier_;
  std::uint64_t arrived_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t returned_blocks_ = 0;
  uint3 first_returned_block_{};
};

}  // namespace cpu_device::detail
