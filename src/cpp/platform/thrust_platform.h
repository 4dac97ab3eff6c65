// Thrust bound to a stream: the CUDA backend under nvcc, Thrust's host backend on the CPU device
// (whose streams complete their work when it is enqueued, so the host backend sees finished data).
#pragma once

#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>

#include <type_traits>

#include "platform/cuda_platform.h"

#if defined(VORTAN_CPU_DEVICE)
#include <cpu_device/device_allocator.h>
#include <thrust/system/cpp/execution_policy.h>
#endif

namespace vortan::platform {

#if defined(VORTAN_CPU_DEVICE)
using ThrustPolicy = std::remove_cvref_t<decltype(thrust::cpp::par)>;
inline ThrustPolicy thrust_policy_on(cudaStream_t) { return thrust::cpp::par; }
// Thrust's default device policy (the legacy default stream).
inline ThrustPolicy default_thrust_policy() { return thrust::cpp::par; }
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
