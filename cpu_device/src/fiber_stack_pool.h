// Fiber stacks of one OS thread, kept for reuse: a block of 1024 threads needs 1024 stacks at once, and the
// next block on the same thread needs them again.
#pragma once

#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <vector>

namespace cpu_device::detail {

class FiberStackPool {
 public:
  // Room for the kernels' local arrays; pages are committed only when touched.
  static constexpr std::size_t kStackSize = 256 * 1024;

  FiberStackPool() = default;
  FiberStackPool(const FiberStackPool&) = delete;
  FiberStackPool& operator=(const FiberStackPool&) = delete;
  ~FiberStackPool();

  boost::context::stack_context take();
  void give_back(boost::context::stack_context& stack) noexcept;

  static FiberStackPool& of_this_thread();

 private:
  std::vector<boost::context::stack_context> free_;
};

// The stack allocator boost::context::fiber asks for, drawing on a pool; `taken` learns the stack (the
// sanitizers need its bounds).
struct PooledStack {
  FiberStackPool* pool;
  boost::context::stack_context* taken = nullptr;
  boost::context::stack_context allocate() {
    boost::context::stack_context stack = pool->take();
    if (taken != nullptr) *taken = stack;
    return stack;
  }
  void deallocate(boost::context::stack_context& stack) noexcept { pool->give_back(stack); }
};

}  // namespace cpu_device::detail
