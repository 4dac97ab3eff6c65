/*
 * Runs the threads of one block as fibers on a single host thread and lets them meet at barriers,
 * warp collectives and active-mask queries. run() prepares lanes, warps and a ring of runnable
 * lanes, then resumes one lane at a time until it suspends or returns. The lane that completes a
 * meeting writes the results of the waiting ones and queues them again. As only one lane runs at a
 * time, the runner's own state needs no locks. A failure sets aborting_, after which the
 * unfinished fibers are resumed once more to unwind.
 */
#include "block_runner.h"

#include <bit>
#include <boost/context/detail/exception.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "fiber_stack_pool.h"

namespace cpu_device::detail {
namespace {

// Thrown from a wait point to unwind a device thread when its launch failed; caught at the fiber's entry.
struct LaunchAbort {};

// Set by run() while its scheduling loop is active, separately for each host thread; null outside
// that loop.
thread_local BlockRunner* running_runner = nullptr;

// Also the smallest capacity of the shared memory. The allocation in run() and AlignedFree must
// use the same alignment.
constexpr std::size_t kSharedAlignment = 64;

// Compares file names as text, because equal names may lie at different addresses.
bool same_site(const std::source_location& a, const std::source_location& b) {
  return a.line() == b.line() && a.column() == b.column() && std::strcmp(a.file_name(), b.file_name()) == 0;
}

std::string describe_site(const std::source_location& site) {
  const char* file = site.file_name();
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  return std::string(file) + ":" + std::to_string(site.line());
}

std::string hex(unsigned mask) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", mask);
  return text;
}

bool valid_width(int width) { return width >= 1 && width <= 32 && std::has_single_bit(static_cast<unsigned>(width)); }

// The lane whose value `lane` reads, or `lane` itself when the source lies outside its segment.
unsigned shuffle_source(unsigned lane, const BlockRunner::Arrival& arrival) {
  // The masking relies on a power of two, which collective() has checked. With width 8, lane 13
  // has base 8 and offset 5.
  const unsigned width = static_cast<unsigned>(arrival.width);
  const unsigned base = lane & ~(width - 1);
  const unsigned offset = lane - base;
  switch (arrival.mode) {
    case ShuffleMode::Index:
      // The index wraps within the segment: for lane 13 and width 8, index 10 gives 8 + 2 = lane
      // 10.
      return base + (static_cast<unsigned>(arrival.param) & (width - 1));
    case ShuffleMode::Up:
      // At offset 5, lane 13 reads lane 10 for a delta of 3, but itself for a delta of 6, which
      // would leave the segment.
      return offset >= static_cast<unsigned>(arrival.param) ? lane - arrival.param : lane;
    case ShuffleMode::Down:
      return offset + static_cast<unsigned>(arrival.param) < width ? lane + arrival.param : lane;
    case ShuffleMode::Xor: {
      // Lanes may read earlier segments but not later ones.
      const unsigned source = lane ^ static_cast<unsigned>(arrival.param);
      // With width 8 and lane mask 8, lane 13 reads lane 5, while lane 5 would need lane 13 in a
      // later segment and reads itself.
      return source < base + width && source < 32 ? source : lane;
    }
  }
  return lane;
}

}  // namespace

void enable_flush_to_zero() {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8040);  // FTZ | DAZ
#endif
}

void BlockRunner::AlignedFree::operator()(void* memory) const {
  ::operator delete (memory, std::align_val_t{kSharedAlignment});
}

BlockRunner::BlockRunner() = default;
BlockRunner::~BlockRunner() = default;

BlockRunner* BlockRunner::running() { return running_runner; }

std::string BlockRunner::describe(const Lane& lane) const {
  char text[56];
  std::snprintf(text, sizeof(text), "thread (%u,%u,%u)", lane.index.x, lane.index.y, lane.index.z);
  return text;
}

