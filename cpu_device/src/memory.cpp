// Device and pinned host memory: per-device registry and accounting, copies, fills and symbol uploads.
//
// Fresh device allocations are filled with 0xff bytes (NaN floats, all-ones integers) so that code reading memory
// it never wrote fails visibly instead of seeing zeros by luck.
//
// Every allocation is a heap block of exactly its size, freed when it is released (the stream-ordered ones too):
// there is no pool, so in the address-checked build an access past an allocation's end hits the heap's red zone and
// an access after its release hits freed memory, which stays poisoned until the heap hands it out again.
#include <cpu_device/test_controls.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "runtime_state.h"
#include "stream_order.h"
#include "stream_queue.h"

namespace cpu_device::detail {
namespace {

constexpr std::size_t kAlignment = 256;
constexpr unsigned char kFreshByte = 0xff;
constexpr int kUnknownDevice = -2;

struct Allocation {
  std::size_t size;
  int device;
  cudaMemoryType type;
};

struct Accounting {
  std::size_t in_use = 0;
  std::size_t peak = 0;
};

std::mutex memory_mutex;
std::map<std::uintptr_t, Allocation> allocations;  // by base address
Accounting accounting[kDeviceCount];
std::atomic<int> injected_failures{0};
std::atomic<int> allocations_before_failures{0};

bool take_injected_failure() {
  // Allocations still to pass before the injected failures start.
  int passing = allocations_before_failures.load();
  while (passing > 0) {
    if (allocations_before_failures.compare_exchange_weak(passing, passing - 1)) return false;
  }
  int remaining = injected_failures.load();
  while (remaining > 0) {
    if (injected_failures.compare_exchange_weak(remaining, remaining - 1)) return true;
  }
  return false;
}

// The allocation holding `address`, or allocations.end(). Caller holds memory_mutex.
std::map<std::uintptr_t, Allocation>::iterator find_containing(const void* address) {
  const auto key = reinterpret_cast<std::uintptr_t>(address);
  auto it = allocations.upper_bound(key);
  if (it == allocations.begin()) return allocations.end();
  --it;
  return key < it->first + std::max<std::size_t>(it->second.size, 1) ? it : allocations.end();
}

// Whether [address, address + count) lies inside one allocation.
bool inside_allocation(const void* address, std::size_t count) {
  auto it = find_containing(address);
  return it != allocations.end() && reinterpret_cast<std::uintptr_t>(address) + count <= it->first + it->second.size;
}

// A pointer into an allocation must not run past its end, whatever the copy direction says.
bool fits_if_registered(const void* address, std::size_t count) {
  return find_containing(address) == allocations.end() || inside_allocation(address, count);
}

// A stream-ordered allocation (`stream` given) is filled as the stream's work: to the race checks, a use on another
// stream without ordering races with the fill.
cudaError_t allocate(void** ptr, std::size_t size, cudaMemoryType type, const cudaStream_t* stream = nullptr) {
  if (ptr == nullptr) return record(cudaErrorInvalidValue);
  if (cudaError_t sticky = sticky_error_of_current_device()) return sticky;
  *ptr = nullptr;
  if (take_injected_failure()) return record(cudaErrorMemoryAllocation);
  if (size == 0) return cudaSuccess;
  const int device = current_device();
  void* memory = nullptr;
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(memory_mutex);
    auto& account = accounting[device];
    if (type == cudaMemoryTypeDevice && size > kTotalGlobalMem - account.in_use) {
      return record(cudaErrorMemoryAllocation);
    }
    if (::posix_memalign(&memory, kAlignment, size) != 0) return record(cudaErrorMemoryAllocation);
    if (type == cudaMemoryTypeDevice) {
      account.in_use += size;
      account.peak = std::max(account.peak, account.in_use);
    }
    allocations.emplace(reinterpret_cast<std::uintptr_t>(memory), Allocation{size, device, type});
  }
  if (type == cudaMemoryTypeDevice) {
    if (stream != nullptr) {
      enqueue_work(
          *stream, [memory, size] { std::memset(memory, kFreshByte, size); }, Handoff::HereWhenIdle);
    } else {
      std::memset(memory, kFreshByte, size);
    }
  }
  *ptr = memory;
  return cudaSuccess;
}

// A release without a stream waits for the allocation's device, as cudaFree does; with one it is that stream's work.
cudaError_t release(void* ptr, cudaMemoryType type, const cudaStream_t* stream = nullptr) {
  if (cudaError_t sticky = sticky_error_of_current_device()) return sticky;
  if (ptr == nullptr) return cudaSuccess;
  int device = 0;
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(memory_mutex);
    auto it = allocations.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == allocations.end() || it->second.type != type) return record(cudaErrorInvalidValue);
    device = it->second.device;
    if (stream != nullptr) check_stream_device("cudaFreeAsync", device, *stream);
    if (type == cudaMemoryTypeDevice) accounting[device].in_use -= it->second.size;
    allocations.erase(it);
  }
  if (stream != nullptr) {
    enqueue_work(
        *stream, [ptr] { std::free(ptr); }, Handoff::HereWhenIdle);
  } else {
    wait_for_device(device);
    std::free(ptr);
  }
  return cudaSuccess;
}

