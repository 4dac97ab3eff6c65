// Device memory helpers and the error line of failed CUDA runtime calls.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/cuda_platform.h"

namespace vortan_cuda {

// Writes "CUDA Runtime Error: file:line:status = description" to standard error when `status`
// is a failure; never raises. Returns whether the call succeeded.
bool check_status(cudaError_t status, char const* file, int line);

float* cuda_allocate(std::uint64_t bytes);
void cuda_free(void* address);
// Sets `count` floats to `value` on the legacy default stream and waits for it.
void thrust_fill_float(float* address, std::uint64_t count, float value);

}  // namespace vortan_cuda

#define VORTAN_CHECK(call) ::vortan_cuda::check_status((call), __FILE__, __LINE__)

// Frees a result array on its own device once the work that wrote it has passed: the release waits for `written`
// (recorded after the query) on the per-thread default stream of `device`, which the runtime owns. So it holds
// whatever device is current when the last reference goes, and after the caller destroyed the query's stream.
// Owns `written`; failures write the error line.
struct CudaDeleter {
  int device = 0;
  cudaEvent_t written = nullptr;
  void operator()(void* address) const;
};

// A device array handed out by a query: its address and the deleter bound to its device and completion event.
using DeviceArray = std::unique_ptr<float, CudaDeleter>;

// Marks the end of the work on `caller` that writes `array`: its release waits for it.
inline void mark_written(DeviceArray const& array, cudaStream_t caller) {
  if (cudaEvent_t const written = array.get_deleter().written) VORTAN_CHECK(cudaEventRecord(written, caller));
}

// Makes `device` current for the scope and restores the caller's device on every way out.
class DeviceScope {
 public:
  explicit DeviceScope(int device) {
    (void)cudaGetDevice(&saved_);
    (void)cudaSetDevice(device);
  }
  ~DeviceScope() { (void)cudaSetDevice(saved_); }
  DeviceScope(DeviceScope const&) = delete;
  DeviceScope& operator=(DeviceScope const&) = delete;

 private:
  int saved_ = 0;
};
