/*
 * Hands out the blocks of one kernel launch by an atomic counter, keeps the first failure report,
 * and lets the blocks of a cooperative launch meet at a grid-wide barrier. The barrier's counts
 * and the report share one mutex, while the failure flag is atomic so that block hand-out can
 * check it without locking. A failure stops further hand-out and wakes the barrier's waiters.
 */
#include "grid_launch.h"

#include <cstdio>

#include "sanitizer_hooks.h"

namespace cpu_device::detail {

namespace {
std::string describe(uint3 index) {
  char text[48];
  std::snprintf(text, sizeof(text), "(%u,%u,%u)", index.x, index.y, index.z);
  return text;
}
}  // namespace

GridLaunch::GridLaunch(const char* name, KernelBody body, dim3 grid, dim3 block, std::size_t dynamic_shared_bytes,
                       bool cooperative)
    : name_(name),
      body_(body),
      grid_(grid),
      block_(block),
      dynamic_shared_bytes_(dynamic_shared_bytes),
      cooperative_(cooperative),
      block_count_(std::uint64_t{grid.x} * grid.y * grid.z) {}

// x varies fastest: in a 4x3x2 grid, linear 17 gives x = 17 % 4 = 1, y = 4 % 3 = 1, z = 17 / 12 =
// 1.
uint3 GridLaunch::block_index(std::uint64_t linear) const {
  return uint3{static_cast<unsigned>(linear % grid_.x), static_cast<unsigned>(linear / grid_.x % grid_.y),
               static_cast<unsigned>(linear / (std::uint64_t{grid_.x} * grid_.y))};
}

std::uint64_t GridLaunch::take_block() {
  if (failed()) return block_count_;
  // The counter runs past the end as workers keep asking, so the result is clamped. Relaxed order
  // suffices: only the uniqueness of each number matters.
  const std::uint64_t next = next_block_.fetch_add(1, std::memory_order_relaxed);
  return next < block_count_ ? next : block_count_;
}

// The launch's own lock is the CPU device's, which the race checks do not see waiting for the blocks: what the
// blocks do to it stays unrecorded (sanitizer::Untracked), its ordering of them does not.
void GridLaunch::fail(const std::string& report) {
  const sanitizer::Untracked untracked;
  std::lock_guard lock(mutex_);
  fail_locked(report);
}

// Caller holds mutex_, which is not recursive.
void GridLaunch::fail_locked(const std::string& report) {
  if (!failed_.load(std::memory_order_relaxed)) {
    report_ = report;
    failed_.store(true, std::memory_order_release);
  }
  grid_barrier_.notify_all();
}

std::string GridLaunch::report() const {
  std::lock_guard lock(mutex_);
  return report_;
}

std::string GridLaunch::prefix(uint3 block) const {
  return "kernel '" + std::string(name_) + "' block " + describe(block) + ": ";
}

GridLaunch::GridArrival GridLaunch::arrive_at_grid_barrier(uint3 block) {
  const sanitizer::Untracked untracked;
  std::unique_lock lock(mutex_);
  if (failed()) return GridArrival::Aborted;
  if (returned_blocks_ > 0) {
    fail_locked(prefix(block) + "waits at grid_sync, but block " + describe(first_returned_block_) +
                " has returned and can never arrive");
    return GridArrival::Aborted;
  }
  // A waiter compares against its own round's number, because arrived_ is already back at zero
  // when it wakes.
  const std::uint64_t generation = generation_;
  if (++arrived_ == block_count_) {
    arrived_ = 0;
    ++generation_;
    grid_barrier_.notify_all();
    return GridArrival::Passed;
  }
  grid_barrier_.wait(lock, [&] { return generation_ != generation || failed(); });
  // A completed round counts as passed even if the launch failed before this waiter woke.
  return generation_ != generation ? GridArrival::Passed : GridArrival::Aborted;
}

void GridLaunch::block_returned(uint3 block) {
  if (!cooperative_) return;
  const sanitizer::Untracked untracked;
  std::lock_guard lock(mutex_);
  if (returned_blocks_++ == 0) first_returned_block_ = block;
  // Nonzero only during an incomplete round, since the last arrival resets it.
  if (arrived_ > 0) {
    fail_locked(prefix(block) + "returned while " + std::to_string(arrived_) +
                " other blocks wait at grid_sync; the grid barrier can never complete");
  }
}

}  // namespace cpu_device::detail
