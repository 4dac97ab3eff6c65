// Device memory for tests: a device copy of host data that frees itself, and downloads. Every runtime call made
// here is checked: a failure fails the running test with the call, its error and the test line that asked.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <source_location>
#include <vector>

#include "platform/cuda_platform.h"

namespace device_memory {
inline void check(cudaError_t status, const char* call, const std::source_location& site) {
  if (status != cudaSuccess) {
    ADD_FAILURE_AT(site.file_name(), site.line())
        << call << " failed: " << cudaGetErrorName(status) << " (" << cudaGetErrorString(status) << ")";
  }
}
}  // namespace device_memory

// Waits for the device, then copies `count` elements to the host.
template <typename T>
std::vector<T> to_host(T const* device_data, std::size_t count,
                       std::source_location const& site = std::source_location::current()) {
  std::vector<T> values(count);
  device_memory::check(cudaDeviceSynchronize(), "cudaDeviceSynchronize", site);
  if (count > 0) {
    device_memory::check(cudaMemcpy(values.data(), device_data, sizeof(T) * count, cudaMemcpyDeviceToHost),
                         "cudaMemcpy to the host", site);
  }
  return values;
}

template <typename T>
class DeviceCopy {
 public:
  // `count` elements of fresh device memory (every byte 0xff on the CPU device).
  explicit DeviceCopy(std::size_t count, std::source_location const& site = std::source_location::current())
      : count_(count), site_(site) {
    device_memory::check(cudaMalloc(&data_, sizeof(T) * (count_ > 0 ? count_ : 1)), "cudaMalloc", site_);
  }
  explicit DeviceCopy(std::vector<T> const& values, std::source_location const& site = std::source_location::current())
      : DeviceCopy(values.size(), site) {
    if (count_ > 0 && data_ != nullptr) {
      device_memory::check(cudaMemcpy(data_, values.data(), sizeof(T) * count_, cudaMemcpyHostToDevice),
                           "cudaMemcpy to the device", site_);
    }
  }
  ~DeviceCopy() {
    if (data_ != nullptr) device_memory::check(cudaFree(data_), "cudaFree", site_);
  }
  DeviceCopy(DeviceCopy const&) = delete;
  DeviceCopy& operator=(DeviceCopy const&) = delete;

  T* get() const { return data_; }
  std::size_t size() const { return count_; }
  std::vector<T> download(std::source_location const& site = std::source_location::current()) const {
    return to_host(data_, count_, site);
  }

 private:
  T* data_ = nullptr;
  std::size_t count_;
  std::source_location site_;
};
