// Streams and events. A stream is a queue whose worker runs its work in order (stream_queue.h); an event is the
// completion of the work its last record enqueued.
#include <cpu_device/test_controls.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime_state.h"
#include "stream_order.h"
#include "stream_queue.h"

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
  // The completion of the work the last record enqueued; none before the first record.
  std::shared_ptr<cpu_device::detail::Completion> recorded;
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

// The last work of a destroyed stream, which still counts until it completed.
struct RetiredWork {
  bool blocking;
  std::shared_ptr<Completion> last;
};

// Default streams, never destroyed: the legacy stream of each device, and the per-thread streams of every host
// thread that used one (kept after the thread ends, as their work may still be waited for).
struct DefaultOrders {
  std::unique_ptr<StreamOrder> legacy[kDeviceCount];
  std::vector<std::unique_ptr<StreamOrder>> per_thread;
  std::vector<RetiredWork> retired[kDeviceCount];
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

// The order of a valid stream handle. Caller holds handles_mutex.
StreamOrder& order_of(cudaStream_t stream) {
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

// Calls `visit` with the last work of every stream of `device`, destroyed ones included. Caller holds
// handles_mutex.
template <typename Visit>
void for_each_last_work_of(int device, Visit visit) {
  DefaultOrders& defaults = default_orders();
  std::erase_if(defaults.retired[device], [](const RetiredWork& work) { return work.last->finished(); });
  for (const RetiredWork& work : defaults.retired[device]) visit(work.blocking, false, work.last);
  visit(true, true, defaults.legacy[device]->queue->last());
  for (auto& order : defaults.per_thread) {
    if (order->device == device) visit(order->blocking, false, order->queue->last());
  }
  for (auto& [handle, stream] : streams) {
    if (stream->device == device) visit(stream->order.blocking, false, stream->order.queue->last());
  }
}

// What work on `order` waits for besides the stream's own earlier work: the legacy stream waits for the blocking
// streams of its device, a blocking stream for the legacy stream. Caller holds handles_mutex.
std::vector<std::shared_ptr<Completion>> implicit_waits(const StreamOrder& order) {
  std::vector<std::shared_ptr<Completion>> waits;
  if (order.legacy) {
    for_each_last_work_of(order.device, [&](bool blocking, bool legacy, std::shared_ptr<Completion> last) {
      if (blocking && !legacy) waits.push_back(std::move(last));
    });
  } else if (order.blocking) {
    waits.push_back(default_orders().legacy[order.device]->queue->last());
  }
  return waits;
}

// Enqueues `work` on `stream` after `waits` and the stream's implicit waits. The enqueue itself comes after the
// HiddenSync scope, which would hide the order it announces. What it waits for was enqueued before it, so no two
// pieces of work can wait for each other.
std::shared_ptr<Completion> enqueue_after(cudaStream_t stream, std::function<void()> work,
                                          std::vector<std::shared_ptr<Completion>> waits, Handoff handoff) {
  std::shared_ptr<StreamQueue> queue;
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(handles_mutex);
    StreamOrder& order = order_of(stream);
    std::vector<std::shared_ptr<Completion>> implicit = implicit_waits(order);
    waits.insert(waits.end(), implicit.begin(), implicit.end());
    queue = order.queue;
  }
  return queue->enqueue(std::move(work), std::move(waits), handoff);
}

std::shared_ptr<Completion> last_work_of(cudaStream_t stream) {
  sanitizer::HiddenSync hidden;
  std::lock_guard lock(handles_mutex);
  return order_of(stream).queue->last();
}
}  // namespace

int device_of_stream(cudaStream_t stream) {
  int device = -1;
  valid_stream(stream, &device);
  return device >= 0 ? device : current_device();
}

std::shared_ptr<Completion> enqueue_work(cudaStream_t stream, std::function<void()> work, Handoff handoff) {
  return enqueue_after(stream, std::move(work), {}, handoff);
}

