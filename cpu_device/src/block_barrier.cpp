// The block barrier (__syncthreads and its count/and/or forms) and, on top of it, the grid barrier of a
// cooperative launch. Threads wait until the whole block arrived at the same barrier; the last one completes it.
#include <cstring>

#include "block_runner.h"

namespace cpu_device::detail {
namespace {

bool same_site(const std::source_location& a, const std::source_location& b) {
  return a.line() == b.line() && a.column() == b.column() &&
         (a.file_name() == b.file_name() || std::strcmp(a.file_name(), b.file_name()) == 0);
}

int reduce(BarrierKind kind, unsigned true_count, unsigned thread_count) {
  switch (kind) {
    case BarrierKind::Sync:
      return 0;
    case BarrierKind::Count:
      return static_cast<int>(true_count);
    case BarrierKind::And:
      return true_count == thread_count ? 1 : 0;
    case BarrierKind::Or:
      return true_count > 0 ? 1 : 0;
  }
  return 0;
}

}  // namespace

int BlockRunner::barrier(BarrierKind kind, int predicate, const char* op, const std::source_location& site, bool grid) {
  Lane& lane = *current_;
  check_not_aborting();
  Warp& warp = warps_[lane.warp];
  if (grid || returned_ > 0 || warp.at_collective != 0) check_barrier_arrival(op, site, grid);
  if (barrier_waiting_ == 0) {
    barrier_kind_ = kind;
    barrier_op_ = op;
    barrier_site_ = site;
    barrier_first_ = &lane;
    barrier_true_ = 0;
    barrier_grid_ = grid;
  } else if (kind != barrier_kind_ || grid != barrier_grid_ || !same_site(site, barrier_site_)) {
    report_different_barriers(op, site);
  }
  barrier_true_ += predicate != 0 ? 1 : 0;
  if (++barrier_waiting_ < thread_count_) {
    warp.at_barrier |= 1u << lane.lane;
    warp.blocked |= 1u << lane.lane;
    wait(lane, warp);
    return barrier_result_;
  }
  // The last thread arrived: every other thread of the block waits here. Complete the barrier (and, for
  // grid_sync, the grid barrier) and make the others runnable.

  const int result = reduce(kind, barrier_true_, thread_count_);
  if (grid && launch_->arrive_at_grid_barrier(block_index_) != GridLaunch::GridArrival::Passed) {
    aborting_ = true;
    throw LaunchAbort{};
  }
  barrier_waiting_ = 0;
  barrier_result_ = result;
  for (unsigned index = 0; index < warps_.size(); ++index) {
    Warp& each = warps_[index];
    run_queue_.add(index, each.at_barrier);
    each.blocked &= ~each.at_barrier;
    each.at_barrier = 0;
  }
  return result;
}

}  // namespace cpu_device::detail
