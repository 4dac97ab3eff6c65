// Streams and events. Work completes when it is enqueued, so a stream is a validated handle and an event a
// host timestamp taken when it is recorded.
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime_state.h"

struct CUstream_st {
  int device;
  unsigned int flags;
};

struct CUevent_st {
  int device;
  unsigned int flags;
  bool recorded = false;
  std::chrono::steady_clock::time_point time;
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
}  // namespace

bool valid_stream(cudaStream_t stream, int* device) {
  if (device != nullptr) *device = -1;
  if (is_default_stream(stream)) return true;
  std::lock_guard lock(handles_mutex);
  auto it = streams.find(stream);
  if (it == streams.end()) return false;
  if (device != nullptr) *device = it->second->device;
  return true;
}

void release_device_streams_and_events(int device) {
  std::lock_guard lock(handles_mutex);
  std::erase_if(streams, [device](const auto& entry) { return entry.second->device == device; });
  std::erase_if(events, [device](const auto& entry) { return entry.second->device == device; });
}

}  // namespace cpu_device::detail

namespace detail = cpu_device::detail;

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr || flags > cudaStreamNonBlocking) return detail::record(cudaErrorInvalidValue);
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  auto created = std::make_unique<CUstream_st>(CUstream_st{detail::current_device(), flags});
  std::lock_guard lock(detail::handles_mutex);
  *stream = created.get();
  detail::streams.emplace(created.get(), std::move(created));
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  std::lock_guard lock(detail::handles_mutex);
  if (detail::streams.erase(stream) == 0) return detail::record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (!detail::valid_stream(stream)) return detail::record(cudaErrorInvalidResourceHandle);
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
  {
    std::lock_guard lock(detail::handles_mutex);
    if (detail::find_event(event) == nullptr) return detail::record(cudaErrorInvalidResourceHandle);
  }
  return detail::sticky_error_of_current_device();
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  constexpr unsigned int kKnownFlags = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  if (event == nullptr || (flags & ~kKnownFlags) != 0) return detail::record(cudaErrorInvalidValue);
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  auto created = std::make_unique<CUevent_st>(CUevent_st{detail::current_device(), flags, false, {}});
  std::lock_guard lock(detail::handles_mutex);
  *event = created.get();
  detail::events.emplace(created.get(), std::move(created));
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  std::lock_guard lock(detail::handles_mutex);
  if (detail::events.erase(event) == 0) return detail::record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (!detail::valid_stream(stream)) return detail::record(cudaErrorInvalidResourceHandle);
  if (cudaError_t sticky = detail::sticky_error_of_current_device()) return sticky;
  std::lock_guard lock(detail::handles_mutex);
  CUevent_st* recorded = detail::find_event(event);
  if (recorded == nullptr) return detail::record(cudaErrorInvalidResourceHandle);
  recorded->recorded = true;
  recorded->time = std::chrono::steady_clock::now();
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  {
    std::lock_guard lock(detail::handles_mutex);
    if (detail::find_event(event) == nullptr) return detail::record(cudaErrorInvalidResourceHandle);
  }
  return detail::sticky_error_of_current_device();
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) { return cudaEventQuery(event); }

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return detail::record(cudaErrorInvalidValue);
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
