// The engine's queries: hierarchical and exact winding numbers into result arrays on the caller's stream.
#include "geometry.h"
#include "platform/host_queries.h"
#include "runtime_failure.h"
#include "vortan_cuda/backend_counts.h"
#include "vortan_cuda/vortan_backend.h"
#include "walk_executor.h"
#include "walk_settings.h"

using vortan_cuda::check_count;
using vortan_cuda::require;

template <typename T>
void VortanBackend<T>::track_caller_stream(cudaStream_t caller) const {
  for (auto& [served, event] : served_streams) {
    if (served == caller) {
      VORTAN_CHECK(cudaEventRecord(event.get(), caller));
      return;
    }
  }
  EventOwner event(cudaEventDisableTiming);
  if (event.get() == nullptr) return;
  VORTAN_CHECK(cudaEventRecord(event.get(), caller));
  served_streams.emplace_back(caller, std::move(event));
}

template <typename T>
void VortanBackend<T>::wait_for_served_streams() const {
  for (auto const& [caller, event] : served_streams) VORTAN_CHECK(cudaStreamWaitEvent(stream.get(), event.get(), 0));
}

template <typename T>
WalkExecutor<T>& VortanBackend<T>::walks() const {
  return vortan::platform::native_host_queries() ? *host_walks : *device_walks;
}

template <typename T>
void VortanBackend<T>::wait_for_build(cudaStream_t caller) const {
  require(cudaStreamWaitEvent(caller, scene.build_done_event.get(), 0), vortan_cuda::kBuildWaitFailed);
}

template <typename T>
DeviceArray VortanBackend<T>::allocate_result(std::uint64_t n, cudaStream_t caller, bool written_on_return) const {
  check_count(n, "Query", kMaxQueryCount);
  return allocate_array(n, caller, written_on_return);
}

template <typename T>
DeviceArray VortanBackend<T>::allocate_array(std::uint64_t n, cudaStream_t caller, bool written_on_return) const {
  DeviceBuffer<float> result(n, caller, "Could not allocate the result array.");
  cudaEvent_t written = nullptr;
  if (!written_on_return && result.get() != nullptr &&
      !VORTAN_CHECK(cudaEventCreateWithFlags(&written, cudaEventDisableTiming))) {
    (void)cudaGetLastError();
    throw DeviceAllocationError("Could not create the completion event of the result array.");
  }
  return DeviceArray(result.release(), CudaDeleter{device, written});
}

template <typename T>
template <typename Walk>
DeviceArray VortanBackend<T>::winding_number_call(float const* queries, std::uint64_t n, QuerySettings const& settings,
                                                  std::uint64_t stream_handle, Walk&& walk) const {
  auto const call_on = [&](cudaStream_t caller) {
    return WalkCall{reinterpret_cast<Vec3 const*>(queries), static_cast<unsigned>(n), settings, caller};
  };
  if constexpr (vortan::platform::kNativeHostWalks) {
    if (vortan::platform::native_host_queries()) {
      DeviceScope scope(device);
      auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
      DeviceArray result = allocate_result(n, caller, true);
      // The caller's work that writes the queries, and the result's fill, are on its stream.
      require(cudaStreamSynchronize(caller), "Waiting for the caller's stream failed");
      remember_queries_on_host(queries, n, settings);
      walk(call_on(caller), result.get());
      return result;
    }
  }
  return answer(stream_handle, [&](cudaStream_t caller) {
    DeviceArray result = allocate_result(n, caller);
    remember_queries(queries, n, settings, caller);
    walk(call_on(caller), result.get());
    return result;
  });
}

template <typename T>
DeviceArray VortanBackend<T>::brute_force(float const* queries, std::uint64_t n, float epsilon,
                                          std::uint64_t stream_handle) const {
  QuerySettings const settings = resolve_query_settings<T>(-1.0f, epsilon, true);
  return winding_number_call(queries, n, settings, stream_handle, [&](WalkCall const& call, float* output) {
    walks().exact_sums(scene.built, call, output);
  });
}

template <typename T>
DeviceArray VortanBackend<T>::compute(float const* queries, std::uint64_t n, float beta, float epsilon,
                                      std::uint64_t stream_handle) const {
  QuerySettings const settings = resolve_query_settings<T>(beta, epsilon, false);
  return winding_number_call(queries, n, settings, stream_handle,
                             [&](WalkCall const& call, float* output) { winding_numbers(call, output); });
}

template <typename T>
void VortanBackend<T>::winding_numbers(WalkCall const& call, float* output) const {
  if (scene.count == 0) {
    // Nothing to sum: every winding number is 0, written by the time the call returns where its walks are.
    if (call.count > 0) VORTAN_CHECK(cudaMemsetAsync(output, 0, 4 * std::uint64_t{call.count}, call.caller));
    if (vortan::platform::native_host_queries()) VORTAN_CHECK(cudaStreamSynchronize(call.caller));
    return;
  }
  walks().winding_numbers(scene.built, call, output);
}

template class VortanBackend<Triangle>;
template class VortanBackend<PointNormal>;
