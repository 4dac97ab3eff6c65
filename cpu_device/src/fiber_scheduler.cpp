// Lanes on fibers, and their scheduling. A lane that waits or returns switches straight to the next runnable lane;
// the scheduler (the OS thread's own context) runs only to start a block, when no lane can run, and to unwind a
// failed launch. Fibers are kept from block to block; a lane gets one when it first runs, and the fiber of a lane
// that returned runs the next lane itself if that one has not started yet. So a kernel whose threads never wait
// runs a whole block on one fiber without a switch, and a block costs no fiber set-up once the runner has seen
// as many waiting lanes.
#include <algorithm>
#include <exception>
#include <new>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "block_runner.h"
#include "fiber_stack_pool.h"
#include "runtime_state.h"

namespace cpu_device::detail {

thread_local constinit BlockRunner* running_block_runner CPU_DEVICE_STATIC_TLS = nullptr;

namespace {
constexpr std::size_t kSharedAlignment = 64;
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

// Every fiber is parked between blocks, with nothing on its stack left to destroy: the stacks go back to this
// thread's pool as they are.
BlockRunner::~BlockRunner() {
  const sanitizer::Untracked untracked;
  FiberStackPool& pool = FiberStackPool::of_this_thread();
  for (auto& fiber : fibers_) {
    fiber->context = LaneContext{};
    pool.give_back(fiber->stack);
  }
  // What device code used (the shared memory, and the lanes' records its atomics update) is released here, while
  // untracked, rather than by the members' destructors.
  shared_memory_.reset();
  std::vector<Lane>().swap(lanes_);
}

void BlockRunner::begin_launch(const GridLaunch& launch) {
  hooks_.enter_order(launch.order_id(), launch.order_sync());
  if (sanitizer::kRaceChecks && launch.order_id() != order_) {
    // Another stream's blocks ran here last, unordered with these: the fiber stacks and the dynamic shared memory
    // are new memory to these blocks.
    const sanitizer::Untracked untracked;
    for (auto& fiber : fibers_) FiberStackPool::discard(fiber->stack);
    fibers_.clear();
    idle_fibers_.clear();
    resting_fibers_.clear();
    shared_memory_.reset();
    shared_capacity_ = 0;
    order_ = launch.order_id();
  }
}

void BlockRunner::end_launch(const GridLaunch& launch) { hooks_.leave_order(launch.order_sync()); }

void BlockRunner::run(GridLaunch& launch, std::uint64_t linear) {
  start_block(launch, linear);
  running_block_runner = this;
  while (live_ > 0) {
    if (!aborting_ && launch.failed()) aborting_ = true;
    if (aborting_) {
      unwind_all();
      break;
    }
    const unsigned next = run_queue_.take_first();
    if (next == RunQueue::kNone) {
      report_deadlock();
      continue;
    }
    transfer(scheduler_, &lanes_[next]);
  }
  running_block_runner = nullptr;
  hooks_.block_ends();
  if (!aborting_) launch.block_returned(block_index_);
}

void BlockRunner::start_block(GridLaunch& launch, std::uint64_t linear) {
  const sanitizer::Untracked untracked;
  launch_ = &launch;
  block_index_ = launch.block_index(linear);
  const dim3 block = launch.block();
  thread_count_ = block.x * block.y * block.z;
  blockIdx = block_index_;
  blockDim = block;
  gridDim = launch.grid();

  if (launch.dynamic_shared_bytes() > shared_capacity_ || !shared_memory_) {
    const std::size_t capacity = std::max<std::size_t>(launch.dynamic_shared_bytes(), kSharedAlignment);
    shared_memory_.reset(::operator new (capacity, std::align_val_t{kSharedAlignment}));
    shared_capacity_ = capacity;
  }
  sanitizer::BlockHooks::limit_usable(shared_memory_.get(), launch.dynamic_shared_bytes(), shared_capacity_);

  if (block.x != block_dim_.x || block.y != block_dim_.y || block.z != block_dim_.z) {
    lanes_.resize(thread_count_);
    for (unsigned slot = 0; slot < thread_count_; ++slot) {
      Lane& lane = lanes_[slot];
      lane.index = uint3{slot % block.x, slot / block.x % block.y, slot / (block.x * block.y)};
      lane.slot = slot;
      lane.warp = slot / 32;
      lane.lane = slot % 32;
    }
    block_dim_ = block;
  }
  for (Lane& lane : lanes_) {
    lane.fiber = nullptr;
    lane.failed_compare_and_swaps = 0;
  }
  const unsigned warp_count = (thread_count_ + 31) / 32;
  warps_.resize(warp_count);
  for (Lane& lane : lanes_) lane.state = &warps_[lane.warp];
  run_queue_.clear();
  for (unsigned index = 0; index < warp_count; ++index) {
    Warp& warp = warps_[index];
    warp.present = index + 1 < warp_count || thread_count_ % 32 == 0 ? ~0u : (1u << thread_count_ % 32) - 1;
    warp.returned = warp.at_collective = warp.at_barrier = warp.asking = warp.group_mask = 0;
    warp.blocked = ~warp.present;
    run_queue_.add(index, warp.present);
  }

  idle_fibers_.insert(idle_fibers_.end(), resting_fibers_.begin(), resting_fibers_.end());
  resting_fibers_.clear();
  live_ = thread_count_;
  returned_ = 0;
  aborting_ = false;
  barrier_waiting_ = 0;
  current_ = nullptr;
  if constexpr (sanitizer::kRaceChecks) {
    for (Lane& lane : block_lanes()) hooks_.prepare(lane.hooks, lane.slot, launch.name(), block_index_, lane.index);
    hooks_.block_starts();
  }
}

BlockRunner::Fiber& BlockRunner::idle_fiber() {
  const sanitizer::StandInWork stand_in;
  if (idle_fibers_.empty()) {
    auto& fiber = fibers_.emplace_back(std::make_unique<Fiber>());
    fiber->stack = FiberStackPool::of_this_thread().take();
    fiber->context = make_lane_context(fiber->stack, &BlockRunner::fiber_entry, fiber.get());
    return *fiber;
  }
  Fiber& fiber = *idle_fibers_.back();
  idle_fibers_.pop_back();
  return fiber;
}

void BlockRunner::fiber_entry(void* fiber) {
  sanitizer::StackHooks::after_switch(static_cast<Fiber*>(fiber)->context.hooks);
  running()->fiber_loop(*static_cast<Fiber*>(fiber));
}

void BlockRunner::fiber_loop(Fiber& fiber) {
  enable_flush_to_zero();
  for (;;) {
    Lane& lane = *fiber.lane;
    hooks_.lane_starts(lane.hooks);
    run_kernel(lane);
    hooks_.lane_ends(lane.hooks);
    lane_returned(lane);
    const unsigned next = aborting_ ? RunQueue::kNone : run_queue_.take_after(lane.warp, lane.lane);
    // Not under the race checks: lanes sharing a stack would share the addresses of their locals, unordered.
    if (!sanitizer::kRaceChecks && next != RunQueue::kNone && lanes_[next].fiber == nullptr) {
      // The next lane has not started: it runs here, without a switch.
      fiber.lane = &lanes_[next];
      lanes_[next].fiber = &fiber;
      current_ = &lanes_[next];
      threadIdx = lanes_[next].index;
      sanitizer::LaneHooks::enter(lanes_[next].hooks);
      continue;
    }
    // Idle until a lane that has not started needs a fiber, in this block or a later one.
    fiber.lane = nullptr;
    {
      const sanitizer::StandInWork stand_in;
      (sanitizer::kRaceChecks ? resting_fibers_ : idle_fibers_).push_back(&fiber);
    }
    transfer(fiber.context, next == RunQueue::kNone ? nullptr : &lanes_[next]);
  }
}

void BlockRunner::run_kernel(Lane& lane) {
  if (aborting_) return;
  try {
    launch_->body().invoke(launch_->body().bound);
  } catch (const LaunchAbort&) {
  } catch (const std::exception& error) {
    fail(describe(lane) + ": exception escaped the kernel: " + error.what());
  } catch (...) {
    fail(describe(lane) + ": exception escaped the kernel");
  }
}

BlockRunner& BlockRunner::wait_for(Lane& lane, Warp& warp, unsigned next) {
  if (next == kUntaken) {
    if (warp.asking != 0) resolve_active_mask(warp, lane.warp);
    next = run_queue_.take_after(lane.warp, lane.lane);
  }
  if (next != lane.slot) transfer(lane.fiber->context, next == RunQueue::kNone ? nullptr : &lanes_[next]);
  if (aborting_) throw LaunchAbort{};
  return *this;
}

BlockRunner::LaneState BlockRunner::state_of(const Lane& lane) const {
  const Warp& warp = *lane.state;
  const unsigned self = 1u << lane.lane;
  if ((warp.returned & self) != 0) return LaneState::Returned;
  if ((warp.at_collective & self) != 0) return LaneState::AtCollective;
  if ((warp.at_barrier & self) != 0) return LaneState::AtBarrier;
  if ((warp.asking & self) != 0) return LaneState::AtActiveMask;
  return LaneState::Runnable;
}

void BlockRunner::lane_returned(Lane& lane) {
  --live_;
  ++returned_;
  Warp& warp = *lane.state;
  warp.returned |= 1u << lane.lane;
  warp.blocked |= 1u << lane.lane;
  if (aborting_) return;
  if (barrier_waiting_ > 0 || warp.at_collective != 0) check_return(lane);
  if (!aborting_ && warp.asking != 0) resolve_active_mask(warp, lane.warp);
}

// Resumes every lane suspended in kernel code: it throws LaunchAbort from its wait point and parks.
void BlockRunner::unwind_all() {
  for (Lane& lane : block_lanes()) {
    Warp& warp = *lane.state;
    if ((warp.returned >> lane.lane & 1u) != 0) continue;
    if (lane.fiber != nullptr) {
      transfer(scheduler_, &lane);
    } else {
      warp.returned |= 1u << lane.lane;
      --live_;
    }
  }
}

void BlockRunner::failed_compare_and_swap() {
  // A thread spinning on a lock held by another thread of its own block must let that thread run.
  Lane& lane = *current_;
  if (++lane.failed_compare_and_swaps % 16 != 0) return;
  check_not_aborting();
  run_queue_.add(lane.warp, 1u << lane.lane);
  wait_for(lane, *lane.state, kUntaken);
}

}  // namespace cpu_device::detail
