// Owner of one stream-ordered device allocation: obtained with cudaMallocAsync on a stream, released with
// cudaFreeAsync on the same stream when the owner is reset or destroyed, so that no path frees by hand and
// an exception anywhere leaves nothing behind. Sized in elements of its record type.
#pragma once

#include <cstdint>
#include <new>
#include <source_location>
#include <utility>

#include "platform/cuda_platform.h"
#include "utils.h"

// Device memory the engine cannot work without could not be obtained; the runtime error line has been
// written already. Python sees it as MemoryError.
class DeviceAllocationError : public std::bad_alloc {
 public:
  explicit DeviceAllocationError(char const* what) : what_(what) {}
  char const* what() const noexcept override { return what_; }

 private:
  char const* what_;
};

template <typename T>
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  // Allocates `count` records on `stream`; a failure writes the error line naming the caller's site and throws
  // DeviceAllocationError with `what`, before anything could write through the missing buffer.
  DeviceBuffer(std::uint64_t count, cudaStream_t stream, char const* what,
               std::source_location const site = std::source_location::current())
      : stream_(stream), count_(count) {
    void* address = nullptr;
    if (!::vortan_cuda::check_status(cudaMallocAsync(&address, sizeof(T) * count, stream), site.file_name(),
                                     static_cast<int>(site.line()))) {
      (void)cudaGetLastError();  // consumed: the next launch check must not report it again
      throw DeviceAllocationError(what);
    }
    data_ = static_cast<T*>(address);
  }
  ~DeviceBuffer() { reset(); }
  DeviceBuffer(DeviceBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), stream_(other.stream_), count_(std::exchange(other.count_, 0)) {}
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      stream_ = other.stream_;
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  DeviceBuffer(DeviceBuffer const&) = delete;
  DeviceBuffer& operator=(DeviceBuffer const&) = delete;

  // Enqueues the release on the allocation's stream; readers enqueued before stay valid.
  void reset() {
    if (data_ != nullptr) VORTAN_CHECK(cudaFreeAsync(data_, stream_));
    data_ = nullptr;
    count_ = 0;
  }

  // Hands the allocation to another owner (which must release it on the same stream).
  T* release() {
    count_ = 0;
    return std::exchange(data_, nullptr);
  }

  T* get() const { return data_; }
  std::uint64_t size() const { return count_; }

 private:
  T* data_ = nullptr;
  cudaStream_t stream_ = nullptr;
  std::uint64_t count_ = 0;
};
