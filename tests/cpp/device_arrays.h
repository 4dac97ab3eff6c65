// Plain device arrays for the test wrappers: the first failing CUDA call's status is kept, later calls skipped.
#pragma once

#include <vector>

#include "platform/cuda_platform.h"

namespace platform_tests {

class DeviceCalls {
 public:
  cudaError_t status() const { return status_; }
  bool ok() const { return status_ == cudaSuccess; }
  void check(cudaError_t status) {
    if (status_ == cudaSuccess) status_ = status;
  }

  template <class T>
  T* upload(const std::vector<T>& values) {
    T* device = allocate<T>(values.size());
    if (ok()) check(cudaMemcpy(device, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice));
    return device;
  }
  template <class T>
  T* allocate(std::size_t count) {
    void* device = nullptr;
    if (ok()) check(cudaMalloc(&device, count * sizeof(T)));
    if (ok()) allocations_.push_back(device);
    return static_cast<T*>(device);
  }
  template <class T>
  void download(const T* device, std::vector<T>& values) {
    if (ok()) check(cudaMemcpy(values.data(), device, values.size() * sizeof(T), cudaMemcpyDeviceToHost));
  }
  // Status of the launch just issued and of its execution.
  void check_launch() {
    check(cudaGetLastError());
    check(cudaDeviceSynchronize());
  }

  DeviceCalls() = default;
  DeviceCalls(const DeviceCalls&) = delete;
  DeviceCalls& operator=(const DeviceCalls&) = delete;
  ~DeviceCalls() {
    for (void* device : allocations_) cudaFree(device);
  }

 private:
  cudaError_t status_ = cudaSuccess;
  std::vector<void*> allocations_;
};

}  // namespace platform_tests
