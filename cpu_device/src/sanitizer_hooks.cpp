// The out-of-line sanitizer hooks: the race checks' fibers, and fences paired with atomics.
#include "sanitizer_hooks.h"

#include <cpu_device/test_controls.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "stream_order.h"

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
// The fibers one OS thread runs one stream's blocks on: the context that starts them, and one per thread slot.
struct BlockHooks::FiberSet {
  std::uint64_t order = 0;
  void* scheduler = nullptr;
  std::vector<void*> lanes;
};

namespace {
constexpr std::size_t kKeptSets = 4;

// Sets given back (by OS threads that ended, as a cooperative launch starts one per block, or that use other streams
// now), for the next ones: creating a fiber costs about as much as running a small block. Never destroyed.
struct SpareSets {
  std::mutex mutex;
  std::vector<BlockHooks::FiberSet*> sets;
};
// Made when the library loads, before any thread: a function-local static's guard is read inline, where the race
// checks cannot see it (this file is not instrumented).
SpareSets* const spare = new SpareSets;

// A set for stream `order`: its own if one is spare, else another's, else a new one.
BlockHooks::FiberSet* take_spare_set(std::uint64_t order) {
  {
    HiddenSync hidden;
    std::lock_guard lock(spare->mutex);
    if (!spare->sets.empty()) {
      auto it =
          std::find_if(spare->sets.begin(), spare->sets.end(), [order](auto* set) { return set->order == order; });
      if (it == spare->sets.end()) it = spare->sets.end() - 1;
      BlockHooks::FiberSet* set = *it;
      spare->sets.erase(it);
      set->order = order;
      return set;
    }
  }
  return new BlockHooks::FiberSet{order, __tsan_create_fiber(0), {}};
}

void give_back(BlockHooks::FiberSet* set) {
  HiddenSync hidden;
  std::lock_guard lock(spare->mutex);
  spare->sets.push_back(set);
}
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

void BlockHooks::enter_order([[maybe_unused]] std::uint64_t order, [[maybe_unused]] void* sync) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  // As the OS thread itself, which every stream's blocks on it follow.
  unsigned long long loads = 0;
  dl_iterate_phdr(count_loads, &loads);
  if (loads != modules_seen) {
    dl_iterate_phdr(allocate_thread_local_block, nullptr);
    modules_seen = loads;
  }
  __tsan_release(&setup_);
  auto it = std::find_if(sets_.begin(), sets_.end(), [order](FiberSet* set) { return set->order == order; });
  if (it != sets_.end()) {
    set_ = *it;
    sets_.erase(it);
  } else {
    set_ = take_spare_set(order);
    if (sets_.size() == kKeptSets) {
      give_back(sets_.front());
      sets_.erase(sets_.begin());
    }
  }
  sets_.push_back(set_);
  os_fiber_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(set_->scheduler, __tsan_switch_to_fiber_no_sync);
  __tsan_acquire(&setup_);
  __tsan_acquire(sync);
  scheduler.fiber_ = set_->scheduler;
  scheduler_fiber = set_->scheduler;
#endif
}

void BlockHooks::leave_order([[maybe_unused]] void* sync) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_release(sync);
  __tsan_switch_to_fiber(os_fiber_, __tsan_switch_to_fiber_no_sync);
  scheduler_fiber = os_fiber_;
#endif
}

void BlockHooks::block_starts() {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_release(&start_);
#endif
}

BlockHooks::~BlockHooks() {
#if defined(CPU_DEVICE_RACE_CHECKS)
  for (FiberSet* set : sets_) give_back(set);
#endif
}

void BlockHooks::prepare([[maybe_unused]] LaneHooks& lane, [[maybe_unused]] unsigned linear,
                         [[maybe_unused]] const char* kernel, [[maybe_unused]] uint3 block,
                         [[maybe_unused]] uint3 thread) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  std::vector<void*>& fibers = set_->lanes;
  while (fibers.size() <= linear) fibers.push_back(__tsan_create_fiber(0));
  lane.fiber_ = fibers[linear];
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
