// The two emulated devices: selection, description, synchronisation, reset and occupancy.
#include <cpu_device/test_controls.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime_state.h"

namespace cpu_device::detail {
namespace {
// Shared by all host threads, whereas the selection below is per thread. The sticky error and the
// cooperative launch flag are read and written atomically.
DeviceState devices[kDeviceCount];
// Every host thread starts on device 0, and selecting a device in one thread leaves the others
// where they were.
thread_local int current = 0;
}  // namespace

// Does no range check: an index from a caller must pass valid_device first. The selected device
// needs no check, since cudaSetDevice stores only valid ones.
DeviceState& device_state(int device) { return devices[device]; }
bool valid_device(int device) { return device >= 0 && device < kDeviceCount; }
int current_device() { return current; }

// Going through record makes a sticky error the calling thread's last error too; when there is
// none, the last error stays as it was.
cudaError_t sticky_error_of_current_device() { return record(devices[current].sticky_error.load()); }

// The first error wins: the exchange succeeds only while the state still holds cudaSuccess, so
// later or concurrent failures leave the original cause in place.
void make_sticky(int device, cudaError_t error) {
  cudaError_t expected = cudaSuccess;
  devices[device].sticky_error.compare_exchange_strong(expected, error);
}

// The tightest of three limits: thread slots, block slots and shared memory. A block that could
// not run at all gives 0.
int blocks_per_multiprocessor(int block_threads, std::size_t dynamic_shared_bytes) {
  if (block_threads <= 0 || block_threads > kMaxThreadsPerBlock || dynamic_shared_bytes > kSharedMemPerBlockOptin) {
    return 0;
  }
  // Threads are charged in whole warps. With 32 lanes to a warp, 33 threads give (33 + 31) / 32 =
  // 2 warps and so take 64 thread slots.
  const int warps = (block_threads + kWarpSize - 1) / kWarpSize;
  const int by_threads = kMaxThreadsPerMultiprocessor / (warps * kWarpSize);
  // Each block is charged the static allowance on top of its dynamic bytes, whatever the kernel
  // really declares.
  const int by_shared = static_cast<int>(kSharedMemPerMultiprocessor / (dynamic_shared_bytes + kStaticSharedAllowance));
  return std::min({by_threads, kMaxBlocksPerMultiprocessor, by_shared});
}

// A block size that is positive but too large is no error: the call succeeds with 0 blocks. The
// kernel is only tested for null and the flags only for their range; neither changes the result.
cudaError_t occupancy(int* blocks, const void* kernel, int block_size, std::size_t dynamic_shared_bytes,
                      unsigned int flags) {
  if (blocks == nullptr || kernel == nullptr || block_size <= 0 || flags > cudaOccupancyDisableCachingOverride) {
    return record(cudaErrorInvalidValue);
  }
  *blocks = blocks_per_multiprocessor(block_size, dynamic_shared_bytes);
  return cudaSuccess;
}

// Every kernel gets the same answer, as the pointer is only tested for null.
cudaError_t function_attributes(cudaFuncAttributes* attributes, const void* kernel) {
  if (attributes == nullptr || kernel == nullptr) return record(cudaErrorInvalidValue);
  *attributes = cudaFuncAttributes{};
  attributes->maxThreadsPerBlock = kMaxThreadsPerBlock;
  attributes->numRegs = 32;
  attributes->ptxVersion = 86;
  attributes->binaryVersion = 86;
  attributes->maxDynamicSharedSizeBytes = static_cast<int>(kSharedMemPerBlock);
  return cudaSuccess;
}

}  // namespace cpu_device::detail

namespace detail = cpu_device::detail;

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return detail::record(cudaErrorInvalidValue);
  *count = detail::kDeviceCount;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return detail::record(cudaErrorInvalidValue);
  *device = detail::current;
  return cudaSuccess;
}

// Rejecting a bad index here keeps the current device usable as an array index without further
// checks. A failed call leaves the selection unchanged.
cudaError_t cudaSetDevice(int device) {
  if (!detail::valid_device(device)) return detail::record(cudaErrorInvalidDevice);
  detail::current = device;
  return cudaSuccess;
}

