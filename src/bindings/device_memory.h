// The memory behind an input array, checked against the CUDA device the array names before a kernel reads it.
#pragma once

#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/allocation_range.h"
#include "platform/cuda_platform.h"
#include "platform/device_build.h"

namespace vortan_bindings {

// The CUDA runtime's view of the byte at `address`; memory it cannot place counts as unregistered.
inline cudaPointerAttributes attributes_of(void const* address) {
  cudaPointerAttributes attributes{};
  if (cudaPointerGetAttributes(&attributes, address) != cudaSuccess) {
    (void)cudaGetLastError();  // a query about foreign memory is no failure of the device
    attributes.type = cudaMemoryTypeUnregistered;
  }
  return attributes;
}

// Throws std::invalid_argument (Python's ValueError) unless the `bytes` at `address` lie in one allocation of
// device memory of `device` (or managed memory) as the runtime knows it. An array that only claims a device
// would otherwise be dereferenced: in the CPU-device build a GPU framework's array (a segmentation fault), in the
// CUDA build an array whose memory is elsewhere than it says; and one that runs from one allocation into the next
// reads whatever lies between them. Where the driver offers no range query, the first and the last byte are
// checked. An empty array reads nothing and passes.
inline void require_memory_of_device(void const* address, std::size_t bytes, int device, char const* name) {
  if (bytes == 0) return;
  auto const* first = static_cast<unsigned char const*>(address);
  auto const require_device_byte = [&](void const* probe) {
    cudaPointerAttributes const found = attributes_of(probe);
    if (found.type == cudaMemoryTypeManaged || (found.type == cudaMemoryTypeDevice && found.device == device)) return;
    std::string const claim = std::string(name) + " claims to be on CUDA device " + std::to_string(device);
    if (found.type == cudaMemoryTypeDevice) {
      throw std::invalid_argument(claim + ", but its memory is on CUDA device " + std::to_string(found.device) + ".");
    }
    throw std::invalid_argument(claim + ", but its memory is not device memory. " +
                                vortan::platform::kForeignMemoryAdvice);
  };
  require_device_byte(first);
  vortan::platform::AllocationRange range{};
  if (!vortan::platform::allocation_range(first, range)) {
    require_device_byte(first + (bytes - 1));
    return;
  }
  std::size_t const available = range.base + range.size - reinterpret_cast<std::uintptr_t>(first);
  if (bytes > available) {
    throw std::invalid_argument(std::string(name) + " holds " + std::to_string(bytes) +
                                " bytes, but the allocation of CUDA device " + std::to_string(device) +
                                " that holds its first byte ends after " + std::to_string(available) + " of them.");
  }
}

// The device whose memory holds an input array, checked as above. An array that names a CUDA device must be in
// that device's memory. A host array (a NumPy array, a CPU tensor) is refused with how to make it a device array;
// only in the CPU-device build, whose device memory is host memory, does a host array that lies in the memory of an
// emulated device (a result of this module, which exports itself as a host array) count as on that device.
template <typename Array>
int input_device(Array const& array, char const* name) {
  if (array.device_type() == nanobind::device::cuda::value) {
    require_memory_of_device(array.data(), array.nbytes(), array.device_id(), name);
    return array.device_id();
  }
  if (array.device_type() != nanobind::device::cpu::value) {
    throw std::invalid_argument(std::string(name) + " is on a device of DLPack type " +
                                std::to_string(array.device_type()) + ", not on a CUDA device.");
  }
  if (vortan::platform::kDeviceMemoryIsHostMemory && array.nbytes() > 0) {
    cudaPointerAttributes const found = attributes_of(array.data());
    if (found.type == cudaMemoryTypeDevice) {
      require_memory_of_device(array.data(), array.nbytes(), found.device, name);
      return found.device;
    }
  }
  throw std::invalid_argument(std::string(name) + " is host memory: " + vortan::platform::kHostMemoryAdvice);
}

}  // namespace vortan_bindings
