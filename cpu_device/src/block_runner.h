// Runs blocks on the calling OS thread: every device thread (a lane) runs on a fiber, scheduled cooperatively.
// A lane runs until it waits at a barrier, shuffle or vote, or returns; then it switches straight to the next
// runnable lane. Misuse (a wait that can never complete) fails the launch with a report.
//
// The work is split by concern:
//   fiber_scheduler.cpp   lanes on fibers and the switches between them (run_queue.h: which lane runs next;
//                         lane_context.h: the switch itself)
//   block_barrier.cpp     __syncthreads and its reductions, and grid_sync
//   warp_collectives.cpp  shuffles, votes, __syncwarp and __activemask
//   misuse_reports.cpp    the checks off the common path and every report text
#pragma once

#include <cpu_device/device.h>

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "fiber_stack.h"
#include "grid_launch.h"
#include "lane_context.h"
#include "run_queue.h"
#include "shuffle_source.h"

namespace cpu_device::detail {

// Thrown from a wait point to unwind a device thread when its launch failed; caught where the thread started.
struct LaunchAbort {};

// Internal to the library (hidden), so that calls between its parts need no indirection through the PLT.
class __attribute__((visibility("hidden"))) BlockRunner;
// The runner whose block is running device code on this OS thread. Device functions look it up on every call.
extern thread_local constinit BlockRunner* running_block_runner __attribute__((visibility("hidden")))
CPU_DEVICE_STATIC_TLS;

class __attribute__((visibility("hidden"))) BlockRunner {
 public:
  BlockRunner();
  ~BlockRunner();
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  // Around the blocks of one launch that this runner runs: they run in the launch's stream order (stream_order.h).
  void begin_launch(const GridLaunch& launch);
  void end_launch(const GridLaunch& launch);
  // Runs block `linear` of `launch` to completion, or until the launch fails.
  void run(GridLaunch& launch, std::uint64_t linear);

  // The runner whose block is running device code on this OS thread, or nullptr.
  static BlockRunner* running() { return running_block_runner; }

  // Device-side operations of the running thread.
  int barrier(BarrierKind kind, int predicate, const std::source_location& site, bool grid);
  std::uint64_t collective(const Arrival& arrival);
  unsigned active_mask();
  void failed_compare_and_swap();
  void* dynamic_shared_memory() const { return shared_memory_.get(); }

  // One warp: its lanes by what they do (one bit per lane) and what its collectives exchange. (Public for the
  // helpers that compute a collective's results.)
  struct Warp {
    unsigned present = 0;        // exist (the last warp of a block may be partial)
    unsigned returned = 0;       // their thread returned
    unsigned at_collective = 0;  // wait at a shuffle, vote or __syncwarp
    unsigned at_barrier = 0;     // wait at the block barrier
    unsigned asking = 0;         // wait in __activemask
    unsigned blocked = 0;        // a collective naming them cannot complete: absent, returned or at the barrier
    // What every lane waiting at a collective named and brought: while they agree (the common case), a lane that
    // brings the same joins them with two comparisons. A group mask of 0 means no lane waits, or their masks
    // differ; `uniform` is false when their shuffles differ in mode or width, `one_param` when in parameter.
    unsigned group_mask = 0;
    int group_param = 0;
    std::uint64_t group_form = 0;
    bool uniform = true;
    bool one_param = true;
    // Per lane: the value and shuffle parameter it brought, and what the collective gave it. A result is
    // overwritten only by the lane's next collective, after the lane read it.
    std::uint64_t values[32];
    std::uint64_t results[32];
    int params[32];
    unsigned runnable() const { return present & ~(returned | at_collective | at_barrier | asking); }
  };

 private:
  enum class LaneState : std::uint8_t { Runnable, AtBarrier, AtCollective, AtActiveMask, Returned };
  struct Lane;
  // A stack and the context suspended on it: runs one lane at a time, or idles.
  struct Fiber {
    LaneContext context;
    FiberStack stack;
    Lane* lane = nullptr;
  };
  // One cache line each.
  struct alignas(64) Lane {
    Fiber* fiber = nullptr;            // the fiber running it, nullptr until it starts
    Warp* state = nullptr;             // the state of its warp
    const Arrival* arrival = nullptr;  // the collective it waits at, on its fiber's stack
    uint3 index{};
    unsigned slot = 0;  // linear thread index within the block
    unsigned warp = 0;
    unsigned lane = 0;
    unsigned failed_compare_and_swaps = 0;
    [[no_unique_address]] sanitizer::LaneHooks hooks;  // the device thread, to the race checks
  };

