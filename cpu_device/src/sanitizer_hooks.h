// What the CPU device tells the sanitizers, in one place. Every hook is empty in an ordinary build.
//
// AddressSanitizer follows which stack runs: every switch between execution contexts (a fiber, or the OS thread's
// own stack where the scheduler runs) is announced (StackHooks), or an exception unwinding a fiber would look like
// a corrupted stack.
//
// The race checks (ThreadSanitizer) see every device thread as a fiber of its own (LaneHooks), also when one of
// the CPU device's fibers runs several device threads in turn, and a switch between them orders nothing. What orders
// two device threads is announced as a GPU gives it:
//  - a block barrier or __syncwarp: each arriving thread releases; the thread that completes it acquires every
//    member's arrival and releases to each member, which acquires as it departs (shuffles and votes exchange values
//    only: they order no memory);
//  - fences paired with atomics: an atomic after a fence releases, a fence after atomics acquires what they read
//    (sanitizer_hooks.cpp);
//  - a block's threads start after the launch's stream order (stream_order.h) and after the blocks of the same
//    stream that their OS thread ran earlier; the stream's later work comes after all of them. Blocks of different
//    streams run on fibers of their own, so that nothing orders them.
#pragma once

#include <cpu_device/runtime.h>

#include <cstddef>
#include <vector>

#include "fiber_stack.h"

#if defined(CPU_DEVICE_ADDRESS_CHECKS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(CPU_DEVICE_RACE_CHECKS)
#include <sanitizer/tsan_interface.h>
// The runtime's own: accesses and allocations of the calling context are neither recorded nor checked.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace cpu_device::detail::sanitizer {

#if defined(CPU_DEVICE_RACE_CHECKS)
inline constexpr bool kRaceChecks = true;
#else
inline constexpr bool kRaceChecks = false;
#endif
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
inline constexpr bool kAddressChecks = true;
#else
inline constexpr bool kAddressChecks = false;
#endif
// Whether the workers of ordinary launches take blocks in turn (worker i runs blocks i, i + workers, ...) rather than
// as they come free: the race checks see the blocks of one worker as ordered.
inline constexpr bool kBlocksInTurn = kRaceChecks;

// An execution context's stack, for AddressSanitizer: empty in other builds.
class StackHooks {
 public:
  // A fiber's stack, set when the context is made; the OS thread's is learned on its first switch.
  void set_stack([[maybe_unused]] const FiberStack& stack) {
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
    stack_ = stack;
#endif
  }
  // Around every switch: before_switch in the context that leaves, after_switch in the one that resumes (also as
  // the first act of a new fiber).
  static void before_switch(StackHooks& from, StackHooks& to);
  static void after_switch(StackHooks& resumed);

 private:
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  FiberStack stack_{};
  void* fake_stack_ = nullptr;
#endif
};

// One device thread (or the OS thread's own context) as the race checks see it.
class LaneHooks {
 public:
  // The device thread `to` runs from here on, on this OS thread.
  static void enter(LaneHooks& to);

  // A barrier or warp collective: arrive() before waiting, depart() after; the member that completes it gathers
  // every other member's arrival, then releases to each of them.
  void arrive();
  void depart();
  void gather(LaneHooks& member);
  void release_to(LaneHooks& member);

 private:
  friend class BlockHooks;
  friend class StandInWork;
  friend void announce_atomic(void* address);
  friend void announce_fence();
#if defined(CPU_DEVICE_RACE_CHECKS)
  void* fiber_ = nullptr;
  bool is_lane_ = false;
  // Addresses whose only use is to key ThreadSanitizer's synchronisation objects.
  char arrival_ = 0;
  char departure_ = 0;
  // Fences paired with atomics.
  static constexpr int kRecentAtomics = 8;
  bool fenced_ = false;
  int recent_count_ = 0;
  void* recent_atomics_[kRecentAtomics] = {};
#endif
};

// The announcements of one OS thread running blocks, and the fibers its device threads are to ThreadSanitizer.
class BlockHooks {
 public:
  BlockHooks() = default;
  BlockHooks(const BlockHooks&) = delete;
  BlockHooks& operator=(const BlockHooks&) = delete;
  ~BlockHooks();

  // The OS thread's own context.
  LaneHooks scheduler;

#if defined(CPU_DEVICE_RACE_CHECKS)
  struct FiberSet;
#endif
  // Around the blocks of one launch on this OS thread: they run on the fibers of the launch's stream (`order`, a
  // stream's id), after what `sync` holds, and release into it.
  void enter_order(std::uint64_t order, void* sync);
  void leave_order(void* sync);

  // Before a block's lanes run: gives the lane of slot `linear` its fiber and names it after the kernel, block and
  // thread; then block_starts(), which also gives this OS thread the thread-local storage (and so the __shared__
  // variables) of every loaded module. After every lane returned: block_ends().
  void prepare(LaneHooks& lane, unsigned linear, const char* kernel, uint3 block, uint3 thread);
  void block_starts();
  void block_ends();
  // In the lane, before and after it runs the kernel for a block.
  void lane_starts(LaneHooks& lane);
  void lane_ends(LaneHooks& lane);

  // The bytes of dynamic shared memory a block may use out of the capacity allocated: the rest is poisoned.
  static void limit_usable(void* memory, std::size_t usable, std::size_t capacity);
  // A fiber stack handed to a new fiber or unmapped: the first frames of a fiber never return, so their red zones
  // would stay poisoned for the next fiber, or for whatever is mapped there next.
  static void forget_stack(void* bottom, std::size_t size);

