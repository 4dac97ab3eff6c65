// The device allocation that holds an address: where it starts and how many bytes it has. The CUDA build asks the
// driver's range query through the runtime's entry point (nothing links the driver library), the CPU device its own
// table of allocations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cuda_platform.h"

#if !defined(VORTAN_CPU_DEVICE)
#include <cuda.h>
#endif

namespace vortan::platform {

struct AllocationRange {
  std::uintptr_t base;
  std::size_t size;
};

// False when no allocation the device knows holds `address` (or the driver offers no range query).
inline bool allocation_range(void const* address, AllocationRange& range) {
#if defined(VORTAN_CPU_DEVICE)
  return ::cpu_device::allocation_range(address, &range.base, &range.size);
#else
  using RangeQuery = CUresult (*)(CUdeviceptr*, std::size_t*, CUdeviceptr);
  static RangeQuery const query = [] {
    void* function = nullptr;
    cudaDriverEntryPointQueryResult found{};
    if (cudaGetDriverEntryPointByVersion("cuMemGetAddressRange", &function, 12000, cudaEnableDefault, &found) !=
            cudaSuccess ||
        found != cudaDriverEntryPointSuccess) {
      (void)cudaGetLastError();
      return RangeQuery{nullptr};
    }
    return reinterpret_cast<RangeQuery>(function);
  }();
  CUdeviceptr base = 0;
  std::size_t size = 0;
  if (query == nullptr || query(&base, &size, reinterpret_cast<CUdeviceptr>(address)) != CUDA_SUCCESS) return false;
  range = {static_cast<std::uintptr_t>(base), size};
  return true;
#endif
}

}  // namespace vortan::platform