// Takes a barrier from the runner's fields, which its waiting threads share, but a collective from
// the lane's own arrival. Reports must be built before those barrier fields are overwritten.
std::string BlockRunner::describe_wait(const Lane& lane) const {
  switch (lane.state) {
    case LaneState::AtBarrier:
      return describe(lane) + " waits at " + barrier_op_ + " (" + describe_site(barrier_site_) + ")";
    case LaneState::AtCollective:
      return describe(lane) + " waits at " + lane.arrival.op + " with mask " + hex(lane.arrival.mask) + " (" +
             describe_site(lane.arrival.site) + ")";
    case LaneState::AtActiveMask:
      return describe(lane) + " waits at __activemask";
    case LaneState::Returned:
      return describe(lane) + " has returned";
    case LaneState::Runnable:
      break;
  }
  return describe(lane) + " is running";
}

void BlockRunner::run(GridLaunch& launch, std::uint64_t linear) {
  launch_ = &launch;
  block_index_ = launch.block_index(linear);
  const dim3 block = launch.block();
  thread_count_ = block.x * block.y * block.z;
  blockIdx = block_index_;
  blockDim = block;
  gridDim = launch.grid();

  // The buffer is kept from block to block and grows only on demand; the first block gets one even
  // if the launch asks for zero bytes.
  if (launch.dynamic_shared_bytes() > shared_capacity_ || !shared_memory_) {
    const std::size_t capacity = std::max<std::size_t>(launch.dynamic_shared_bytes(), kSharedAlignment);
    shared_memory_.reset(::operator new (capacity, std::align_val_t{kSharedAlignment}));
    shared_capacity_ = capacity;
  }
  sanitizer::BlockHooks::limit_usable(shared_memory_.get(), launch.dynamic_shared_bytes(), shared_capacity_);

  lanes_.clear();
  // Must not be resized while fibers live: each holds a reference to its lane, and queue entries
  // are positions in this vector.
  lanes_.resize(thread_count_);
  // Rounds up: 33 threads make two warps, the second with only lane 0 present.
  const unsigned warp_count = (thread_count_ + 31) / 32;
  warps_.assign(warp_count, Warp{});
  // One slot per thread is enough, as a lane is queued at most once.
  run_queue_.assign(thread_count_, 0);
  queue_head_ = 0;
  queue_size_ = 0;
  for (unsigned linear_thread = 0; linear_thread < thread_count_; ++linear_thread) {
    Lane& lane = lanes_[linear_thread];
    // x runs fastest: in a block of 4 by 2 by 1, thread 5 gets (1,1,0).
    lane.index = uint3{linear_thread % block.x, linear_thread / block.x % block.y, linear_thread / (block.x * block.y)};
    lane.warp = linear_thread / 32;
    lane.lane = linear_thread % 32;
    warps_[lane.warp].present |= 1u << lane.lane;
    run_queue_[queue_size_++] = linear_thread;
  }
  live_ = thread_count_;
  returned_ = 0;
  aborting_ = false;
  barrier_waiting_ = 0;

  FiberStackPool& pool = FiberStackPool::of_this_thread();
  for (Lane& lane : lanes_) {
    lane.context = boost::context::fiber(
        std::allocator_arg, PooledStack{&pool, &lane.hooks.stack},
        [this, &lane](boost::context::fiber&& scheduler) { return lane_main(lane, std::move(scheduler)); });
    hooks_.prepare(lane.hooks, static_cast<unsigned>(&lane - lanes_.data()), launch.name(), block_index_, lane.index);
  }
  hooks_.block_starts();

  running_runner = this;
  while (live_ > 0) {
    if (!aborting_ && launch.failed()) aborting_ = true;
    if (aborting_) {
      unwind_all();
      break;
    }
    // Live lanes but none runnable: they wait for each other. The report sets aborting_, so the
    // next pass unwinds them.
    if (queue_size_ == 0) {
      report_deadlock();
      continue;
    }
    const unsigned next = run_queue_[queue_head_];
    queue_head_ = (queue_head_ + 1) % thread_count_;
    --queue_size_;
    Lane& lane = lanes_[next];
    switch_to(lane);
    Warp& warp = warps_[lane.warp];
    // The lane that just ran may have been the last one the asking lanes of its warp waited for.
    if (warp.asking != 0 && !aborting_) resolve_active_mask(warp, lane.warp);
  }
  running_runner = nullptr;
  hooks_.block_ends();
  if (!aborting_) launch.block_returned(block_index_);
}

