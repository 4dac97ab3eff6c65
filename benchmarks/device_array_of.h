// A benchmark's input copied to the device, freed with it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/cuda_platform.h"

// Allocates device memory for the vector and copies its elements there on construction; the
// destructor frees it. An empty vector still allocates one element, and copying is deleted so that
// one owner frees the pointer.
template <typename T>
struct DeviceArrayOf {
  T* data = nullptr;
  explicit DeviceArrayOf(std::vector<T> const& values) {
    cudaMalloc(&data, sizeof(T) * std::max<std::size_t>(values.size(), 1));
    cudaMemcpy(data, values.data(), sizeof(T) * values.size(), cudaMemcpyHostToDevice);
  }
  DeviceArrayOf(DeviceArrayOf const&) = delete;
  DeviceArrayOf& operator=(DeviceArrayOf const&) = delete;
  ~DeviceArrayOf() { cudaFree(data); }
};