void wait_for_stream(cudaStream_t stream) { last_work_of(stream)->wait(); }

void wait_for_device(int device) {
  std::vector<std::shared_ptr<Completion>> waited;
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(handles_mutex);
    for_each_last_work_of(device,
                          [&](bool, bool, std::shared_ptr<Completion> last) { waited.push_back(std::move(last)); });
  }
  for (const auto& last : waited) last->wait();
}

LaunchOrder launch_order(cudaStream_t stream) {
  sanitizer::HiddenSync hidden;
  std::lock_guard lock(handles_mutex);
  StreamOrder& order = order_of(stream);
  return {order.id, &order.queue->kernel_order};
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

// Caller waited for the device's work.
void release_device_streams_and_events(int device) {
  sanitizer::HiddenSync hidden;
  std::lock_guard lock(handles_mutex);
  std::erase_if(streams, [device](const auto& entry) {
    if (entry.second->device != device) return false;
    entry.second->order.queue->retire();
    return true;
  });
  std::erase_if(events, [device](const auto& entry) { return entry.second->device == device; });
}

}  // namespace cpu_device::detail

namespace detail = cpu_device::detail;

void cpu_device::run_as_stream_work(cudaStream_t stream, void (*work)(void*), void* argument) {
  detail::enqueue_work(
      stream, [work, argument] { work(argument); }, detail::Handoff::HereWhenIdle)
      ->wait();
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr || flags > cudaStreamNonBlocking) return detail::record(cudaErrorInvalidValue);
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  const int device = detail::current_device();
  std::unique_ptr<CUstream_st> created(
      new CUstream_st{device, flags, {device, false, (flags & cudaStreamNonBlocking) == 0}});
  detail::sanitizer::HiddenSync hidden;
  std::lock_guard lock(detail::handles_mutex);
  *stream = created.get();
  detail::streams.emplace(created.get(), std::move(created));
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

// The stream's work still runs and counts: the device's synchronisation (and, for a blocking stream, the legacy
// stream) waits for it.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  if (detail::is_default_stream(stream)) return detail::record(cudaErrorInvalidResourceHandle);
  detail::sanitizer::HiddenSync hidden;
  std::lock_guard lock(detail::handles_mutex);
  auto it = detail::streams.find(stream);
  if (it == detail::streams.end()) return detail::record(cudaErrorInvalidResourceHandle);
  const detail::StreamOrder& order = it->second->order;
  detail::default_orders().retired[order.device].push_back({order.blocking, order.queue->last()});
  order.queue->retire();
  detail::streams.erase(it);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (!detail::valid_stream(stream)) return detail::record(cudaErrorInvalidResourceHandle);
  detail::wait_for_stream(stream);
  return detail::sticky_error_of_current_device();
}

// Not ready is no error: the last error stays as it is.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (!detail::valid_stream(stream)) return detail::record(cudaErrorInvalidResourceHandle);
  if (!detail::last_work_of(stream)->passed()) return cudaErrorNotReady;
  return detail::sticky_error_of_current_device();
}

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
  std::shared_ptr<detail::Completion> recorded;
  {
    detail::sanitizer::HiddenSync hidden;
    std::lock_guard lock(detail::handles_mutex);
    CUevent_st* waited = detail::find_event(event);
    if (waited == nullptr) return detail::record(cudaErrorInvalidResourceHandle);
    recorded = waited->recorded;
  }
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  // An event never recorded is complete: nothing to wait for.
  if (recorded != nullptr)
    detail::enqueue_after(
        stream, [] {}, {std::move(recorded)}, detail::Handoff::HereWhenIdle);
  return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  constexpr unsigned int kKnownFlags = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  if (event == nullptr || (flags & ~kKnownFlags) != 0) return detail::record(cudaErrorInvalidValue);
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  auto created = std::make_unique<CUevent_st>(CUevent_st{detail::current_device(), flags, nullptr});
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
  {
    detail::sanitizer::HiddenSync hidden;
    std::lock_guard lock(detail::handles_mutex);
    if (detail::find_event(event) == nullptr) return detail::record(cudaErrorInvalidResourceHandle);
  }
  std::shared_ptr<detail::Completion> recorded = detail::enqueue_work(
      stream, [] {}, detail::Handoff::HereWhenIdle);
  detail::sanitizer::HiddenSync hidden;
  std::lock_guard lock(detail::handles_mutex);
  // Destroyed meanwhile by another host thread: the record went to a handle that no longer is.
  CUevent_st* found = detail::find_event(event);
  if (found == nullptr) return detail::record(cudaErrorInvalidResourceHandle);
  found->recorded = std::move(recorded);
  return cudaSuccess;
}

