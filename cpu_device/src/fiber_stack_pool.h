// Fiber stacks of one OS thread, kept for reuse: a block of 1024 threads needs 1024 stacks at once, and the
// next block on the same thread needs them again. When the thread ends, its stacks go to a reserve that the
// process's next threads draw on: a cooperative launch starts a thread per block, and mapping, touching and
// unmapping their stacks anew each time cost more than most such launches' work.
#pragma once

#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <vector>

namespace cpu_device::detail {

class FiberStackPool {
 public:
  // Room for the kernels' local arrays; pages are committed only when touched.
  static constexpr std::size_t kStackSize = 256 * 1024;
  static constexpr std::size_t kColourStep = 256;

  FiberStackPool() = default;
  FiberStackPool(const FiberStackPool&) = delete;
  FiberStackPool& operator=(const FiberStackPool&) = delete;
  ~FiberStackPool();

  boost::context::stack_context take();
  void give_back(boost::context::stack_context& stack) noexcept;
  // Unmaps a stack for good: the race checks forget what was done on it.
  static void discard(const boost::context::stack_context& stack) noexcept;

  static FiberStackPool& of_this_thread();

 private:
  static bool take_from_reserve(boost::context::stack_context& stack);
  boost::context::stack_context map_new();

  std::vector<boost::context::stack_context> free_;
  std::size_t created_ = 0;
};

}  // namespace cpu_device::detail