// threadIdx is set at each switch because the lanes share one host thread and another lane's index
// may be in it. resume() uses up the fiber handle, so the one it returns, empty once the lane has
// finished, becomes the new context.
void BlockRunner::switch_to(Lane& lane) {
  threadIdx = lane.index;
  current_ = &lane;
  sanitizer::FiberHooks::before_switch(hooks_.scheduler, lane.hooks);
  lane.context = std::move(lane.context).resume();
  sanitizer::FiberHooks::after_switch(hooks_.scheduler);
  current_ = nullptr;
}

// Returns when the scheduler resumes the lane. The caller must first record what it waits for or
// queue the lane, or nothing wakes it. After an abort this throws, which unwinds the kernel's
// frames.
void BlockRunner::suspend(Lane& lane) {
  sanitizer::FiberHooks::before_switch(lane.hooks, hooks_.scheduler);
  lane.scheduler = std::move(lane.scheduler).resume();
  sanitizer::FiberHooks::after_switch(lane.hooks);
  if (aborting_) throw LaunchAbort{};
}

// Appends at the tail of the ring: with 4 slots, head 3 and size 2, the entry goes to slot 1. The
// lane must not be queued already.
void BlockRunner::make_runnable(Lane& lane) {
  lane.state = LaneState::Runnable;
  run_queue_[(queue_head_ + queue_size_) % thread_count_] = static_cast<unsigned>(&lane - lanes_.data());
  ++queue_size_;
}

void BlockRunner::check_not_aborting() {
  if (!aborting_ && launch_->failed()) aborting_ = true;
  if (aborting_) throw LaunchAbort{};
}

boost::context::fiber BlockRunner::lane_main(Lane& lane, boost::context::fiber&& scheduler) {
  sanitizer::FiberHooks::after_switch(lane.hooks);
  hooks_.lane_starts(lane.hooks);
  lane.scheduler = std::move(scheduler);
  enable_flush_to_zero();
  // A lane first resumed while the block unwinds skips the kernel and does only its bookkeeping.
  if (!aborting_) {
    try {
      launch_->body().invoke(launch_->body().bound);
    } catch (const LaunchAbort&) {
    } catch (const boost::context::detail::forced_unwind&) {
      // Boost.Context unwinds a fiber destroyed while suspended with this exception and must get
      // it back; the catch-all below would swallow it.
      throw;
    } catch (const std::exception& error) {
      fail(describe(lane) + ": exception escaped the kernel: " + error.what());
    } catch (...) {
      fail(describe(lane) + ": exception escaped the kernel");
    }
  }
  lane_returned(lane);
  hooks_.lane_ends(lane.hooks);
  sanitizer::FiberHooks::before_final_switch(lane.hooks, hooks_.scheduler);
  return std::move(lane.scheduler);
}

// A return is a failure if a thread already waits for this one, at the block barrier or at a
// collective that names it. Threads that arrive later find it through returned_ and warp.returned.
void BlockRunner::lane_returned(Lane& lane) {
  lane.state = LaneState::Returned;
  --live_;
  ++returned_;
  Warp& warp = warps_[lane.warp];
  warp.returned |= 1u << lane.lane;
  if (aborting_) return;
  if (barrier_waiting_ > 0) {
    fail(describe(lane) + " returned while " + describe_wait(*barrier_first_) + " with " +
         std::to_string(barrier_waiting_) + " threads; the barrier can never complete");
    return;
  }
  for (unsigned other = 0; other < 32; ++other) {
    if ((warp.present >> other & 1u) == 0) continue;
    const Lane& waiting = lane_of(lane.warp, other);
    if (waiting.state == LaneState::AtCollective && (waiting.arrival.mask >> lane.lane & 1u) != 0) {
      fail(describe(lane) + " returned while " + describe_wait(waiting) + ", which names it");
      return;
    }
  }
}

// Reports only the block's first failure. It does not throw, so the scheduler and a returning lane
// can call it too; misuse() adds the throw for a lane inside the kernel.
void BlockRunner::fail(const std::string& what) {
  if (!aborting_) launch_->fail(launch_->prefix(block_index_) + what);
  aborting_ = true;
}

void BlockRunner::misuse(const std::string& what) {
  fail(describe(*current_) + " " + what);
  throw LaunchAbort{};
}

