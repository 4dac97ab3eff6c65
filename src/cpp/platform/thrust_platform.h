// Thrust bound to a stream: the CUDA backend under nvcc, Thrust's host backend on the CPU device. There each
// algorithm runs as work of the policy's stream (cpu_device::run_as_stream_work), after the stream's earlier work and
// ordered as the GPU would order it.
#pragma once

#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/cuda_platform.h"

#if defined(VORTAN_CPU_DEVICE)
#include <cpu_device/device_allocator.h>
#include <thrust/copy.h>
#include <thrust/count.h>
#include <thrust/fill.h>
#include <thrust/find.h>
#include <thrust/inner_product.h>
#include <thrust/reduce.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/system/cpp/execution_policy.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>
#endif

namespace vortan::platform {

#if defined(VORTAN_CPU_DEVICE)
struct ThrustPolicy : thrust::system::cpp::execution_policy<ThrustPolicy> {
  cudaStream_t stream = nullptr;
};
inline ThrustPolicy thrust_policy_on(cudaStream_t stream) {
  ThrustPolicy policy;
  policy.stream = stream;
  return policy;
}
// Thrust's default device policy (the legacy default stream).
inline ThrustPolicy default_thrust_policy() { return thrust_policy_on(cudaStreamLegacy); }

// Thrust finds these by the policy's type: each algorithm the project uses, run on the host as the stream's work,
// after which the host thread waits for the stream (as Thrust's CUDA backend does). An algorithm missing here still
// runs, unordered to the race checks, which then report it.
#define VORTAN_STREAM_ORDERED(algorithm)                                                          \
  template <typename... Args>                                                                     \
  decltype(auto) algorithm(ThrustPolicy& policy, Args&&... args) {                                \
    using Result = decltype(thrust::algorithm(thrust::cpp::par, std::forward<Args>(args)...));    \
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};             \
    auto work = [&] {                                                                             \
      if constexpr (std::is_void_v<Result>) {                                                     \
        thrust::algorithm(thrust::cpp::par, std::forward<Args>(args)...);                         \
      } else {                                                                                    \
        result.emplace(thrust::algorithm(thrust::cpp::par, std::forward<Args>(args)...));         \
      }                                                                                           \
    };                                                                                            \
    ::cpu_device::run_as_stream_work(                                                             \
        policy.stream, [](void* pending) { (*static_cast<decltype(work)*>(pending))(); }, &work); \
    (void)cudaStreamSynchronize(policy.stream);                                                   \
    if constexpr (!std::is_void_v<Result>) return Result(std::move(*result));                     \
  }
VORTAN_STREAM_ORDERED(copy_n)
VORTAN_STREAM_ORDERED(count_if)
VORTAN_STREAM_ORDERED(fill_n)
VORTAN_STREAM_ORDERED(find_if)
VORTAN_STREAM_ORDERED(inner_product)
VORTAN_STREAM_ORDERED(reduce)
VORTAN_STREAM_ORDERED(sequence)
VORTAN_STREAM_ORDERED(stable_sort_by_key)
VORTAN_STREAM_ORDERED(transform)
VORTAN_STREAM_ORDERED(transform_reduce)
#undef VORTAN_STREAM_ORDERED
// A Thrust vector whose storage comes from the device allocator (cudaMalloc / cudaFree).
template <typename T>
using DeviceVector = thrust::device_vector<T, ::cpu_device::DeviceAllocator<T>>;
#else
using ThrustPolicy = decltype(thrust::cuda::par.on(cudaStream_t{}));
inline ThrustPolicy thrust_policy_on(cudaStream_t stream) { return thrust::cuda::par.on(stream); }
inline auto default_thrust_policy() { return thrust::device; }
template <typename T>
using DeviceVector = thrust::device_vector<T>;
#endif

}  // namespace vortan::platform
