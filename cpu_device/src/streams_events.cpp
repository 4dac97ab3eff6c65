// Streams and events. Work completes when it is enqueued, so a stream is a validated handle and an event a
// host timestamp taken when it is recorded; to the race checks, both carry the order a GPU gives (stream_order.h).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime_state.h"
#include "stream_order.h"

#if defined(CPU_DEVICE_RACE_CHECKS)
#include <sanitizer/common_interface_defs.h>
#endif

struct CUstream_st {
  int device;
  unsigned int flags;
  cpu_device::detail::sanitizer::StreamOrder order;
};

struct CUevent_st {
  int device;
  unsigned int flags;
  bool recorded = false;
  std::chrono::steady_clock::time_point time;
  // What the last record captured, to the race checks: a new object each record, as a record replaces the last.
  std::unique_ptr<char> order;
};

namespace cpu_device::detail {
namespace {
std::mutex handles_mutex;
std::unordered_map<cudaStream_t, std::unique_ptr<CUstream_st>> streams;
std::unordered_map<cudaEvent_t, std::unique_ptr<CUevent_st>> events;

bool is_default_stream(cudaStream_t stream) {
  return stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread;
}

// The live event for `event`, or nullptr. Caller holds handles_mutex.
CUevent_st* find_event(cudaEvent_t event) {
  auto it = events.find(event);
  return it == events.end() ? nullptr : it->second.get();
}

using sanitizer::StreamOrder;

// Default streams, never destroyed: the legacy stream of each device, and the per-thread streams of every host
// thread that used one (kept after the thread ends, as their work may still be waited for).
struct DefaultOrders {
  std::unique_ptr<StreamOrder> legacy[kDeviceCount];
  std::vector<std::unique_ptr<StreamOrder>> per_thread;
  // The work of destroyed streams, blocking ones and others, per device.
  char retired[kDeviceCount][2] = {};
};
DefaultOrders& default_orders() {
  static DefaultOrders* orders = [] {
    auto* made = new DefaultOrders;
    for (int device = 0; device < kDeviceCount; ++device) {
      made->legacy[device] = std::make_unique<StreamOrder>(device, true, true);
    }
    return made;
  }();
  return *orders;
}
thread_local StreamOrder* own_per_thread[kDeviceCount] = {};

[[maybe_unused]] char* retired_work(int device, bool blocking) { return &default_orders().retired[device][blocking]; }

// The order of a valid stream handle. Caller holds handles_mutex.
[[maybe_unused]] StreamOrder& order_of(cudaStream_t stream) {
  const int device = current_device();
  if (stream == nullptr || stream == cudaStreamLegacy) return *default_orders().legacy[device];
  if (stream == cudaStreamPerThread) {
    if (own_per_thread[device] == nullptr) {
      auto& made = default_orders().per_thread.emplace_back(std::make_unique<StreamOrder>(device, false, true));
      own_per_thread[device] = made.get();
    }
    return *own_per_thread[device];
  }
  return streams.at(stream)->order;
}

// Calls `visit` with every stream order of `device`. Caller holds handles_mutex.
template <typename Visit>
void for_each_order_of(int device, Visit visit) {
  DefaultOrders& defaults = default_orders();
  visit(*defaults.legacy[device]);
  for (auto& order : defaults.per_thread) {
    if (order->device == device) visit(*order);
  }
  for (auto& [handle, stream] : streams) {
    if (stream->device == device) visit(stream->order);
  }
}

#if defined(CPU_DEVICE_RACE_CHECKS)
// What work on `order` waits for besides the stream's own earlier work: the legacy stream waits for the blocking
// streams of its device, a blocking stream for the legacy stream. Caller holds handles_mutex.
std::vector<void*> implicit_waits(const StreamOrder& order) {
  std::vector<void*> waits;
  if (order.legacy) {
    for_each_order_of(order.device, [&](StreamOrder& other) {
      if (other.blocking && !other.legacy) waits.push_back(&other.sync);
    });
    waits.push_back(retired_work(order.device, true));
  } else if (order.blocking) {
    waits.push_back(&default_orders().legacy[order.device]->sync);
  }
  return waits;
}
#endif
}  // namespace

int device_of_stream(cudaStream_t stream) {
  int device = -1;
  valid_stream(stream, &device);
  return device >= 0 ? device : current_device();
}

// Announcements must come after a HiddenSync scope ends: within one, they would be ignored too.
void host_waited_for_stream([[maybe_unused]] cudaStream_t stream) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  void* waited = nullptr;
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(handles_mutex);
    waited = &order_of(stream).sync;
  }
  __tsan_acquire(waited);
