// Device memory for tests: upload a host vector, run a kernel, download the result.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/cuda_platform.h"

namespace device_tests {

// Owns one device allocation for its lifetime: the vector constructor allocates through the count
// constructor and then copies the values in, download copies them back into a fresh host vector,
// and copying is deleted so that two destructors cannot free the same pointer.
template <typename T>
class DeviceBuffer {
 public:
  // Elements stay uninitialised until a copy or kernel writes them.
  explicit DeviceBuffer(std::size_t count) : count_(count) {
    EXPECT_EQ(cudaMalloc(&data_, count * sizeof(T)), cudaSuccess);
  }
  explicit DeviceBuffer(const std::vector<T>& values) : DeviceBuffer(values.size()) {
    EXPECT_EQ(cudaMemcpy(data_, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { cudaFree(data_); }

  T* get() const { return data_; }
  std::vector<T> download() const {
    std::vector<T> values(count_);
    EXPECT_EQ(cudaMemcpy(values.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return values;
  }

 private:
  T* data_ = nullptr;
  std::size_t count_;
};

}  // namespace device_tests