// Looks for a lane at a collective that awaits a lane which is elsewhere or has another mask. If
// lanes 0, 1 and 2 wait with masks 0x3, 0x6 and 0x5, each names a lane that does not name it back,
// so no arrival was refused; lane 0 is reported against lane 1.
void BlockRunner::report_deadlock() {
  for (const Lane& lane : lanes_) {
    if (lane.state != LaneState::AtCollective) continue;
    const Warp& warp = warps_[lane.warp];
    for (unsigned other = 0; other < 32; ++other) {
      if ((lane.arrival.mask >> other & 1u) == 0 || (warp.present >> other & 1u) == 0) continue;
      const Lane& awaited = lane_of(lane.warp, other);
      if (awaited.state != LaneState::AtCollective || awaited.arrival.mask != lane.arrival.mask) {
        fail("no thread can proceed: " + describe_wait(lane) + ", but " + describe_wait(awaited));
        return;
      }
    }
  }
  fail("no thread can proceed (" + std::to_string(barrier_waiting_) + " threads wait at a block barrier)");
}

void BlockRunner::unwind_all() {
  for (Lane& lane : lanes_) {
    // A suspended lane throws LaunchAbort out of suspend(); a finished one has an empty context
    // and is passed over.
    if (lane.context) switch_to(lane);
  }
}

// Suspends the thread until the whole block has arrived; the last one reduces the predicates and
// wakes the others. The checks come before the barrier's state changes, so a refused call leaves
// it as it was.
int BlockRunner::barrier(BarrierKind kind, int predicate, const char* op, const std::source_location& site, bool grid) {
  Lane& lane = *current_;
  check_not_aborting();
  if (grid && !launch_->cooperative()) misuse("calls grid_sync in a launch that is not cooperative");
  if (returned_ > 0) {
    for (const Lane& other : lanes_) {
      if (other.state == LaneState::Returned) {
        misuse("waits at " + std::string(op) + " (" + describe_site(site) + "), but " + describe(other) +
               " returned earlier; the barrier can never complete");
      }
    }
  }
  const Warp& warp = warps_[lane.warp];
  for (unsigned other = 0; other < 32; ++other) {
    if ((warp.present >> other & 1u) == 0) continue;
    const Lane& waiting = lane_of(lane.warp, other);
    // That collective needs this lane, which would be held at the barrier, so neither could
    // complete.
    if (waiting.state == LaneState::AtCollective && (waiting.arrival.mask >> lane.lane & 1u) != 0) {
      misuse("waits at " + std::string(op) + " (" + describe_site(site) + ") while " + describe_wait(waiting) +
             ", which names it");
    }
  }
  if (barrier_waiting_ == 0) {
    barrier_kind_ = kind;
    barrier_op_ = op;
    barrier_site_ = site;
    barrier_first_ = &lane;
    barrier_true_ = 0;
    barrier_grid_ = grid;
  } else if (kind != barrier_kind_ || grid != barrier_grid_ || !same_site(site, barrier_site_)) {
    misuse("waits at " + std::string(op) + " (" + describe_site(site) + ") while " + describe_wait(*barrier_first_) +
           ": threads wait at different barriers");
  }
  // Any nonzero predicate counts once: 1, 0, 5 and 1 from four threads give 3 for Count, 0 for And
  // and 1 for Or.
  barrier_true_ += predicate != 0 ? 1 : 0;
  // The last thread does not suspend: of four threads, three wait and the fourth completes the
  // barrier.
  if (barrier_waiting_ + 1 < thread_count_) {
    ++barrier_waiting_;
    lane.state = LaneState::AtBarrier;
    lane.hooks.arrive();
    suspend(lane);
    lane.hooks.depart();
    return static_cast<int>(lane.result);
  }

  // The last thread arrived: complete the barrier (and, for grid_sync, the grid barrier) and wake the rest.
  int result = 0;
  switch (kind) {
    case BarrierKind::Sync:
      result = 0;
      break;
    case BarrierKind::Count:
      result = static_cast<int>(barrier_true_);
      break;
    case BarrierKind::And:
      result = barrier_true_ == thread_count_ ? 1 : 0;
      break;
    case BarrierKind::Or:
      result = barrier_true_ > 0 ? 1 : 0;
      break;
  }
  for (Lane& other : lanes_) {
    if (other.state == LaneState::AtBarrier) lane.hooks.gather(other.hooks);
  }
  // The last lane arrives at the grid barrier for its whole block. If the barrier is not passed,
  // the block unwinds without a report of its own.
  if (grid && launch_->arrive_at_grid_barrier(block_index_) != GridLaunch::GridArrival::Passed) {
    aborting_ = true;
    throw LaunchAbort{};
  }
  // Must be zero before this lane goes on, since it may reach the next barrier before the others
  // resume and then has to count as the first there.
  barrier_waiting_ = 0;
  for (Lane& other : lanes_) {
    if (other.state == LaneState::AtBarrier) {
      other.result = static_cast<std::uint64_t>(result);
      lane.hooks.release_to(other.hooks);
      make_runnable(other);
    }
  }
  return result;
}