 private:
#if defined(CPU_DEVICE_RACE_CHECKS)
  // Slot i of every block of one stream on this OS thread uses fiber i of the stream's set: those blocks are
  // ordered anyway, and creating a fiber costs far more than running a small block. The sets of the streams used
  // last stay here; the others, and all of them when the OS thread ends, go to the next OS threads (whose blocks
  // then look ordered after that stream's, the price of a bounded number of fibers).
  std::vector<FiberSet*> sets_;  // the most recently used last
  FiberSet* set_ = nullptr;
  void* os_fiber_ = nullptr;
  char setup_ = 0;
  char start_ = 0;
  char end_ = 0;
#endif
};

// Called by the atomics and fences of device code in the race-check build (see cpu_device/device.h).
void announce_atomic(void* address);
void announce_fence();

#if defined(CPU_DEVICE_ADDRESS_CHECKS)
// The context that switched last on this OS thread: the resumed one learns its stack from AddressSanitizer.
extern thread_local StackHooks* switched_from;
#endif
#if defined(CPU_DEVICE_RACE_CHECKS)
// The device thread running on this OS thread, or nullptr while the scheduler runs.
extern thread_local LaneHooks* running_lane;
#endif

#if defined(CPU_DEVICE_RACE_CHECKS)
// The OS thread's own identity to the race checks (set before a block runs).
extern thread_local void* scheduler_fiber;
#endif

// The scheduler's own memory (its bookkeeping, fibers and their stacks, dynamic shared memory when it is allocated):
// the race checks neither record nor check its allocation and release, which happen in whichever stream's context
// runs at the time. Only device code's accesses count.
class Untracked {
 public:
  Untracked() {
#if defined(CPU_DEVICE_RACE_CHECKS)
    __tsan_ignore_thread_begin();
#endif
  }
  ~Untracked() {
#if defined(CPU_DEVICE_RACE_CHECKS)
    __tsan_ignore_thread_end();
#endif
  }
  Untracked(const Untracked&) = delete;
  Untracked& operator=(const Untracked&) = delete;
};

// The scheduler's own allocations made while a device thread runs (a fiber for a lane, the list of idle fibers)
// belong to no device thread: they are made as the OS thread, or ThreadSanitizer would take the next device thread
// reusing that memory for a race.
class StandInWork {
 public:
  StandInWork() {
#if defined(CPU_DEVICE_RACE_CHECKS)
    if (running_lane != nullptr) __tsan_switch_to_fiber(scheduler_fiber, __tsan_switch_to_fiber_no_sync);
    __tsan_ignore_thread_begin();
#endif
  }
  ~StandInWork() {
#if defined(CPU_DEVICE_RACE_CHECKS)
    __tsan_ignore_thread_end();
    if (running_lane != nullptr) __tsan_switch_to_fiber(running_lane->fiber_, __tsan_switch_to_fiber_no_sync);
#endif
  }
  StandInWork(const StandInWork&) = delete;
  StandInWork& operator=(const StandInWork&) = delete;
};

// ---- Inline hooks -------------------------------------------------------------------------------------------

inline void StackHooks::before_switch([[maybe_unused]] StackHooks& from, [[maybe_unused]] StackHooks& to) {
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  switched_from = &from;
  __sanitizer_start_switch_fiber(&from.fake_stack_, static_cast<char*>(to.stack_.sp) - to.stack_.size, to.stack_.size);
#endif
}

inline void StackHooks::after_switch([[maybe_unused]] StackHooks& resumed) {
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  const void* bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(resumed.fake_stack_, &bottom, &size);
  if (switched_from != nullptr && switched_from->stack_.sp == nullptr) {
    switched_from->stack_.sp = const_cast<char*>(static_cast<const char*>(bottom)) + size;
    switched_from->stack_.size = size;
  }
#endif
}

inline void LaneHooks::enter([[maybe_unused]] LaneHooks& to) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  running_lane = to.is_lane_ ? &to : nullptr;
  __tsan_switch_to_fiber(to.fiber_, __tsan_switch_to_fiber_no_sync);
#endif
}

inline void LaneHooks::arrive() {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_release(&arrival_);
#endif
}

inline void LaneHooks::depart() {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_acquire(&departure_);
#endif
}

inline void LaneHooks::gather([[maybe_unused]] LaneHooks& member) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_acquire(&member.arrival_);
#endif
}

inline void LaneHooks::release_to([[maybe_unused]] LaneHooks& member) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_release(&member.departure_);
#endif
}

inline void BlockHooks::block_ends() {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_acquire(&end_);
#endif
}

inline void BlockHooks::lane_starts([[maybe_unused]] LaneHooks& lane) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_acquire(&start_);
  lane.fenced_ = false;
  lane.recent_count_ = 0;
#endif
}

inline void BlockHooks::lane_ends([[maybe_unused]] LaneHooks& lane) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_release(&end_);
#endif
}

inline void BlockHooks::forget_stack([[maybe_unused]] void* bottom, [[maybe_unused]] std::size_t size) {
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  ASAN_UNPOISON_MEMORY_REGION(bottom, size);
#endif
}

inline void BlockHooks::limit_usable([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t usable,
                                     [[maybe_unused]] std::size_t capacity) {
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  ASAN_UNPOISON_MEMORY_REGION(memory, usable);
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(memory) + usable, capacity - usable);
#endif
}

}  // namespace cpu_device::detail::sanitizer