namespace {
// The completion of `event`'s last record (nullptr when never recorded); `found` tells whether the event is live.
std::shared_ptr<detail::Completion> recorded_work(cudaEvent_t event, bool* found) {
  detail::sanitizer::HiddenSync hidden;
  std::lock_guard lock(detail::handles_mutex);
  CUevent_st* queried = detail::find_event(event);
  *found = queried != nullptr;
  return queried != nullptr ? queried->recorded : nullptr;
}
}  // namespace

cudaError_t cudaEventQuery(cudaEvent_t event) {
  bool found = false;
  std::shared_ptr<detail::Completion> recorded = recorded_work(event, &found);
  if (!found) return detail::record(cudaErrorInvalidResourceHandle);
  if (recorded != nullptr && !recorded->passed()) return cudaErrorNotReady;
  return detail::sticky_error_of_current_device();
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  bool found = false;
  std::shared_ptr<detail::Completion> recorded = recorded_work(event, &found);
  if (!found) return detail::record(cudaErrorInvalidResourceHandle);
  if (recorded != nullptr) recorded->wait();
  return detail::sticky_error_of_current_device();
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return detail::record(cudaErrorInvalidValue);
  std::shared_ptr<detail::Completion> first, second;
  {
    detail::sanitizer::HiddenSync hidden;
    std::lock_guard lock(detail::handles_mutex);
    const CUevent_st* from = detail::find_event(start);
    const CUevent_st* to = detail::find_event(end);
    if (from == nullptr || to == nullptr || from->recorded == nullptr || to->recorded == nullptr ||
        ((from->flags | to->flags) & cudaEventDisableTiming) != 0) {
      return detail::record(cudaErrorInvalidResourceHandle);
    }
    first = from->recorded;
    second = to->recorded;
  }
  if (!first->passed() || !second->passed()) return detail::record(cudaErrorNotReady);
  *ms = std::chrono::duration<float, std::milli>(second->time - first->time).count();
  return cudaSuccess;
}

namespace cpu_device {
namespace {
struct HeldStreams {
  std::mutex mutex;
  std::condition_variable released;
  std::uint64_t releases = 0;
};
HeldStreams& held_streams() {
  static auto* held = new HeldStreams;  // held work may outlive static destruction
  return *held;
}
}  // namespace

void hold_stream(cudaStream_t stream) {
  HeldStreams& held = held_streams();
  std::uint64_t releases = 0;
  {
    detail::sanitizer::HiddenSync hidden;
    std::lock_guard lock(held.mutex);
    releases = held.releases;
  }
  detail::enqueue_work(stream, [&held, releases] {
    detail::sanitizer::HiddenSync hidden;
    std::unique_lock lock(held.mutex);
    held.released.wait(lock, [&] { return held.releases != releases; });
  });
}

void release_held_streams() {
  HeldStreams& held = held_streams();
  {
    detail::sanitizer::HiddenSync hidden;
    std::lock_guard lock(held.mutex);
    ++held.releases;
  }
  held.released.notify_all();
}
}  // namespace cpu_device