  // ---- fiber_scheduler.cpp ----
  void start_block(GridLaunch& launch, std::uint64_t linear);
  // A fiber without a lane, made if none is idle.
  Fiber& idle_fiber();
  static void fiber_entry(void* fiber);
  [[noreturn]] void fiber_loop(Fiber& fiber);
  void run_kernel(Lane& lane);
  // Saves the running context in `from` and runs `to` (on an idle fiber if it has not started; nullptr: the
  // scheduler); returns when something switches back.
  void transfer(LaneContext& from, Lane* to);
  // The running lane waits (its wait already recorded, so it is not runnable): the next runnable lane runs, or the
  // scheduler when none can. Returns the runner once the lane runs again, or unwinds the lane when its launch
  // failed meanwhile.
  BlockRunner& wait(Lane& lane, Warp& warp);
  // The same for any lane, also a runnable one, that has taken `next` from the run queue already (kUntaken: it
  // has not).
  static constexpr unsigned kUntaken = RunQueue::kNone - 1;
  [[gnu::noinline]] BlockRunner& wait_for(Lane& lane, Warp& warp, unsigned next);
  void check_not_aborting();
  void lane_returned(Lane& lane);
  void unwind_all();
  std::span<Lane> block_lanes() { return {lanes_.data(), thread_count_}; }
  std::span<const Lane> block_lanes() const { return {lanes_.data(), thread_count_}; }
  Lane& lane_of(unsigned warp, unsigned lane) { return lanes_[warp * 32 + lane]; }
  const Lane& lane_of(unsigned warp, unsigned lane) const { return lanes_[warp * 32 + lane]; }
  // What a lane of the running block does, read off its warp's masks.
  LaneState state_of(const Lane& lane) const;

  // ---- block_barrier.cpp ----
  [[gnu::noinline]] int arrive_at_barrier_unusually(Lane& lane, BarrierKind kind, int predicate,
                                                    const std::source_location& site, bool grid);
  int count_at_barrier(Lane& lane, BarrierKind kind, int predicate, bool grid);
  [[gnu::noinline]] int wait_at_barrier(Lane& lane);
  [[gnu::noinline]] int complete_barrier(BarrierKind kind, bool grid);

  // ---- warp_collectives.cpp ----
  // Out of line: the common arrival stays short and needs few registers.
  [[gnu::noinline]] std::uint64_t arrive_unusually(Lane& lane, Warp& warp, const Arrival& arrival);
  [[gnu::noinline]] std::uint64_t arrive_among_different_masks(Lane& lane, Warp& warp, const Arrival& arrival);
  [[gnu::noinline]] std::uint64_t wait_at_collective(Lane& lane, Warp& warp);
  [[gnu::noinline]] std::uint64_t complete_collective(Lane& caller, Warp& warp, const Arrival& arrival);
  static void shuffle_uniformly(Warp& warp, unsigned mask, ShuffleMode mode, int width);
  void describe_group(Warp& warp, unsigned warp_index);
  void resolve_active_mask(Warp& warp, unsigned warp_index);

  // ---- misuse_reports.cpp ----
  // A lane of `lane`'s warp that waits at a collective whose mask names `lane`, or nullptr.
  const Lane* waiting_lane_naming(const Lane& lane) const;
  // The arrival of the running lane names itself, lanes that exist and run, and a valid width, or this reports.
  [[gnu::cold]] void check_collective_arrival(const Arrival& arrival);
  [[noreturn, gnu::cold, gnu::noinline]] void report_mismatched_collective(const Arrival& arrival, const Lane& waiting,
                                                                           const char* fault);
  // The running lane may wait at a barrier: no thread returned, no collective of its warp waits for it.
  [[gnu::cold]] void check_barrier_arrival(const char* op, const std::source_location& site, bool grid);
  [[noreturn, gnu::cold, gnu::noinline]] void report_different_barriers(const char* op,
                                                                        const std::source_location& site);
  // Fails the launch when `lane` returned while a barrier or a collective waits for it.
  [[gnu::cold]] void check_return(const Lane& lane);
  void report_deadlock();
  std::string describe(const Lane& lane) const;
  std::string describe_wait(const Lane& lane) const;
  // Fails the launch with `what`, prefixed by the kernel and block.
  void fail(const std::string& what);
  // Reports misuse by the running thread and unwinds it.
  [[noreturn]] void misuse(const std::string& what);

