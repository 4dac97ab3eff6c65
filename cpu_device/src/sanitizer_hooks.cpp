// The out-of-line sanitizer hooks: the race checks' fibers, and fences paired with atomics.
#include "sanitizer_hooks.h"

#include <cpu_device/test_controls.h>

#include <cstdio>
#include <mutex>

#if defined(CPU_DEVICE_RACE_CHECKS)
#include <link.h>

// glibc's accessor of a module's thread-local block (the one compiled code calls).
extern "C" void* __tls_get_addr(void* index);
#endif

namespace cpu_device::detail::sanitizer {

#if defined(CPU_DEVICE_ADDRESS_CHECKS)
thread_local StackHooks* switched_from = nullptr;
#endif
#if defined(CPU_DEVICE_RACE_CHECKS)
thread_local LaneHooks* running_lane = nullptr;
thread_local void* scheduler_fiber = nullptr;
#endif

#if defined(CPU_DEVICE_RACE_CHECKS)
namespace {
// Fibers of OS threads that ended (a cooperative launch starts one per block), for the next ones: creating a fiber
// costs about as much as running a small block. Never destroyed: worker threads give theirs back at exit.
struct RetiredFibers {
  std::mutex mutex;
  std::vector<void*> fibers;
};
// Made when the library loads, before any thread: a function-local static's guard is read inline, where the race
// checks cannot see it (this file is not instrumented).
RetiredFibers* const retired = new RetiredFibers;
RetiredFibers& retired_fibers() { return *retired; }
}  // namespace
#endif

#if defined(CPU_DEVICE_RACE_CHECKS)
namespace {
// A module loaded at run time (a Python extension) gets its thread-local block on its first access from each OS
// thread, allocated there and then. Left to the first lane that touches a __shared__ variable, the allocation would
// be unordered with every other lane's accesses; the OS thread makes it before any lane runs.
thread_local unsigned long long modules_seen = 0;

int allocate_thread_local_block(dl_phdr_info* module, std::size_t, void*) {
  if (module->dlpi_tls_modid != 0) {
    struct {
      unsigned long module;
      unsigned long offset;
    } index{module->dlpi_tls_modid, 0};
    __tls_get_addr(&index);
  }
  return 0;
}

int count_loads(dl_phdr_info* module, std::size_t, void* loads) {
  *static_cast<unsigned long long*>(loads) = module->dlpi_adds;
  return 1;
}
}  // namespace
#endif

void BlockHooks::block_starts() {
#if defined(CPU_DEVICE_RACE_CHECKS)
  unsigned long long loads = 0;
  dl_iterate_phdr(count_loads, &loads);
  if (loads != modules_seen) {
    dl_iterate_phdr(allocate_thread_local_block, nullptr);
    modules_seen = loads;
  }
  __tsan_release(&start_);
#endif
}

BlockHooks::~BlockHooks() {
#if defined(CPU_DEVICE_RACE_CHECKS)
  RetiredFibers& retired = retired_fibers();
  std::lock_guard lock(retired.mutex);
  retired.fibers.insert(retired.fibers.end(), fibers_.begin(), fibers_.end());
#endif
}

void BlockHooks::prepare([[maybe_unused]] LaneHooks& lane, [[maybe_unused]] unsigned linear,
                         [[maybe_unused]] const char* kernel, [[maybe_unused]] uint3 block,
                         [[maybe_unused]] uint3 thread) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  scheduler.fiber_ = __tsan_get_current_fiber();
  scheduler_fiber = scheduler.fiber_;
  while (fibers_.size() <= linear) {
    RetiredFibers& retired = retired_fibers();
    std::lock_guard lock(retired.mutex);
    if (retired.fibers.empty()) {
      fibers_.push_back(__tsan_create_fiber(0));
    } else {
      fibers_.push_back(retired.fibers.back());
      retired.fibers.pop_back();
    }
  }
  lane.fiber_ = fibers_[linear];
  lane.is_lane_ = true;
  // A report names the fibers involved; ThreadSanitizer keeps 63 characters of a name.
  char name[64];
  std::snprintf(name, sizeof(name), "thread (%u,%u,%u) block (%u,%u,%u) %s", thread.x, thread.y, thread.z, block.x,
                block.y, block.z, kernel);
  __tsan_set_fiber_name(lane.fiber_, name);
#endif
}

// CUDA's atomics are relaxed: alone they order nothing. A fence before an atomic makes it a release of what the
// thread wrote before the fence (the writer's half of a publication), and a fence after atomics acquires what their
// writers released (the reader's half).
void announce_atomic([[maybe_unused]] void* address) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  LaneHooks* lane = running_lane;
  if (lane == nullptr) return;
  if (lane->fenced_) {
    __tsan_release(address);
    // The next publication needs its own fence.
    lane->fenced_ = false;
  }
  for (int i = 0; i < lane->recent_count_; ++i) {
    if (lane->recent_atomics_[i] == address) return;
  }
  if (lane->recent_count_ == LaneHooks::kRecentAtomics) {
    // Keep the most recent: the fence that acquires usually follows its atomic closely.
    for (int i = 1; i < LaneHooks::kRecentAtomics; ++i) lane->recent_atomics_[i - 1] = lane->recent_atomics_[i];
    --lane->recent_count_;
  }
  lane->recent_atomics_[lane->recent_count_++] = address;
#endif
}

void announce_fence() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#if defined(CPU_DEVICE_RACE_CHECKS)
  LaneHooks* lane = running_lane;
  if (lane == nullptr) return;
  for (int i = 0; i < lane->recent_count_; ++i) __tsan_acquire(lane->recent_atomics_[i]);
  lane->recent_count_ = 0;
  lane->fenced_ = true;
#endif
}

}  // namespace cpu_device::detail::sanitizer

namespace cpu_device {
Sanitizer active_sanitizer() {
#if defined(CPU_DEVICE_ADDRESS_CHECKS)
  return Sanitizer::Address;
#elif defined(CPU_DEVICE_RACE_CHECKS)
  return Sanitizer::Thread;
#else
  return Sanitizer::None;
#endif
}
}  // namespace cpu_device