// Only the name and cooperativeLaunch depend on the device; the rest is the same for both. On an
// error the caller's struct is not touched.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return detail::record(cudaErrorInvalidValue);
  if (!detail::valid_device(device)) return detail::record(cudaErrorInvalidDevice);
  *prop = cudaDeviceProp{};
  std::snprintf(prop->name, sizeof(prop->name), "vortan CPU device %d", device);
  prop->totalGlobalMem = detail::kTotalGlobalMem;
  prop->sharedMemPerBlock = detail::kSharedMemPerBlock;
  prop->regsPerBlock = 65536;
  prop->warpSize = detail::kWarpSize;
  prop->maxThreadsPerBlock = detail::kMaxThreadsPerBlock;
  prop->maxThreadsDim[0] = 1024;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 0x7fffffff;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->totalConstMem = 64 * 1024;
  prop->major = 8;
  prop->minor = 6;
  prop->multiProcessorCount = detail::kMultiprocessorCount;
  prop->maxThreadsPerMultiProcessor = detail::kMaxThreadsPerMultiprocessor;
  prop->maxBlocksPerMultiProcessor = detail::kMaxBlocksPerMultiprocessor;
  prop->sharedMemPerBlockOptin = detail::kSharedMemPerBlockOptin;
  prop->sharedMemPerMultiprocessor = detail::kSharedMemPerMultiprocessor;
  prop->reservedSharedMemPerBlock = cpu_device::kStaticSharedAllowance;
  prop->regsPerMultiprocessor = 65536;
  prop->l2CacheSize = 2 * 1024 * 1024;
  // Read at each query, so a change made through set_cooperative_launch shows up in the next one.
  prop->cooperativeLaunch = detail::device_state(device).cooperative_launch.load() ? 1 : 0;
  prop->concurrentKernels = 1;
  prop->unifiedAddressing = 1;
  prop->managedMemory = 0;
  prop->integrated = 0;
  return cudaSuccess;
}

// Picks one field out of the full property set, so that both queries give the same values.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return detail::record(cudaErrorInvalidValue);
  if (!detail::valid_device(device)) return detail::record(cudaErrorInvalidDevice);
  cudaDeviceProp prop;
  // The result can be ignored: the pointer is a local's and the device was checked above.
  cudaGetDeviceProperties(&prop, device);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock:
      *value = prop.maxThreadsPerBlock;
      break;
    case cudaDevAttrMaxBlockDimX:
      *value = prop.maxThreadsDim[0];
      break;
    case cudaDevAttrMaxGridDimX:
      *value = prop.maxGridSize[0];
      break;
    case cudaDevAttrMaxSharedMemoryPerBlock:
      *value = static_cast<int>(prop.sharedMemPerBlock);
      break;
    case cudaDevAttrWarpSize:
      *value = prop.warpSize;
      break;
    case cudaDevAttrMultiProcessorCount:
      *value = prop.multiProcessorCount;
      break;
    case cudaDevAttrMaxThreadsPerMultiProcessor:
      *value = prop.maxThreadsPerMultiProcessor;
      break;
    case cudaDevAttrComputeCapabilityMajor:
      *value = prop.major;
      break;
    case cudaDevAttrComputeCapabilityMinor:
      *value = prop.minor;
      break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
      *value = static_cast<int>(prop.sharedMemPerMultiprocessor);
      break;
    case cudaDevAttrCooperativeLaunch:
      *value = prop.cooperativeLaunch;
      break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin:
      *value = static_cast<int>(prop.sharedMemPerBlockOptin);
      break;
    case cudaDevAttrMaxBlocksPerMultiprocessor:
      *value = prop.maxBlocksPerMultiProcessor;
      break;
    // An attribute without a case is an invalid value, and the caller's variable keeps its
    // content.
    default:
      return detail::record(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

// The wait comes before the read, so that a failure which pending work makes sticky while it
// finishes is included in the result.
cudaError_t cudaDeviceSynchronize() {
  detail::wait_for_device(detail::current);
  return detail::sticky_error_of_current_device();
}

// The order matters: work must have finished before its memory, streams and events go, and before
// the sticky error is cleared, or a late failure could set it again. The device selection and the
// cooperative launch flag survive a reset.
cudaError_t cudaDeviceReset() {
  const int device = detail::current;
  detail::wait_for_device(device);
  detail::release_device_memory(device);
  detail::release_device_streams_and_events(device);
  detail::device_state(device).sticky_error.store(cudaSuccess);
  // Clears the calling thread's last error only; other threads keep theirs.
  detail::clear_last_error();
  return cudaSuccess;
}

namespace cpu_device {
// An invalid device is ignored without recording an error.
void set_cooperative_launch(int device, bool supported) {
  if (detail::valid_device(device)) detail::device_state(device).cooperative_launch.store(supported);
}
}  // namespace cpu_device