// The device of the device allocation holding `address`, or -1. Caller holds memory_mutex.
int device_holding(const void* address) {
  auto it = find_containing(address);
  return it != allocations.end() && it->second.type == cudaMemoryTypeDevice ? it->second.device : -1;
}

// `synchronous`: the host thread waits for the copy (cudaMemcpy). A copy that touches pageable host memory waits
// too: CUDA's stages such memory before it returns, so the caller may reuse it at once.
cudaError_t copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream,
                 bool synchronous) {
  if (cudaError_t sticky = sticky_error_of_current_device()) return sticky;
  if (!valid_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return record(cudaErrorInvalidMemcpyDirection);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return record(cudaErrorInvalidValue);
  bool touches_pageable = false;
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(memory_mutex);
    const bool dst_on_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool src_on_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if ((dst_on_device && !inside_allocation(dst, count)) || (src_on_device && !inside_allocation(src, count)) ||
        !fits_if_registered(dst, count) || !fits_if_registered(src, count)) {
      return record(cudaErrorInvalidValue);
    }
    if (!synchronous) {
      check_stream_device("cudaMemcpyAsync", device_holding(dst), stream);
      check_stream_device("cudaMemcpyAsync", device_holding(src), stream);
    }
    touches_pageable = find_containing(dst) == allocations.end() || find_containing(src) == allocations.end();
  }
  std::shared_ptr<Completion> copied = enqueue_work(
      stream, [=] { std::memmove(dst, src, count); }, Handoff::HereWhenIdle);
  if (synchronous || touches_pageable) copied->wait();
  return cudaSuccess;
}

cudaError_t fill(void* dst, int value, std::size_t count, cudaStream_t stream) {
  if (cudaError_t sticky = sticky_error_of_current_device()) return sticky;
  if (!valid_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (count == 0) return cudaSuccess;
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(memory_mutex);
    if (!inside_allocation(dst, count)) return record(cudaErrorInvalidValue);
  }
  enqueue_work(
      stream, [=] { std::memset(dst, value, count); }, Handoff::HereWhenIdle);
  return cudaSuccess;
}

}  // namespace

void release_device_memory(int device) {
  sanitizer::HiddenSync hidden;
  std::lock_guard lock(memory_mutex);
  for (auto it = allocations.begin(); it != allocations.end();) {
    if (it->second.device == device) {
      std::free(reinterpret_cast<void*>(it->first));
      it = allocations.erase(it);
    } else {
      ++it;
    }
  }
  accounting[device] = Accounting{};
}

cudaError_t copy_to_symbol(void* symbol, std::size_t symbol_size, const void* src, std::size_t count,
                           std::size_t offset, cudaMemcpyKind kind, cudaStream_t stream) {
  if (cudaError_t sticky = sticky_error_of_current_device()) return sticky;
  if (!valid_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
    return record(cudaErrorInvalidMemcpyDirection);
  }
  if (offset > symbol_size || count > symbol_size - offset) return record(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  if (src == nullptr) return record(cudaErrorInvalidValue);
  // The source is host memory more often than not: the caller may reuse it once this returns.
  enqueue_work(
      stream, [=] { std::memmove(static_cast<unsigned char*>(symbol) + offset, src, count); }, Handoff::HereWhenIdle)
      ->wait();
  return cudaSuccess;
}

cudaError_t copy_from_symbol(void* dst, const void* symbol, std::size_t symbol_size, std::size_t count,
                             std::size_t offset, cudaMemcpyKind kind, cudaStream_t stream) {
  if (cudaError_t sticky = sticky_error_of_current_device()) return sticky;
  if (!valid_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
    return record(cudaErrorInvalidMemcpyDirection);
  }
  if (offset > symbol_size || count > symbol_size - offset) return record(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr) return record(cudaErrorInvalidValue);
  enqueue_work(
      stream, [=] { std::memmove(dst, static_cast<const unsigned char*>(symbol) + offset, count); },
      Handoff::HereWhenIdle)
      ->wait();
  return cudaSuccess;
}

}  // namespace cpu_device::detail

