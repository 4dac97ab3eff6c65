// Failures of the runtime raised at the boundary: a build step, query or solve that the runtime refused or failed
// has no result to hand out, and an engine whose build failed would answer garbage.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/cuda_platform.h"

namespace vortan_cuda {

// Throws std::runtime_error "<failure>: <the runtime's reason>"; the owners of the call's buffers release them as
// the exception leaves.
[[noreturn]] inline void raise_failure(cudaError_t status, std::string const& failure) {
  (void)cudaGetLastError();  // reported here; the next launch check must not see it again
  throw std::runtime_error(failure + ": " + cudaGetErrorString(status));
}

// One step of an engine's build.
inline void require_step(cudaError_t status, char const* step) {
  if (status != cudaSuccess) raise_failure(status, std::string("The engine's build failed at ") + step);
}

}  // namespace vortan_cuda
