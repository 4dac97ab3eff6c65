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
  ::munmap(static_cast<char*>(stack.sp) - stack.size - page_size(), stack.size + page_size());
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
  boost::context::stack_context stack;
  stack.size = kStackSize;
  stack.sp = static_cast<char*>(memory) + guard + kStackSize;
  return stack;
}

void FiberStackPool::give_back(boost::context::stack_context& stack) noexcept {
  try {
    free_.push_back(stack);
  } catch (...) {
    unmap(stack);
  }
}

FiberStackPool& FiberStackPool::of_this_thread() {
  thread_local FiberStackPool pool;
  return pool;
}

}  // namespace cpu_device::detail