namespace detail = cpu_device::detail;

cudaError_t cudaMalloc(void** ptr, std::size_t size) { return detail::allocate(ptr, size, cudaMemoryTypeDevice); }
cudaError_t cudaFree(void* ptr) { return detail::release(ptr, cudaMemoryTypeDevice); }
cudaError_t cudaMallocHost(void** ptr, std::size_t size) { return detail::allocate(ptr, size, cudaMemoryTypeHost); }
cudaError_t cudaFreeHost(void* ptr) { return detail::release(ptr, cudaMemoryTypeHost); }

cudaError_t cudaMallocAsync(void** ptr, std::size_t size, cudaStream_t stream) {
  if (!detail::valid_stream(stream)) return detail::record(cudaErrorInvalidResourceHandle);
  return detail::allocate(ptr, size, cudaMemoryTypeDevice, &stream);
}

cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream) {
  if (!detail::valid_stream(stream)) return detail::record(cudaErrorInvalidResourceHandle);
  return detail::release(ptr, cudaMemoryTypeDevice, &stream);
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
  if (free == nullptr || total == nullptr) return detail::record(cudaErrorInvalidValue);
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  std::lock_guard lock(detail::memory_mutex);
  *total = detail::kTotalGlobalMem;
  *free = detail::kTotalGlobalMem - detail::accounting[detail::current_device()].in_use;
  return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
  if (attributes == nullptr) return detail::record(cudaErrorInvalidValue);
  std::lock_guard lock(detail::memory_mutex);
  auto it = detail::find_containing(ptr);
  if (ptr == nullptr || it == detail::allocations.end()) {
    *attributes = {cudaMemoryTypeUnregistered, detail::kUnknownDevice, nullptr, const_cast<void*>(ptr)};
  } else if (it->second.type == cudaMemoryTypeDevice) {
    *attributes = {cudaMemoryTypeDevice, it->second.device, const_cast<void*>(ptr), nullptr};
  } else {
    *attributes = {it->second.type, it->second.device, const_cast<void*>(ptr), const_cast<void*>(ptr)};
  }
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  return detail::copy(dst, src, count, kind, nullptr, true);
}
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  return detail::copy(dst, src, count, kind, stream, false);
}
cudaError_t cudaMemset(void* dst, int value, std::size_t count) { return detail::fill(dst, value, count, nullptr); }
cudaError_t cudaMemsetAsync(void* dst, int value, std::size_t count, cudaStream_t stream) {
  return detail::fill(dst, value, count, stream);
}

namespace cpu_device {
bool allocation_range(const void* address, std::uintptr_t* base, std::size_t* size) {
  std::lock_guard lock(detail::memory_mutex);
  auto it = detail::find_containing(address);
  if (address == nullptr || it == detail::allocations.end()) return false;
  *base = it->first;
  *size = it->second.size;
  return true;
}

void fail_next_allocations(int count) { fail_allocations_after(0, count); }

void fail_allocations_after(int passing, int count) {
  detail::injected_failures.store(count > 0 ? count : 0);
  detail::allocations_before_failures.store(count > 0 && passing > 0 ? passing : 0);
}

std::size_t memory_in_use(int device) {
  if (!detail::valid_device(device)) return 0;
  std::lock_guard lock(detail::memory_mutex);
  return detail::accounting[device].in_use;
}

std::size_t memory_peak(int device) {
  if (!detail::valid_device(device)) return 0;
  std::lock_guard lock(detail::memory_mutex);
  return detail::accounting[device].peak;
}

void reset_memory_peak(int device) {
  if (!detail::valid_device(device)) return;
  std::lock_guard lock(detail::memory_mutex);
  detail::accounting[device].peak = detail::accounting[device].in_use;
}
}  // namespace cpu_device
