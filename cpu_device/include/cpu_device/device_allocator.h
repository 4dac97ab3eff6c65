// A standard allocator over cudaMalloc / cudaFree, for Thrust vectors that live in device memory.
#pragma once

#include <cpu_device/runtime.h>

#include <cstddef>
#include <new>

namespace cpu_device {

// Gives standard containers device memory: allocate turns any cudaMalloc failure into
// std::bad_alloc, and deallocate hands the pointer to cudaFree. It holds no state, so all
// instances compare equal and memory from one can be freed through another, even one rebound to a
// different element type.
template <typename T>
class DeviceAllocator {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  template <typename U>
  struct rebind {
    using other = DeviceAllocator<U>;
  };

  DeviceAllocator() = default;
  template <typename U>
  DeviceAllocator(const DeviceAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    void* memory = nullptr;
    if (cudaMalloc(&memory, count * sizeof(T)) != cudaSuccess) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t) noexcept { cudaFree(memory); }

  template <typename U>
  bool operator==(const DeviceAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace cpu_device
