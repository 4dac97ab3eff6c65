// A fiber's stack, as the pool maps it and a lane context runs on it.
#pragma once

#include <cstddef>

namespace cpu_device::detail {

// The `size` usable bytes below `sp`, the top (stacks grow down); a guard page lies below them.
struct FiberStack {
  void* sp = nullptr;
  std::size_t size = 0;
};

}  // namespace cpu_device::detail
