// A step of the hierarchy's build on the CPU device's build path (platform/host_queries.h): host code once the engine
// stream's earlier work is done, or the step's kernels on the stream. A failure raises, naming the step.
#pragma once

#include "platform/host_queries.h"
#include "runtime_failure.h"
#include "vortan_cuda/scene_hierarchy.h"

template <typename T>
template <typename OnHost, typename Kernels>
void SceneHierarchy<T>::build_step(char const* step, OnHost const& on_host, Kernels const& kernels) {
  if (vortan::platform::native_host_build()) {
    vortan_cuda::require(cudaStreamSynchronize(stream), vortan_cuda::kBuildFailedAt,
                         step);  // the host reads what the stream wrote
    on_host();
  } else {
    vortan_cuda::require(kernels(), vortan_cuda::kBuildFailedAt, step);
  }
}
