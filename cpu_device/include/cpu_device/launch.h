// Kernel launches on the CPU device. A launch runs every block before it returns: ordinary launches hand blocks
// to a pool of worker threads, cooperative launches give every block its own OS thread so that all are resident.
#pragma once

#include <cpu_device/runtime.h>

#include <cstddef>
#include <source_location>
#include <tuple>
#include <type_traits>
#include <utility>

namespace cpu_device {

// A kernel with its bound arguments, callable by every device thread. The launch owns `bound` and ends with
// `destroy`.
struct KernelBody {
  void (*invoke)(const void* bound);
  const void* bound;
  void (*destroy)(const void* bound);
};

namespace detail {

cudaError_t launch_kernel(const char* name, KernelBody body, dim3 grid, dim3 block, std::size_t dynamic_shared_bytes,
                          cudaStream_t stream, bool cooperative);

template <typename... Params>
struct BoundKernel {
  void (*kernel)(Params...);
  std::tuple<std::decay_t<Params>...> arguments;

  // Each device thread receives its own copies of the arguments, as kernel parameters do.
  static void invoke(const void* bound) {
    const auto& self = *static_cast<const BoundKernel*>(bound);
    std::apply([&self](const auto&... arguments) { self.kernel(arguments...); }, self.arguments);
  }
  static void destroy(const void* bound) { delete static_cast<const BoundKernel*>(bound); }
};

template <typename... Params, typename... Args>
cudaError_t launch_bound(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block,
                         std::size_t dynamic_shared_bytes, cudaStream_t stream, bool cooperative, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "a kernel launch needs one argument per kernel parameter");
  // On the heap: the host thread's stack is no place for what device threads read after the launch returned.
  auto* bound = new BoundKernel<Params...>{kernel, std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...)};
  return launch_kernel(name, KernelBody{&BoundKernel<Params...>::invoke, bound, &BoundKernel<Params...>::destroy}, grid,
                       block, dynamic_shared_bytes, stream, cooperative);
}

}  // namespace detail

// Like `kernel<<<grid, block, dynamic_shared_bytes, stream>>>(args...)`: failures set the last error.
template <typename... Params, typename... Args>
void launch(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_shared_bytes,
            cudaStream_t stream, Args&&... args) {
  detail::launch_bound(name, kernel, grid, block, dynamic_shared_bytes, stream, false, std::forward<Args>(args)...);
}

// Every block resident at once, so that grid_sync() works. Fails with cudaErrorCooperativeLaunchTooLarge when
// the grid exceeds occupancy x multiprocessors, cudaErrorNotSupported when the device has cooperative launch off.
template <typename... Params, typename... Args>
cudaError_t launch_cooperative(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block,
                               std::size_t dynamic_shared_bytes, cudaStream_t stream, Args&&... args) {
  return detail::launch_bound(name, kernel, grid, block, dynamic_shared_bytes, stream, true,
                              std::forward<Args>(args)...);
}

// The running block's dynamic shared memory: 16-byte aligned, as many bytes as the launch asked for.
void* dynamic_shared_memory();

// Barrier across every thread of a cooperative grid; a misuse report in an ordinary launch.
void grid_sync(const std::source_location& site = std::source_location::current());

}  // namespace cpu_device

template <typename... Params>
cudaError_t cudaLaunchCooperativeKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                                        std::size_t dynamic_shared_bytes = 0, cudaStream_t stream = nullptr) {
  if (kernel == nullptr || (sizeof...(Params) > 0 && args == nullptr)) {
    return cpu_device::detail::launch_kernel("cudaLaunchCooperativeKernel",
                                             cpu_device::KernelBody{nullptr, nullptr, nullptr}, grid, block,
                                             dynamic_shared_bytes, stream, true);
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return cpu_device::launch_cooperative("cudaLaunchCooperativeKernel", kernel, grid, block, dynamic_shared_bytes,
                                          stream, *static_cast<std::decay_t<Params>*>(args[I])...);
  }
  (std::index_sequence_for<Params...>{});
}
