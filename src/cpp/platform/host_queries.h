// Whether an engine answers its queries through the native host walk instead of its kernels, and builds its
// hierarchy with host code: the CPU device's switches (cpu_device/query_path.h); never in the CUDA build, whose
// data lives on the GPU.
#pragma once

#if defined(VORTAN_CPU_DEVICE)
#include <cpu_device/query_path.h>
#endif

namespace vortan::platform {

#if defined(VORTAN_CPU_DEVICE)
// Whether the native host walks exist in this build; where they do, whether they answer now.
inline constexpr bool kNativeHostWalks = true;
inline bool native_host_queries() { return ::cpu_device::query_path() == ::cpu_device::QueryPath::Native; }
// Whether the builds and refits make the hierarchy's records with host code (host/native_build.h).
inline bool native_host_build() { return ::cpu_device::build_path() == ::cpu_device::BuildPath::Native; }
// Whether the host walk opens leaf clusters through their parts (host/leaf_parts.h).
inline bool host_leaf_parts() { return ::cpu_device::host_leaf_parts(); }
// OS threads of the host walk; 0 means one per core.
inline int host_query_threads() { return ::cpu_device::host_query_threads(); }
#else
inline constexpr bool kNativeHostWalks = false;
constexpr bool native_host_queries() { return false; }
constexpr bool native_host_build() { return false; }
constexpr bool host_leaf_parts() { return false; }
constexpr int host_query_threads() { return 0; }
#endif

}  // namespace vortan::platform
