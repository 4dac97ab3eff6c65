// The block barrier (__syncthreads and its count/and/or forms) and, on top of it, the grid barrier of a
// cooperative launch. Threads wait until the whole block arrived at the same barrier; the last one completes it.
#include <cstring>

#include "block_runner.h"

namespace cpu_device::detail {
namespace {

// Every thread arriving at one barrier call brings the same location object, so comparing the objects' bytes
// usually decides; the fields decide for an inline function's barrier seen from several translation units.
bool same_site(const std::source_location& a, const std::source_location& b) {
  if (std::memcmp(&a, &b, sizeof(std::source_location)) == 0) return true;
  return a.line() == b.line() && a.column() == b.column() && std::strcmp(a.file_name(), b.file_name()) == 0;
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

const char* barrier_name(BarrierKind kind, bool grid) {
  if (grid) return "grid_sync";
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

int BlockRunner::barrier(BarrierKind kind, int predicate, const std::source_location& site, bool grid) {
  Lane& lane = *current_;
  if (barrier_waiting_ == 0 || grid || returned_ > 0 || lane.state->at_collective != 0 || kind != barrier_kind_ ||
      std::memcmp(&site, &barrier_site_, sizeof(std::source_location)) != 0) {
    return arrive_at_barrier_unusually(lane, kind, predicate, site, grid);
  }
  return count_at_barrier(lane, kind, predicate, grid);
}

int BlockRunner::count_at_barrier(Lane& lane, BarrierKind kind, int predicate, bool grid) {
  barrier_true_ += predicate != 0 ? 1 : 0;
  if (++barrier_waiting_ < thread_count_) return wait_at_barrier(lane);
  return complete_barrier(kind, grid);
}

int BlockRunner::wait_at_barrier(Lane& lane) {
  Warp& warp = *lane.state;
  warp.at_barrier |= 1u << lane.lane;
  warp.blocked |= 1u << lane.lane;
  if constexpr (sanitizer::kRaceChecks) {
    lane.hooks.arrive();
    const int result = wait(lane, warp).barrier_result_;
    lane.hooks.depart();
    return result;
  }
  return wait(lane, warp).barrier_result_;
}

// The first thread at a barrier, a grid barrier, or a block in which something may be wrong.
int BlockRunner::arrive_at_barrier_unusually(Lane& lane, BarrierKind kind, int predicate,
                                             const std::source_location& site, bool grid) {
  const char* const op = barrier_name(kind, grid);
  if (grid || returned_ > 0 || lane.state->at_collective != 0) check_barrier_arrival(op, site, grid);
  if (barrier_waiting_ == 0) {
    // The first thread at the barrier notices a failure of another block.
    check_not_aborting();
    barrier_kind_ = kind;
    barrier_op_ = op;
    barrier_site_ = site;
    barrier_first_ = &lane;
    barrier_true_ = 0;
    barrier_grid_ = grid;
  } else if (kind != barrier_kind_ || grid != barrier_grid_ || !same_site(site, barrier_site_)) {
    report_different_barriers(op, site);
  }
  return count_at_barrier(lane, kind, predicate, grid);
}

// The last thread arrived: every other thread of the block waits here. Completes the barrier (and, for grid_sync,
// the grid barrier) and makes the others runnable.
int BlockRunner::complete_barrier(BarrierKind kind, bool grid) {
  const int result = reduce(kind, barrier_true_, thread_count_);
  if constexpr (sanitizer::kRaceChecks) {
    for (Lane& other : block_lanes()) {
      if ((other.state->at_barrier >> other.lane & 1u) != 0) current_->hooks.gather(other.hooks);
    }
  }
  if (grid && launch_->arrive_at_grid_barrier(block_index_) != GridLaunch::GridArrival::Passed) {
    aborting_ = true;
    throw LaunchAbort{};
  }
  barrier_waiting_ = 0;
  barrier_result_ = result;
  if constexpr (sanitizer::kRaceChecks) {
    for (Lane& other : block_lanes()) {
      if ((other.state->at_barrier >> other.lane & 1u) != 0) current_->hooks.release_to(other.hooks);
    }
  }
  for (unsigned index = 0; index < warps_.size(); ++index) {
    Warp& each = warps_[index];
    run_queue_.add(index, each.at_barrier);
    each.blocked &= ~each.at_barrier;
    each.at_barrier = 0;
  }
  return result;
}

}  // namespace cpu_device::detail
