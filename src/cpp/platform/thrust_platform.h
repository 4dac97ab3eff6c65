// Thrust bound to a stream: the CUDA backend under nvcc, Thrust's host backends on the CPU device. There each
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
#include <thrust/for_each.h>
#include <thrust/inner_product.h>
#include <thrust/reduce.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/system/cpp/execution_policy.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

#include "platform/thrust_host_system.h"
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

// Thrust finds these by the policy's type: each algorithm the project uses, run on the host as the stream's work
// (on the system thrust_host_system.h chooses; `splittable`: its result is the same for every split of its range),
// after which the host thread waits for the stream (as Thrust's CUDA backend does). An algorithm missing here still
// runs, unordered to the race checks, which then report it.
#define VORTAN_STREAM_ORDERED(algorithm, splittable)                                              \
  template <typename... Args>                                                                     \
  decltype(auto) algorithm(ThrustPolicy& policy, Args&&... args) {                                \
    auto const run = [&](auto const& system) -> decltype(auto) {                                  \
      return thrust::algorithm(system, std::forward<Args>(args)...);                              \
    };                                                                                            \
    using Result = decltype(run(thrust::cpp::par));                                               \
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};             \
    auto work = [&] {                                                                             \
      if constexpr (std::is_void_v<Result>) {                                                     \
        on_host_system<splittable>(range_length(args...), run);                                   \
      } else {                                                                                    \
        result.emplace(on_host_system<splittable>(range_length(args...), run));                   \
      }                                                                                           \
    };                                                                                            \
    ::cpu_device::run_as_stream_work(                                                             \
        policy.stream, [](void* pending) { (*static_cast<decltype(work)*>(pending))(); }, &work); \
    (void)cudaStreamSynchronize(policy.stream);                                                   \
    if constexpr (!std::is_void_v<Result>) return Result(std::move(*result));                     \
  }
VORTAN_STREAM_ORDERED(copy_n, true)
VORTAN_STREAM_ORDERED(count_if, true)
VORTAN_STREAM_ORDERED(fill_n, true)
VORTAN_STREAM_ORDERED(find_if, true)
VORTAN_STREAM_ORDERED(for_each, true)
VORTAN_STREAM_ORDERED(inner_product, false)
VORTAN_STREAM_ORDERED(reduce, true)  // by minimum and maximum only, in this project
VORTAN_STREAM_ORDERED(sequence, true)
VORTAN_STREAM_ORDERED(sort, true)
VORTAN_STREAM_ORDERED(stable_sort_by_key, true)
VORTAN_STREAM_ORDERED(transform, true)
VORTAN_STREAM_ORDERED(transform_reduce, false)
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