#endif
}

void host_waited_for_device([[maybe_unused]] int device) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  std::vector<void*> waited;
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(handles_mutex);
    for_each_order_of(device, [&](StreamOrder& order) { waited.push_back(&order.sync); });
    waited.push_back(retired_work(device, true));
    waited.push_back(retired_work(device, false));
  }
  for (void* order : waited) __tsan_acquire(order);
#endif
}

LaunchOrder launch_order([[maybe_unused]] cudaStream_t stream) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  // The stream's synchronisation object takes in the host thread's work and the implicit waits first.
  as_stream_work(stream, [] {});
  sanitizer::HiddenSync hidden;
  std::lock_guard lock(handles_mutex);
  StreamOrder& order = order_of(stream);
  return {order.id, &order.sync};
#else
  return {};
#endif
}

void check_stream_device([[maybe_unused]] const char* what, [[maybe_unused]] int memory_device,
                         [[maybe_unused]] cudaStream_t stream) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  const int stream_device = device_of_stream(stream);
  if (memory_device < 0 || memory_device == stream_device) return;
  std::fprintf(stderr,
               "cpu_device: %s of memory of device %d on a stream of device %d: nothing orders it with the work of "
               "device %d that uses the memory\n",
               what, memory_device, stream_device, memory_device);
  __sanitizer_print_stack_trace();
  std::abort();
#endif
}

bool valid_stream(cudaStream_t stream, int* device) {
  if (device != nullptr) *device = -1;
  if (is_default_stream(stream)) return true;
  sanitizer::HiddenSync hidden;
  std::lock_guard lock(handles_mutex);
  auto it = streams.find(stream);
  if (it == streams.end()) return false;
  if (device != nullptr) *device = it->second->device;
  return true;
}

void release_device_streams_and_events(int device) {
  sanitizer::HiddenSync hidden;
  std::lock_guard lock(handles_mutex);
  std::erase_if(streams, [device](const auto& entry) { return entry.second->device == device; });
  std::erase_if(events, [device](const auto& entry) { return entry.second->device == device; });
}

}  // namespace cpu_device::detail

namespace detail = cpu_device::detail;

void cpu_device::run_as_stream_work([[maybe_unused]] cudaStream_t stream, void (*work)(void*), void* argument) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  void* stream_fiber = nullptr;
  std::vector<void*> waits;
  {
    detail::sanitizer::HiddenSync hidden;
    std::lock_guard lock(detail::handles_mutex);
    detail::StreamOrder& order = detail::order_of(stream);
    if (order.fiber == nullptr) order.fiber = __tsan_create_fiber(0);
    stream_fiber = order.fiber;
    waits = detail::implicit_waits(order);
    waits.push_back(&order.sync);
  }
  // The host thread's work so far comes first.
  __tsan_release(waits.back());
  void* host = __tsan_get_current_fiber();
  if (host != stream_fiber) __tsan_switch_to_fiber(stream_fiber, __tsan_switch_to_fiber_no_sync);
  for (void* wait : waits) __tsan_acquire(wait);
  work(argument);
  __tsan_release(waits.back());
  if (host != stream_fiber) __tsan_switch_to_fiber(host, __tsan_switch_to_fiber_no_sync);
#else
  work(argument);
#endif
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr || flags > cudaStreamNonBlocking) return detail::record(cudaErrorInvalidValue);
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  const int device = detail::current_device();
  std::unique_ptr<CUstream_st> created(
      new CUstream_st{device, flags, detail::StreamOrder(device, false, (flags & cudaStreamNonBlocking) == 0)});
  detail::sanitizer::HiddenSync hidden;
  std::lock_guard lock(detail::handles_mutex);
  *stream = created.get();
  detail::streams.emplace(created.get(), std::move(created));
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  if (detail::is_default_stream(stream) || !detail::valid_stream(stream)) {
    return detail::record(cudaErrorInvalidResourceHandle);
  }
#if defined(CPU_DEVICE_RACE_CHECKS)
  // Its work still counts: the device's synchronisation (and, for a blocking stream, the legacy stream) waits for it.
  detail::as_stream_work(stream,
                         [stream] { __tsan_release(detail::retired_work(stream->device, stream->order.blocking)); });
