// The stream a caller hands to a query, checked before the engine enqueues anything on it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "utils.h"

namespace vortan_bindings {

// Throws std::invalid_argument (Python's ValueError) unless `handle` is a stream that work of `device` may run
// on: a default stream (0, legacy, per-thread) or a live stream created on `device`. Unchecked, a stale or foreign
// handle would surface only later, as a failed result allocation that reads like memory exhaustion.
inline void require_stream_of_device(std::uint64_t handle, int device) {
  int stream_device = -1;
  cudaError_t status = cudaSuccess;
  {
    DeviceScope scope(device);  // a default stream stands for the current device's
    status = cudaStreamGetDevice(reinterpret_cast<cudaStream_t>(handle), &stream_device);
  }
  if (status == cudaErrorInvalidResourceHandle || status == cudaErrorInvalidValue) {
    (void)cudaGetLastError();  // the exception reports it; the next call's status test must not see it again
    throw std::invalid_argument("stream " + std::to_string(handle) +
                                " is not a CUDA stream: " + cudaGetErrorString(status));
  }
  // Any other failure is the device's, not the handle's: the query reports it as it runs.
  if (status == cudaSuccess && stream_device != device) {
    throw std::invalid_argument("stream " + std::to_string(handle) + " belongs to CUDA device " +
                                std::to_string(stream_device) + ", not to the engine's device " +
                                std::to_string(device) + ".");
  }
}

}  // namespace vortan_bindings