  GridLaunch* launch_ = nullptr;
  uint3 block_index_{};
  dim3 block_dim_{0, 0, 0};  // of the lanes' current indices
  unsigned thread_count_ = 0;
  unsigned live_ = 0;
  unsigned returned_ = 0;
  bool aborting_ = false;
  Lane* current_ = nullptr;  // the running lane, nullptr while the scheduler runs
  LaneContext scheduler_;    // the OS thread's own context while a lane runs
  std::vector<Lane> lanes_;
  std::vector<std::unique_ptr<Fiber>> fibers_;  // outlive blocks
  std::vector<Fiber*> idle_fibers_;
  // Under the race checks, fibers whose lane returned rest until the next block: no two lanes of a block share a
  // stack.
  std::vector<Fiber*> resting_fibers_;
  std::vector<Warp> warps_;
  RunQueue run_queue_;

  // The block barrier in progress.
  unsigned barrier_waiting_ = 0;
  BarrierKind barrier_kind_ = BarrierKind::Sync;
  const char* barrier_op_ = nullptr;
  std::source_location barrier_site_;
  const Lane* barrier_first_ = nullptr;
  unsigned barrier_true_ = 0;
  bool barrier_grid_ = false;
  int barrier_result_ = 0;  // of the barrier completed last

  struct AlignedFree {
    void operator()(void* memory) const;
  };
  std::unique_ptr<void, AlignedFree> shared_memory_;
  std::size_t shared_capacity_ = 0;
  std::uint64_t order_ = 0;  // the stream order of the last launch (race checks only)
  sanitizer::BlockHooks hooks_;
};

// ---- The scheduler's part of every wait, inline in the collectives and barriers ----

inline void BlockRunner::transfer(LaneContext& from, Lane* to) {
  current_ = to;
  sanitizer::LaneHooks::enter(to == nullptr ? hooks_.scheduler : to->hooks);
  if (to == nullptr) return switch_lane_context(from, scheduler_);
  threadIdx = to->index;
  if (to->fiber == nullptr) {
    Fiber& fiber = idle_fiber();
    fiber.lane = to;
    to->fiber = &fiber;
  }
  switch_lane_context(from, to->fiber->context);
}

// The common case switches to a lane that already runs on a fiber and keeps nothing in registers across the
// switch: the runner is found again afterwards (it is this OS thread's), which saves every waiting lane a save and
// a restore of the registers the rest would need.
inline BlockRunner& BlockRunner::wait(Lane& lane, Warp& warp) {
  if (warp.asking != 0) [[unlikely]]
    return wait_for(lane, warp, kUntaken);
  const unsigned next = run_queue_.take_after(lane.warp, lane.lane);
  if (next == RunQueue::kNone || lanes_[next].fiber == nullptr) [[unlikely]] {
    return wait_for(lane, warp, next);
  }
  Lane& to = lanes_[next];
  current_ = &to;
  threadIdx = to.index;
  sanitizer::LaneHooks::enter(to.hooks);
  switch_lane_context(lane.fiber->context, to.fiber->context);
  BlockRunner& self = *running();
  if (self.aborting_) [[unlikely]]
    throw LaunchAbort{};
  return self;
}

// A failed launch is this block's own failure (which sets aborting_ too) or another block's.
inline void BlockRunner::check_not_aborting() {
  if (launch_->failed()) [[unlikely]] {
    aborting_ = true;
    throw LaunchAbort{};
  }
}

// The name of a barrier in reports: "__syncthreads", "__syncthreads_count", ..., "grid_sync".
const char* barrier_name(BarrierKind kind, bool grid);

// Sets flush-to-zero and denormals-are-zero for the calling thread or fiber, as the GPU build computes.
void enable_flush_to_zero();

}  // namespace cpu_device::detail