// Lanes that bring the same mask form a group, and the last to arrive computes the results for all
// of it. Groups with separate masks can wait in one warp at the same time.
std::uint64_t BlockRunner::collective(const Arrival& arrival) {
  Lane& lane = *current_;
  check_not_aborting();
  const Warp& warp = warps_[lane.warp];
  const unsigned self = 1u << lane.lane;
  // Built only for a report: collectives are the hot path.
  const auto op = [&arrival] {
    return std::string(arrival.op) + " with mask " + hex(arrival.mask) + " (" + describe_site(arrival.site) + ")";
  };
  if ((arrival.mask & self) == 0) misuse("calls " + op() + ", which omits its own lane " + std::to_string(lane.lane));
  // The report names the lowest such lane: mask 0xF in a warp of three lanes leaves 0xF & ~0x7 =
  // 0x8, lane 3.
  if ((arrival.mask & ~warp.present) != 0) {
    misuse("calls " + op() + ", which names lane " + std::to_string(std::countr_zero(arrival.mask & ~warp.present)) +
           " that does not exist in a block of " + std::to_string(thread_count_) + " threads");
  }
  if ((arrival.mask & warp.returned) != 0) {
    misuse("calls " + op() + ", which names lane " + std::to_string(std::countr_zero(arrival.mask & warp.returned)) +
           " that has returned");
  }
  if (arrival.kind == CollectiveKind::Shuffle && !valid_width(arrival.width)) {
    misuse("calls " + op() + " with width " + std::to_string(arrival.width) + ", not a power of two up to 32");
  }

  bool all_arrived = true;
  for (unsigned other = 0; other < 32; ++other) {
    if ((arrival.mask >> other & 1u) == 0 || other == lane.lane) continue;
    const Lane& named = lane_of(lane.warp, other);
    if (named.state == LaneState::AtBarrier) {
      misuse("calls " + op() + " while " + describe_wait(named) + ", which it names");
    } else if (named.state == LaneState::AtCollective) {
      if (named.arrival.mask == arrival.mask) {
        if (named.arrival.kind != arrival.kind || named.arrival.size != arrival.size) {
          misuse("calls " + op() + " while " + describe_wait(named) + ": lanes meet at different warp operations");
        }
      } else {
        // The named lane waits in another group and may join this one later, unless that group
        // needs the calling lane: then each would wait for the other.
        all_arrived = false;
        if ((named.arrival.mask & self) != 0) {
          misuse("calls " + op() + " while " + describe_wait(named) + ": the masks disagree");
        }
      }
    } else {
      all_arrived = false;
    }
  }

  if (all_arrived) {
    complete_group(arrival, lane);
    return lane.result;
  }
  // Kept in the lane because the completing lane reads it there; that lane hands over its own
  // arrival directly.
  lane.arrival = arrival;
  lane.state = LaneState::AtCollective;
  lane.hooks.arrive();
  suspend(lane);
  lane.hooks.depart();
  return lane.result;
}

