// The engine's queries: hierarchical and exact winding numbers into result arrays on the caller's stream.
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <string>

#include "bvh8.h"
#include "geometry.h"
#include "host/host_queries.h"
#include "kernels/brute_force.h"
#include "kernels/traversal.h"
#include "platform/host_queries.h"
#include "tailor_coefficients.h"
#include "vortan_cuda/backend_counts.h"
#include "vortan_cuda/runtime_failure.h"
#include "vortan_cuda/scene.h"
#include "vortan_cuda/vortan_backend.h"
#include "walk_settings.h"

using vortan_cuda::check_count;
using vortan_cuda::leaf_count_of;

using vortan_cuda::require;
// A query whose evaluation kernel did not start has no result to hand out.
constexpr std::string_view kNotLaunched = " could not launch its evaluation kernel";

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
void VortanBackend<T>::wait_for_inputs(cudaStream_t caller) const {
  require(cudaStreamSynchronize(caller), "Waiting for the caller's stream failed");
  require(cudaEventSynchronize(build_done_event.get()), vortan_cuda::kBuildWaitFailed);
}

template <typename T>
void VortanBackend<T>::wait_for_build(cudaStream_t caller) const {
  require(cudaStreamWaitEvent(caller, build_done_event.get(), 0), vortan_cuda::kBuildWaitFailed);
}

template <typename T>
DeviceArray VortanBackend<T>::allocate_result(std::uint64_t n, cudaStream_t caller) const {
  check_count(n, "Query", kMaxQueryCount);
  return allocate_array(n, caller);
}

template <typename T>
DeviceArray VortanBackend<T>::allocate_array(std::uint64_t n, cudaStream_t caller) const {
  DeviceBuffer<float> result(n, caller, "Could not allocate the result array.");
  cudaEvent_t written = nullptr;
  if (result.get() != nullptr && !VORTAN_CHECK(cudaEventCreateWithFlags(&written, cudaEventDisableTiming))) {
    (void)cudaGetLastError();
    throw DeviceAllocationError("Could not create the completion event of the result array.");
  }
  return DeviceArray(result.release(), CudaDeleter{device, written});
}

template <typename T>
DeviceArray VortanBackend<T>::brute_force(float const* queries, std::uint64_t n, float epsilon,
                                          std::uint64_t stream_handle) const {
  DeviceScope scope(device);
  auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
  DeviceArray result = allocate_result(n, caller);
  QuerySettings const settings = resolve_query_settings<T>(-1.0f, epsilon, true);
  remember_queries(queries, n, settings, caller);
  if (vortan::platform::native_host_queries()) {
    wait_for_inputs(caller);
    vortan::host::compute_brute_force<T>(
        reinterpret_cast<Vec3 const*>(queries), SoAView<T>{primitives_soa.get(), count}, static_cast<unsigned>(n),
        static_cast<unsigned>(count), result.get(), settings.epsilon, frame, vortan::platform::host_query_threads());
    mark_written(result, caller);
    track_caller_stream(caller);
    return result;
  }
  // The primitives are read: the build must have passed.
  wait_for_build(caller);
  require(compute_brute_force<T>(reinterpret_cast<Vec3 const*>(queries), primitives_soa.get(), static_cast<unsigned>(n),
                                 static_cast<unsigned>(count), result.get(), settings.epsilon, caller, frame),
          "brute_force", kNotLaunched);
  mark_written(result, caller);
  track_caller_stream(caller);
  return result;
}

template <typename T>
DeviceBuffer<unsigned> VortanBackend<T>::sort_queries(Vec3 const* queries, std::uint64_t n, cudaStream_t caller) const {
  auto const policy = vortan::platform::thrust_policy_on(caller);
  constexpr char const* kWhat = "Could not allocate a temporary buffer of the query.";
  DeviceBuffer<unsigned> query_order(n, caller, kWhat);
  DeviceBuffer<std::uint64_t> query_morton_codes(n, caller, kWhat);
  compute_morton_codes<Vec3>(policy, queries, n, morton_box, frame, query_morton_codes.get());
  thrust::sequence(policy, query_order.get(), query_order.get() + n);
  thrust::stable_sort_by_key(policy, query_morton_codes.get(), query_morton_codes.get() + n, query_order.get());
  return query_order;
}

template <typename T>
ComputeWindingNumbersParams<T> VortanBackend<T>::walk_params(Vec3 const* queries, unsigned const* query_order,
                                                             std::uint64_t n, QuerySettings const& settings,
                                                             unsigned long long* work_counter, float* output) const {
  auto const internal = static_cast<unsigned>(leaf_count_of(count) - 1);
  return {queries,
          query_order,
          bvh8_nodes.get(),
          leaf_pointers.get(),
          internal_coefficients.get(),
          leaf_coefficients.get(),
          node_aabbs.get() + internal,
          SoAView<T>{primitives_soa.get(), count},
          static_cast<unsigned>(n),
          static_cast<unsigned>(count),
          output,
          work_counter,
          settings.beta,
          settings.epsilon,
          traversal_stack_capacity(depth),
          frame};
}

template <typename T>
DeviceArray VortanBackend<T>::compute(float const* queries, std::uint64_t n, float beta, float epsilon,
                                      std::uint64_t stream_handle) const {
  DeviceScope scope(device);
  auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
  DeviceArray result = allocate_result(n, caller);
  QuerySettings const settings = resolve_query_settings<T>(beta, epsilon, false);
  remember_queries(queries, n, settings, caller);
  if (count == 0) {
    // Nothing to sum: every winding number is 0.
    if (n > 0) VORTAN_CHECK(cudaMemsetAsync(result.get(), 0, 4 * n, caller));
    mark_written(result, caller);
    track_caller_stream(caller);
    return result;
  }
  auto const points = reinterpret_cast<Vec3 const*>(queries);
  if (vortan::platform::native_host_queries()) {
    wait_for_inputs(caller);
    vortan::host::compute_winding_numbers<T>(walk_params(points, nullptr, n, settings, nullptr, result.get()),
                                             *host_child_records, node_count, vortan::platform::host_query_threads());
    mark_written(result, caller);
    track_caller_stream(caller);
    return result;
  }
  DeviceBuffer<unsigned> query_order = sort_queries(points, n, caller);
  wait_for_build(caller);
  DeviceBuffer<unsigned long long> work_counter(1, caller, "Could not allocate a temporary buffer of the query.");
  ComputeWindingNumbersParams<T> const params =
      walk_params(points, query_order.get(), n, settings, work_counter.get(), result.get());
  cudaError_t const launched = compute_winding_numbers<T>(params, device, caller);
  query_order.reset();
  work_counter.reset();
  require(launched, "compute", kNotLaunched);
  mark_written(result, caller);
  track_caller_stream(caller);
  return result;
}

template class VortanBackend<Triangle>;
template class VortanBackend<PointNormal>;
