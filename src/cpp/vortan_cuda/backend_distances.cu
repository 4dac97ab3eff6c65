// The engine's nearest-first queries: closest points, signed distances and nearest neighbours into result arrays
// on the caller's stream.
#include <cmath>
#include <stdexcept>
#include <string>

#include "bvh8.h"
#include "geometry.h"
#include "kernels/closest_points.h"
#include "kernels/traversal.h"
#include "vortan_cuda/backend_counts.h"
#include "vortan_cuda/vortan_backend.h"
#include "walk_executor.h"
#include "walk_settings.h"

using vortan_cuda::check_count;

namespace {

// The bound of a search in the frame: the caller's max_distance scaled (exactly), squared; NaN is refused.
float frame_bound_sq(float max_distance, Frame const& frame) {
  if (!(max_distance >= 0.0f)) {
    throw std::invalid_argument("max_distance must be a non-negative number, not " + std::to_string(max_distance) +
                                ".");
  }
  float const scaled = max_distance * frame.scale;
  return scaled * scaled;
}

// The call of a nearest-first walk: its queries alone (it reads no settings).
WalkCall nearest_call(float const* queries, std::uint64_t n, cudaStream_t caller) {
  return {reinterpret_cast<Vec3 const*>(queries), static_cast<unsigned>(n), QuerySettings{}, caller};
}

}  // namespace

template <typename T>
typename VortanBackend<T>::ClosestPointArrays VortanBackend<T>::closest_points(float const* queries, std::uint64_t n,
                                                                               float max_distance,
                                                                               std::uint64_t stream_handle) const {
  DeviceScope scope(device);
  auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
  float const bound_sq = frame_bound_sq(max_distance, scene.frame);
  ClosestPointArrays result{allocate_result(n, caller), allocate_array(n, caller), allocate_array(3 * n, caller)};
  ClosestPointsParams<T> const params{scene.nearest_queries(queries, n),
                                      bound_sq,
                                      nullptr,
                                      result.distance.get(),
                                      reinterpret_cast<unsigned*>(result.index.get()),
                                      result.point.get()};
  walks().closest_points(scene.built, nearest_call(queries, n, caller), params);
  for (DeviceArray const* array : {&result.distance, &result.index, &result.point}) mark_written(*array, caller);
  track_caller_stream(caller);
  return result;
}

template <typename T>
void VortanBackend<T>::signed_distances(float const* queries, std::uint64_t n, float beta, float max_distance,
                                        float* distance, float const* grad_output, float* grad_queries,
                                        cudaStream_t caller, unsigned* nearest_position) const {
  float const bound_sq = frame_bound_sq(max_distance, scene.frame);
  DeviceBuffer<float> winding(n, caller, "Could not allocate a temporary buffer of the query.");
  WalkCall const call = nearest_call(queries, n, caller);
  winding_numbers({call.queries, call.count, resolve_query_settings<T>(beta, -1.0f, false), caller}, winding.get());
  ClosestPointsParams<T> params{scene.nearest_queries(queries, n), bound_sq, winding.get(), distance, nullptr, nullptr};
  params.grad_output = grad_output;
  params.grad_queries = grad_queries;
  params.nearest_position = nearest_position;
  walks().closest_points(scene.built, call, params);
}

template <typename T>
DeviceArray VortanBackend<T>::signed_distance(float const* queries, std::uint64_t n, float beta, float max_distance,
                                              std::uint64_t stream_handle) const {
  return answer(stream_handle, [&](cudaStream_t caller) {
    DeviceArray result = allocate_result(n, caller);
    signed_distances(queries, n, beta, max_distance, result.get(), nullptr, nullptr, caller);
    return result;
  });
}

template <typename T>
DeviceArray VortanBackend<T>::grad_signed_distance(float const* grad_output, float const* queries, std::uint64_t n,
                                                   float beta, float max_distance, std::uint64_t stream_handle) const {
  return answer(stream_handle, [&](cudaStream_t caller) {
    check_count(n, "Query", kMaxQueryCount);
    DeviceArray result = allocate_array(3 * n, caller);
    DeviceBuffer<float> distance(n, caller, "Could not allocate a temporary buffer of the query.");
    signed_distances(queries, n, beta, max_distance, distance.get(), grad_output, result.get(), caller);
    return result;
  });
}

template <typename T>
typename VortanBackend<T>::NeighbourArrays VortanBackend<T>::nearest_neighbours(
    float const* queries, std::uint64_t n, unsigned k,
    std::uint64_t stream_handle) const requires std::same_as<T, PointNormal> {
  DeviceScope scope(device);
  auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
  if (k < 1 || k > kMaxNeighbours) {
    throw std::invalid_argument("k must be between 1 and " + std::to_string(kMaxNeighbours) + ", not " +
                                std::to_string(k) + ".");
  }
  check_count(n * k, "Query times k", kMaxQueryCount);
  NeighbourArrays result{allocate_array(n * k, caller), allocate_array(n * k, caller)};
  NearestNeighboursParams<T> const params{scene.nearest_queries(queries, n), k, result.distance.get(),
                                          reinterpret_cast<unsigned*>(result.index.get())};
  walks().nearest_neighbours(scene.built, nearest_call(queries, n, caller), params);
  mark_written(result.distance, caller);
  mark_written(result.index, caller);
  track_caller_stream(caller);
  return result;
}

template class VortanBackend<Triangle>;
template class VortanBackend<PointNormal>;