// Computes every lane's result at once, so no lane can overwrite its value before another read it.
void BlockRunner::complete_group(const Arrival& arrival, Lane& caller) {
  const unsigned mask = arrival.mask;
  const Arrival* arrivals[32] = {};
  for (unsigned lane = 0; lane < 32; ++lane) {
    if ((mask >> lane & 1u) != 0) arrivals[lane] = lane == caller.lane ? &arrival : &lane_of(caller.warp, lane).arrival;
  }
  // A Sync group leaves these at zero.
  std::uint64_t results[32] = {};
  if (arrival.kind == CollectiveKind::Shuffle) {
    for (unsigned lane = 0; lane < 32; ++lane) {
      if (arrivals[lane] == nullptr) continue;
      const unsigned source = shuffle_source(lane, *arrivals[lane]);
      // A lane outside the mask has no value to give; the reader keeps its own.
      results[lane] = (mask >> source & 1u) != 0 ? arrivals[source]->value : arrivals[lane]->value;
    }
  } else if (arrival.kind == CollectiveKind::Vote) {
    std::uint64_t ballot = 0;
    for (unsigned lane = 0; lane < 32; ++lane) {
      // Bit n stands for lane n: nonzero votes from lanes 0 and 2 give 0x5.
      if (arrivals[lane] != nullptr && arrivals[lane]->value != 0) ballot |= std::uint64_t{1} << lane;
    }
    for (unsigned lane = 0; lane < 32; ++lane) results[lane] = ballot;
  }
  for (unsigned lane = 0; lane < 32; ++lane) {
    if (arrivals[lane] != nullptr && lane != caller.lane) caller.hooks.gather(lane_of(caller.warp, lane).hooks);
  }
  for (unsigned lane = 0; lane < 32; ++lane) {
    if (arrivals[lane] == nullptr) continue;
    Lane& member = lane_of(caller.warp, lane);
    member.result = results[lane];
    // The caller is still running, so it gets its result without being queued.
    if (&member != &caller) {
      caller.hooks.release_to(member.hooks);
      make_runnable(member);
    }
  }
}

bool BlockRunner::warp_has_runnable(unsigned warp_index) const {
  const Warp& warp = warps_[warp_index];
  for (unsigned lane = 0; lane < 32; ++lane) {
    if ((warp.present >> lane & 1u) != 0 && lane_of(warp_index, lane).state == LaneState::Runnable) return true;
  }
  return false;
}

// The lanes that have not returned, once every lane of the warp has run up to its next wait or its return: the
// lanes that return early (`if (i >= n) return;`) are then out of the mask, as on a converged warp.
unsigned BlockRunner::active_mask() {
  Lane& lane = *current_;
  check_not_aborting();
  Warp& warp = warps_[lane.warp];
  // Set before the check below, which would otherwise find this lane itself runnable.
  lane.state = LaneState::AtActiveMask;
  warp.asking |= 1u << lane.lane;
  // While others can run, run() resolves the query after one of them stops; otherwise this lane
  // resolves it and goes on without suspending.
  if (warp_has_runnable(lane.warp)) {
    suspend(lane);
  } else {
    resolve_active_mask(warp, lane.warp);
  }
  return static_cast<unsigned>(lane.result);
}

void BlockRunner::resolve_active_mask(Warp& warp, unsigned warp_index) {
  if (warp_has_runnable(warp_index)) return;
  // Lanes waiting at a barrier or collective count as active. With four lanes present and lane 3
  // returned, 0xF & ~0x8 gives 0x7.
  const unsigned mask = warp.present & ~warp.returned;
  for (unsigned lane = 0; lane < 32; ++lane) {
    if ((warp.asking >> lane & 1u) == 0) continue;
    Lane& asking = lane_of(warp_index, lane);
    asking.result = mask;
    // True only when active_mask() resolves its own query: that lane is running and must not be
    // queued. Between switches current_ is null.
    if (&asking == current_) {
      asking.state = LaneState::Runnable;
    } else {
      make_runnable(asking);
    }
  }
  warp.asking = 0;
}

void BlockRunner::failed_compare_and_swap() {
  // A thread spinning on a lock held by another thread of its own block must let that thread run.
  Lane& lane = *current_;
  // Yields on every sixteenth failure, so brief contention costs no switch. The lane queues itself
  // before suspending, since no other lane would wake it.
  if (++lane.failed_compare_and_swaps % 16 != 0) return;
  check_not_aborting();
  make_runnable(lane);
  suspend(lane);
}

}  // namespace cpu_device::detail