#endif
  detail::sanitizer::HiddenSync hidden;
  std::lock_guard lock(detail::handles_mutex);
  if (detail::streams.erase(stream) == 0) return detail::record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (!detail::valid_stream(stream)) return detail::record(cudaErrorInvalidResourceHandle);
  detail::host_waited_for_stream(stream);
  return detail::sticky_error_of_current_device();
}

cudaError_t cudaStreamQuery(cudaStream_t stream) { return cudaStreamSynchronize(stream); }

cudaError_t cudaStreamGetDevice(cudaStream_t stream, int* device) {
  if (device == nullptr) return detail::record(cudaErrorInvalidValue);
  int stream_device = -1;
  if (!detail::valid_stream(stream, &stream_device)) return detail::record(cudaErrorInvalidResourceHandle);
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  // The default streams belong to whichever device is current.
  *device = stream_device >= 0 ? stream_device : detail::current_device();
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (flags != 0) return detail::record(cudaErrorInvalidValue);
  if (!detail::valid_stream(stream)) return detail::record(cudaErrorInvalidResourceHandle);
  [[maybe_unused]] void* recorded = nullptr;
  {
    detail::sanitizer::HiddenSync hidden;
    std::lock_guard lock(detail::handles_mutex);
    CUevent_st* waited = detail::find_event(event);
    if (waited == nullptr) return detail::record(cudaErrorInvalidResourceHandle);
    recorded = waited->order.get();
  }
#if defined(CPU_DEVICE_RACE_CHECKS)
  if (recorded != nullptr) detail::as_stream_work(stream, [recorded] { __tsan_acquire(recorded); });
#endif
  return detail::sticky_error_of_current_device();
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  constexpr unsigned int kKnownFlags = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  if (event == nullptr || (flags & ~kKnownFlags) != 0) return detail::record(cudaErrorInvalidValue);
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  auto created = std::make_unique<CUevent_st>(CUevent_st{detail::current_device(), flags, false, {}, {}});
  detail::sanitizer::HiddenSync hidden;
  std::lock_guard lock(detail::handles_mutex);
  *event = created.get();
  detail::events.emplace(created.get(), std::move(created));
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  detail::sanitizer::HiddenSync hidden;
  std::lock_guard lock(detail::handles_mutex);
  if (detail::events.erase(event) == 0) return detail::record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (!detail::valid_stream(stream)) return detail::record(cudaErrorInvalidResourceHandle);
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  auto order = std::make_unique<char>(0);
  [[maybe_unused]] char* captured = order.get();
  {
    detail::sanitizer::HiddenSync hidden;
    std::lock_guard lock(detail::handles_mutex);
    CUevent_st* recorded = detail::find_event(event);
    if (recorded == nullptr) return detail::record(cudaErrorInvalidResourceHandle);
    recorded->recorded = true;
    recorded->time = std::chrono::steady_clock::now();
    std::swap(recorded->order, order);
  }
#if defined(CPU_DEVICE_RACE_CHECKS)
  detail::as_stream_work(stream, [captured] { __tsan_release(captured); });
#endif
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  [[maybe_unused]] void* recorded = nullptr;
  {
    detail::sanitizer::HiddenSync hidden;
    std::lock_guard lock(detail::handles_mutex);
    CUevent_st* queried = detail::find_event(event);
    if (queried == nullptr) return detail::record(cudaErrorInvalidResourceHandle);
    recorded = queried->order.get();
  }
#if defined(CPU_DEVICE_RACE_CHECKS)
  // Complete: the host thread knows the recorded work is done.
  if (recorded != nullptr) __tsan_acquire(recorded);
#endif
  return detail::sticky_error_of_current_device();
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) { return cudaEventQuery(event); }

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return detail::record(cudaErrorInvalidValue);
  detail::sanitizer::HiddenSync hidden;
  std::lock_guard lock(detail::handles_mutex);
  const CUevent_st* first = detail::find_event(start);
  const CUevent_st* second = detail::find_event(end);
  if (first == nullptr || second == nullptr || !first->recorded || !second->recorded ||
      ((first->flags | second->flags) & cudaEventDisableTiming) != 0) {
    return detail::record(cudaErrorInvalidResourceHandle);
  }
  *ms = std::chrono::duration<float, std::milli>(second->time - first->time).count();
  return cudaSuccess;
}
