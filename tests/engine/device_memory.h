// Test helper: a device copy of host data that frees itself.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/cuda_platform.h"

template <typename T>
class DeviceCopy {
 public:
  explicit DeviceCopy(std::vector<T> const& values) : count_(values.size()) {
    // An empty vector still gets room for one element, so the size passed to cudaMalloc is never
    // zero.
    cudaMalloc(&data_, sizeof(T) * (count_ > 0 ? count_ : 1));
    if (count_ > 0) cudaMemcpy(data_, values.data(), sizeof(T) * count_, cudaMemcpyHostToDevice);
  }
  ~DeviceCopy() { cudaFree(data_); }
  // Copying is deleted because two objects holding the same pointer would both free it.
  DeviceCopy(DeviceCopy const&) = delete;
  DeviceCopy& operator=(DeviceCopy const&) = delete;
  T* get() const { return data_; }

 private:
  T* data_ = nullptr;
  std::size_t count_;
};

template <typename T>
std::vector<T> to_host(T const* device_data, std::size_t count) {
  std::vector<T> values(count);
  // Kernels launched earlier may still be writing device_data, so wait for them before reading.
  cudaDeviceSynchronize();
  if (count > 0) cudaMemcpy(values.data(), device_data, sizeof(T) * count, cudaMemcpyDeviceToHost);
  return values;
}
