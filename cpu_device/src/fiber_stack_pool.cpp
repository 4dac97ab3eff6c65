#include "fiber_stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "sanitizer_hooks.h"

namespace cpu_device::detail {
namespace {
std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void unmap(const FiberStack& stack) {
  sanitizer::BlockHooks::forget_stack(static_cast<char*>(stack.sp) - stack.size, stack.size);
  ::munmap(static_cast<char*>(stack.sp) - stack.size - page_size(), FiberStackPool::kStackSize + page_size());
}

// Stacks of ended threads. Bounded, so that a launch of unusually many blocks does not keep its stacks' touched
// pages for the life of the process.
struct Reserve {
  static constexpr std::size_t kMostStacks = 16384;
  std::mutex mutex;
  std::vector<FiberStack> stacks;
};
Reserve& reserve() {
  static Reserve* const instance = new Reserve;  // never destroyed: threads may end after static destruction
  return *instance;
}
}  // namespace

// Under the race checks a stack goes back to the system instead: what one thread's fibers did on it is not ordered
// with what the next thread's will do, and unmapping makes it new memory to the checker.
FiberStackPool::~FiberStackPool() {
  Reserve& kept = reserve();
  std::lock_guard lock(kept.mutex);
  for (auto& stack : free_) {
    if (!sanitizer::kRaceChecks && kept.stacks.size() < Reserve::kMostStacks) {
      try {
        kept.stacks.push_back(stack);
        continue;
      } catch (...) {
      }
    }
    unmap(stack);
  }
}

bool FiberStackPool::take_from_reserve(FiberStack& stack) {
  Reserve& kept = reserve();
  std::lock_guard lock(kept.mutex);
  if (kept.stacks.empty()) return false;
  stack = kept.stacks.back();
  kept.stacks.pop_back();
  return true;
}

FiberStack FiberStackPool::take() {
  FiberStack stack;
  if (!free_.empty()) {
    stack = free_.back();
    free_.pop_back();
  } else if (!take_from_reserve(stack)) {
    return map_new();
  }
  sanitizer::BlockHooks::forget_stack(static_cast<char*>(stack.sp) - stack.size, stack.size);
  return stack;
}

FiberStack FiberStackPool::map_new() {
  // One guard page below the stack turns an overflow into a fault instead of silent corruption.
  const std::size_t guard = page_size();
  void* memory = ::mmap(nullptr, kStackSize + guard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  ::mprotect(memory, guard, PROT_NONE);
  // Every stack's top would otherwise sit at the same offset within its page, so the frames a switch touches in
  // each lane would compete for the same few sets of the first-level cache. Successive stacks start their frames
  // at different offsets instead (the fiber library places its record on a 256-byte boundary).
  const std::size_t colour = kColourStep * (created_++ % (page_size() / kColourStep));
  FiberStack stack;
  stack.size = kStackSize - colour;
  stack.sp = static_cast<char*>(memory) + guard + stack.size;
  return stack;
}

void FiberStackPool::give_back(FiberStack& stack) noexcept {
  try {
    free_.push_back(stack);
  } catch (...) {
    unmap(stack);
  }
}

void FiberStackPool::discard(const FiberStack& stack) noexcept { unmap(stack); }

FiberStackPool& FiberStackPool::of_this_thread() {
  thread_local FiberStackPool pool;
  return pool;
}

}  // namespace cpu_device::detail
