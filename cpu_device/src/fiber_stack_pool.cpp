#include "fiber_stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "sanitizer_hooks.h"

namespace cpu_device::detail {
namespace {
std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void unmap(const boost::context::stack_context& stack) {
  sanitizer::BlockHooks::forget_stack(static_cast<char*>(stack.sp) - stack.size, stack.size);
  ::munmap(static_cast<char*>(stack.sp) - stack.size - page_size(), FiberStackPool::kStackSize + page_size());
}
}  // namespace

FiberStackPool::~FiberStackPool() {
  for (auto& stack : free_) unmap(stack);
}

boost::context::stack_context FiberStackPool::take() {
  if (!free_.empty()) {
    auto stack = free_.back();
    free_.pop_back();
    sanitizer::BlockHooks::forget_stack(static_cast<char*>(stack.sp) - stack.size, stack.size);
    return stack;
  }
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
  boost::context::stack_context stack;
  stack.size = kStackSize - colour;
  stack.sp = static_cast<char*>(memory) + guard + stack.size;
  return stack;
}

void FiberStackPool::give_back(boost::context::stack_context& stack) noexcept {
  try {
    free_.push_back(stack);
  } catch (...) {
    unmap(stack);
  }
}

void FiberStackPool::discard(const boost::context::stack_context& stack) noexcept { unmap(stack); }

FiberStackPool& FiberStackPool::of_this_thread() {
  thread_local FiberStackPool pool;
  return pool;
}

}  // namespace cpu_device::detail
