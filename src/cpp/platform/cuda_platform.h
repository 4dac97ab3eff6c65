// The one place where the CUDA build and the CPU-device build differ for host and kernel code.
// Kernel sources include this header and are otherwise plain CUDA C++.
#pragma once

#if defined(VORTAN_CPU_DEVICE)
#include <cpu_device/device.h>
#include <cpu_device/half.h>
#include <cpu_device/launch.h>
#include <cpu_device/runtime.h>
#else
#include <cooperative_groups.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#endif

#include <cstddef>

// Unrolls the counted loop that follows completely. nvcc decides that on its own for the kernels; GCC must be
// told where a host loop around it is to run in vector registers (its own limits leave such a loop nest rolled).
#if !defined(__CUDACC__) && defined(__GNUC__) && !defined(__clang__)
#define VORTAN_UNROLL _Pragma("GCC unroll 16")
#else
#define VORTAN_UNROLL
#endif

// Precedes a __host__ __device__ template that host code instantiates with host-only callables: nvcc then does not
// check its callees for the device side, which such an instantiation never runs on.
#if defined(__CUDACC__) && !defined(VORTAN_CPU_DEVICE)
#define VORTAN_HOST_DEVICE_TEMPLATE _Pragma("nv_exec_check_disable")
#else
#define VORTAN_HOST_DEVICE_TEMPLATE
#endif

// Launches `kernel` with the given configuration on `stream` (the argument list may be empty).
#if defined(VORTAN_CPU_DEVICE)
#define VORTAN_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
  ::cpu_device::launch(#kernel, kernel, grid, block, shared_bytes, stream __VA_OPT__(, ) __VA_ARGS__)
// Cooperative launch: every block resident at once; returns the launch status.
#define VORTAN_LAUNCH_COOPERATIVE(kernel, grid, block, shared_bytes, stream, ...) \
  ::cpu_device::launch_cooperative(#kernel, kernel, grid, block, shared_bytes, stream __VA_OPT__(, ) __VA_ARGS__)
#else
#define VORTAN_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
  kernel<<<grid, block, shared_bytes, stream>>>(__VA_ARGS__)
#define VORTAN_LAUNCH_COOPERATIVE(kernel, grid, block, shared_bytes, stream, ...) \
  ::vortan::platform::launch_cooperative(kernel, grid, block, shared_bytes, stream __VA_OPT__(, ) __VA_ARGS__)
#endif

namespace vortan::platform {

// Reciprocal square root: the approximate instruction in device code; host code (the CPU device, and host
// compilers that have no rsqrtf) divides by the square root.
__host__ __device__ __forceinline__ float rsqrt(float x) {
#if defined(__CUDA_ARCH__)
  return rsqrtf(x);
#else
  return 1.0f / sqrtf(x);
#endif
}

// a * b rounded on its own. nvcc contracts a * b + c into one fused multiply-add, and so do host compilers
// that target FMA; a product that feeds a sum through this cannot be fused, so both builds round it alike.
// Device code has the instruction; host code hides the product from the optimiser.
__host__ __device__ __forceinline__ float mul_rn(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  float product = a * b;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  asm("" : "+x"(product));
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
  asm("" : "+w"(product));
#else
  product = *static_cast<float volatile*>(&product);
#endif
  return product;
#endif
}

// fmaxf: the larger value, the other operand when one is NaN. Host code spells it as a selection, which host
// compilers turn into vector instructions (they call the library's fmaxf otherwise).
__host__ __device__ __forceinline__ float max_or_other(float a, float b) {
#if defined(__CUDA_ARCH__)
  return fmaxf(a, b);
#else
  return (a != a || b > a) ? b : a;
#endif
}

// fmaxf of operands that are never NaN (lengths of finite vectors, say): host compilers make one vector
// instruction of this selection, where max_or_other's NaN rule costs them three more.
__host__ __device__ __forceinline__ float max_of_numbers(float a, float b) {
#if defined(__CUDA_ARCH__)
  return fmaxf(a, b);
#else
  return b > a ? b : a;
#endif
}

// fminf of operands that are never NaN, as max_of_numbers.
__host__ __device__ __forceinline__ float min_of_numbers(float a, float b) {
#if defined(__CUDA_ARCH__)
  return fminf(a, b);
#else
  return b < a ? b : a;
#endif
}

// fminf: the smaller value, the other operand when one is NaN; spelled for host compilers as max_or_other.
__host__ __device__ __forceinline__ float min_or_other(float a, float b) {
#if defined(__CUDA_ARCH__)
  return fminf(a, b);
#else
  return (a != a || b < a) ? b : a;
#endif
}

#if !defined(VORTAN_CPU_DEVICE)
template <typename... Params, typename... Args>
cudaError_t launch_cooperative(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                               cudaStream_t stream, Args... args) {
  void* arguments[] = {static_cast<void*>(&args)...};
  return cudaLaunchCooperativeKernel(reinterpret_cast<void const*>(kernel), grid, block, arguments, shared_bytes,
                                     stream);
}
#endif

#if defined(__CUDACC__) || defined(VORTAN_CPU_DEVICE)
// The block's dynamic shared memory, as sized by the launch.
template <typename T>
__device__ __forceinline__ T* dynamic_shared() {
#if defined(VORTAN_CPU_DEVICE)
  return static_cast<T*>(::cpu_device::dynamic_shared_memory());
#else
  extern __shared__ __align__(16) unsigned char vortan_dynamic_shared_memory[];
  return reinterpret_cast<T*>(vortan_dynamic_shared_memory);
#endif
}

// Barrier across every thread of a cooperative grid.
__device__ __forceinline__ void grid_barrier() {
#if defined(VORTAN_CPU_DEVICE)
  ::cpu_device::grid_sync();
#else
  cooperative_groups::this_grid().sync();
#endif
}
#endif  // device code

}  // namespace vortan::platform
