// The status of one step of an engine's build, raised at the boundary: a build whose step the runtime refused
// or failed would leave an engine that answers garbage.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/cuda_platform.h"

namespace vortan_cuda {

// Throws std::runtime_error naming the step and the runtime's reason unless `status` is cudaSuccess; the
// owners of the build's buffers release them as the exception leaves.
inline void require_step(cudaError_t status, char const* step) {
  if (status == cudaSuccess) return;
  (void)cudaGetLastError();  // reported here; the next launch check must not see it again
  throw std::runtime_error(std::string("The engine's build failed at ") + step + ": " + cudaGetErrorString(status));
}

}  // namespace vortan_cuda
