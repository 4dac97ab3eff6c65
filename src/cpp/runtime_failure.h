// Failures of the runtime raised at the boundary: a build step, query or solve that the runtime refused or failed
// has no result to hand out, and an engine whose build failed would answer garbage.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/cuda_platform.h"

namespace vortan_cuda {

// Throws std::runtime_error "<failure>: <the runtime's reason>"; the owners of the call's buffers release them as
// the exception leaves.
[[noreturn]] inline void raise_failure(cudaError_t status, std::string const& failure) {
  (void)cudaGetLastError();  // reported here; the next launch check must not see it again
  throw std::runtime_error(failure + ": " + cudaGetErrorString(status));
}

// Raises "<head><tail>: <the runtime's reason>" when `status` is a failure; the text is only made then.
inline void require(cudaError_t status, std::string_view head, std::string_view tail = {}) {
  if (status != cudaSuccess) raise_failure(status, std::string(head).append(tail));
}

// The head of the failures of an engine's build steps.
inline constexpr std::string_view kBuildFailedAt = "The engine's build failed at ";
// A walk or read-back must not read a hierarchy whose build failed.
inline constexpr std::string_view kBuildWaitFailed = "Waiting for the engine's build failed";

}  // namespace vortan_cuda
