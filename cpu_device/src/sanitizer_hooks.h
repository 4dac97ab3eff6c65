// What the CPU device tells the sanitizers, in one place. Every hook is empty in an ordinary build.
//
// AddressSanitizer follows which stack runs: every switch between the scheduler and a device thread is announced,
// or an exception unwinding a fiber would look like a corrupted stack.
//
// The race checks (ThreadSanitizer) see every device thread as a fiber of its own, and a fiber switch orders
// nothing. What orders two device threads is announced as a GPU gives it:
//  - a block barrier or warp collective: each arriving thread releases; the thread that completes it acquires every
//    member's arrival and releases to each member, which acquires as it departs;
//  - fences paired with atomics: an atomic after a fence releases, a fence after atomics acquires what they read
//    (sanitizer_hooks.cpp);
//  - a block's threads start after everything their OS thread did before (the launch's arguments, the blocks it ran
//    earlier, which used the same shared memory) and that OS thread continues after all of them.
#pragma once

#include <cpu_device/runtime.h>

#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(CPU_DEVICE_ADDRESS_CHECKS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(CPU_DEVICE_RACE_CHECKS)
#include <sanitizer/tsan_interface.h>
#endif

namespace cpu_device::detail::sanitizer {

class BlockHooks;

// One device thread's announcements: the switches to and from its fiber, and its part in barriers and collectives.
class LaneHooks {
 public:
  // The lane's fiber stack, filled in when the stack is allocated.
  boost::context::stack_context stack{};

  // On the scheduler's stack, around resuming the lane.
  void before_entering();
  void after_leaving();
  // On the lane's stack: its first act, around each wait, and its last act.
  void started(BlockHooks& block);
  void before_suspending();
  void after_resuming();
  void before_returning();

  // A barrier or warp collective: arrive() before waiting, depart() after; the member that completes it gathers
  // every other member's arrival, then releases to each of them.
  void arrive();
  void depart();
  void gather(LaneHooks& member);
  void release_to(LaneHooks& member);

 private:
  friend class BlockHooks;
  friend void announce_atomic(void* address);
  friend void announce_fence();
  BlockHooks* block_ = nullptr;
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  void* lane_fake_stack_ = nullptr;
  void* scheduler_fake_stack_ = nullptr;
  const void* scheduler_bottom_ = nullptr;
  std::size_t scheduler_size_ = 0;
#endif
#if defined(CPU_DEVICE_RACE_CHECKS)
  void* fiber_ = nullptr;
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

// The announcements of one scheduler (one OS thread running blocks), and the fibers its lanes use.
class BlockHooks {
 public:
  BlockHooks() = default;
  BlockHooks(const BlockHooks&) = delete;
  BlockHooks& operator=(const BlockHooks&) = delete;
  ~BlockHooks();

  // Before any lane of a block runs: gives lane `linear` its fiber and names it after the kernel, block and thread.
  void prepare(LaneHooks& lane, unsigned linear, const char* kernel, uint3 block, uint3 thread);
  // After preparing every lane, and after every lane returned.
  void block_starts();
  void block_ends();

  // The bytes of dynamic shared memory a block may use out of the capacity allocated: the rest is poisoned.
  static void limit_usable(void* memory, std::size_t usable, std::size_t capacity);

 private:
  friend class LaneHooks;
#if defined(CPU_DEVICE_RACE_CHECKS)
  void* scheduler_fiber_ = nullptr;
  // Lane i of every block on this OS thread uses fiber i: the blocks of one OS thread are ordered anyway, and
  // creating a fiber costs far more than running a small block.
  std::vector<void*> fibers_;
  char start_ = 0;
  char end_ = 0;
#endif
};

// Called by the atomics and fences of device code in the race-check build (see cpu_device/device.h).
void announce_atomic(void* address);
void announce_fence();

#if defined(CPU_DEVICE_RACE_CHECKS)
// The lane whose fiber runs on this OS thread, or nullptr while the scheduler runs.
extern thread_local LaneHooks* running_lane;
#endif

// ---- Inline hooks -------------------------------------------------------------------------------------------

inline void LaneHooks::before_entering() {
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  __sanitizer_start_switch_fiber(&scheduler_fake_stack_, static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
#if defined(CPU_DEVICE_RACE_CHECKS)
  running_lane = this;
  __tsan_switch_to_fiber(fiber_, __tsan_switch_to_fiber_no_sync);
#endif
}

inline void LaneHooks::after_leaving() {
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  __sanitizer_finish_switch_fiber(scheduler_fake_stack_, nullptr, nullptr);
#endif
#if defined(CPU_DEVICE_RACE_CHECKS)
  running_lane = nullptr;
#endif
}

inline void LaneHooks::started([[maybe_unused]] BlockHooks& block) {
  block_ = &block;
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  __sanitizer_finish_switch_fiber(nullptr, &scheduler_bottom_, &scheduler_size_);
#endif
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_acquire(&block.start_);
#endif
}

inline void LaneHooks::before_suspending() {
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  __sanitizer_start_switch_fiber(&lane_fake_stack_, scheduler_bottom_, scheduler_size_);
#endif
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_switch_to_fiber(block_->scheduler_fiber_, __tsan_switch_to_fiber_no_sync);
#endif
}

inline void LaneHooks::after_resuming() {
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  __sanitizer_finish_switch_fiber(lane_fake_stack_, &scheduler_bottom_, &scheduler_size_);
#endif
}

inline void LaneHooks::before_returning() {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_release(&block_->end_);
  __tsan_switch_to_fiber(block_->scheduler_fiber_, __tsan_switch_to_fiber_no_sync);
#endif
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  // The fiber ends: its fake stack goes with it.
  __sanitizer_start_switch_fiber(nullptr, scheduler_bottom_, scheduler_size_);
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

inline void BlockHooks::block_starts() {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_release(&start_);
#endif
}

inline void BlockHooks::block_ends() {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_acquire(&end_);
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
