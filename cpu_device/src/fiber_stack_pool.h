// Fiber stacks of one OS thread, kept for reuse: a block of 1024 threads needs 1024 stacks at once, and the
// next block on the same thread needs them again. When the thread ends, its stacks go to a reserve that the
// process's next threads draw on: a cooperative launch starts a thread per block, and mapping, touching and
// unmapping their stacks anew each time cost more than most such launches' work.
#pragma once

#include <cstddef>
#include <vector>

#include "fiber_stack.h"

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

  FiberStack take();
  void give_back(FiberStack& stack) noexcept;
  // Unmaps a stack for good: the race checks forget what was done on it.
  static void discard(const FiberStack& stack) noexcept;

  static FiberStackPool& of_this_thread();

 private:
  static bool take_from_reserve(FiberStack& stack);
  FiberStack map_new();

  std::vector<FiberStack> free_;
  std::size_t created_ = 0;
};

}  // namespace cpu_device::detail
