// The engine's gradients: vector-Jacobian products of its winding numbers with respect to the queries, the
// scaled normals and the positions, and the read-back of the scaled normals.
#include <stdexcept>
#include <string>
#include <type_traits>

#include "bvh8.h"
#include "geometry.h"
#include "host/host_gradients.h"
#include "kernels/brute_force_gradients.h"
#include "kernels/gradient_scatter.h"
#include "kernels/gradient_traversal.h"
#include "kernels/traversal.h"
#include "part_layout.h"
#include "platform/host_queries.h"
#include "tailor_coefficients.h"
#include "vortan_cuda/backend_counts.h"
#include "vortan_cuda/runtime_failure.h"
#include "vortan_cuda/vortan_backend.h"
#include "walk_settings.h"

namespace {

using vortan_cuda::require;
// A gradient that could not be computed is no gradient: "<step> failed: <reason>".
constexpr std::string_view kFailed = " failed";

void clear(DeviceArray const& array, std::uint64_t floats, cudaStream_t caller) {
  if (floats > 0)
    require(cudaMemsetAsync(array.get(), 0, floats * sizeof(float), caller), "clearing the gradient", kFailed);
}

}  // namespace

template <typename T>
struct VortanBackend<T>::ResolvedBatch {
  Vec3 const* queries;
  std::uint64_t count;
  QuerySettings settings;
};

template <typename T>
void VortanBackend<T>::remember_queries(float const* queries, std::uint64_t n, QuerySettings const& settings,
                                        cudaStream_t caller) const {
  if (!latest) {
    latest.emplace();
  } else {
    wait_for_served_streams();  // gradients on caller streams may still read the previous copy
  }
  // The copy is made on the engine's stream, after the caller's work that wrote the queries.
  VORTAN_CHECK(cudaEventRecord(latest->caller_ready.get(), caller));
  VORTAN_CHECK(cudaStreamWaitEvent(stream.get(), latest->caller_ready.get(), 0));
  latest->points = DeviceBuffer<float>(3 * n, stream.get(), "Could not allocate the engine's copy of the queries.");
  if (n > 0) {
    require(
        cudaMemcpyAsync(latest->points.get(), queries, 3 * n * sizeof(float), cudaMemcpyDeviceToDevice, stream.get()),
        "copying the queries");
  }
  VORTAN_CHECK(cudaEventRecord(latest->ready.get(), stream.get()));
  latest->count = n;
  latest->settings = settings;
}

template <typename T>
typename VortanBackend<T>::ResolvedBatch VortanBackend<T>::resolve(GradientBatch const& batch, std::uint64_t grad_count,
                                                                   cudaStream_t caller) const {
  ResolvedBatch resolved{};
  if (batch.has_queries) {
    resolved = {reinterpret_cast<Vec3 const*>(batch.queries), batch.count, {-1.0f, -1.0f, false}};
  } else if (latest) {
    VORTAN_CHECK(cudaStreamWaitEvent(caller, latest->ready.get(), 0));
    resolved = {reinterpret_cast<Vec3 const*>(latest->points.get()), latest->count, latest->settings};
  } else {
    throw std::runtime_error(
        "No queries to differentiate at: call compute or brute_force first, or pass queries= to the gradient.");
  }
  if (grad_count != resolved.count) {
    throw std::invalid_argument("grad_output holds " + std::to_string(grad_count) + " values, but there are " +
                                std::to_string(resolved.count) + " queries: one value per query is needed.");
  }
  QuerySettings& settings = resolved.settings;
  settings = resolve_query_settings<T>(batch.beta.value_or(settings.beta), batch.epsilon.value_or(settings.epsilon),
                                       batch.exact.value_or(settings.exact));
  // A single leaf cluster is summed exactly by the evaluation too.
  if (count <= kLeafSize) settings.exact = true;
  return resolved;
}

template <typename T>
DeviceBuffer<float> VortanBackend<T>::primitive_gradients(float const* grad_output, ResolvedBatch const& batch,
                                                          PrimitivePart part, cudaStream_t caller) const {
  constexpr char const* kWhat = "Could not allocate a temporary buffer of the gradient.";
  std::uint64_t const floats = part_floats<T>(part) * count;
  DeviceBuffer<float> gradients(floats, caller, kWhat);
  if (count == 0) return gradients;
  require(cudaMemsetAsync(gradients.get(), 0, floats * sizeof(float), caller), "clearing the gradient", kFailed);
  wait_for_build(caller);
  auto const n = static_cast<unsigned>(batch.count);
  bool const native = vortan::platform::native_host_queries();
  if (native && batch.settings.exact) {
    wait_for_inputs(caller);
    PrimitiveAdjoints const adjoints{grad_output, nullptr, nullptr, gradients.get(), part};
    vortan::host::accumulate_primitive_adjoints<T>(
        walk_params(batch.queries, nullptr, n, batch.settings, nullptr, nullptr), adjoints, *host_child_records,
        node_count, true, vortan::platform::host_query_threads());
    return gradients;
  }
  if (batch.settings.exact) {
    require(compute_primitive_gradients_brute_force<T>(batch.queries, grad_output, primitives_soa.get(), n,
                                                       static_cast<unsigned>(count), part, gradients.get(),
                                                       batch.settings.epsilon, caller, frame),
            "the exact gradient", kFailed);
    return gradients;
  }
  auto const leaves = vortan_cuda::leaf_count_of(count);
  DeviceBuffer<TailorCoefficients> node_adjoints(node_count, caller, kWhat);
  DeviceBuffer<TailorCoefficients> leaf_adjoints(leaves, caller, kWhat);
  require(cudaMemsetAsync(node_adjoints.get(), 0, node_count * sizeof(TailorCoefficients), caller),
          "clearing the gradient", kFailed);
  require(cudaMemsetAsync(leaf_adjoints.get(), 0, leaves * sizeof(TailorCoefficients), caller), "clearing the gradient",
          kFailed);
  PrimitiveAdjoints const adjoints{grad_output, node_adjoints.get(), leaf_adjoints.get(), gradients.get(), part};
  if (native) {
    wait_for_inputs(caller);
    vortan::host::accumulate_primitive_adjoints<T>(
        walk_params(batch.queries, nullptr, n, batch.settings, nullptr, nullptr), adjoints, *host_child_records,
        node_count, false, vortan::platform::host_query_threads());
  } else {
    DeviceBuffer<unsigned> query_order = sort_queries(batch.queries, n, caller);
    DeviceBuffer<unsigned long long> work_counter(1, caller, kWhat);
    ComputeWindingNumbersParams<T> const params =
        walk_params(batch.queries, query_order.get(), n, batch.settings, work_counter.get(), nullptr);
    require(accumulate_primitive_adjoints<T>(params, adjoints, device, caller), "the hierarchical gradient", kFailed);
  }
  auto const internal = static_cast<unsigned>(leaves - 1);
  HierarchyLinks const links{bvh8_nodes.get(), bvh8_parents.get(), leaf_owner.get(), node_aabbs.get() + internal,
                             static_cast<unsigned>(leaves)};
  require(propagate_record_adjoints<T>(links, adjoints, SoAView<T>{primitives_soa.get(), count},
                                       static_cast<unsigned>(count), caller),
          "the hierarchical gradient", kFailed);
  return gradients;
}

template <typename T>
DeviceArray VortanBackend<T>::grad_queries(float const* grad_output, std::uint64_t n, GradientBatch const& batch,
                                           std::uint64_t stream_handle) const {
  DeviceScope scope(device);
  auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
  ResolvedBatch const resolved = resolve(batch, n, caller);
  DeviceArray result = allocate_array(3 * n, caller);
  clear(result, 3 * n, caller);
  if (count > 0 && n > 0 && vortan::platform::native_host_queries()) {
    wait_for_inputs(caller);
    vortan::host::compute_query_gradients<T>(
        walk_params(resolved.queries, nullptr, n, resolved.settings, nullptr, nullptr), grad_output, result.get(),
        *host_child_records, node_count, resolved.settings.exact, vortan::platform::host_query_threads());
  } else if (count > 0 && n > 0) {
    wait_for_build(caller);
    if (resolved.settings.exact) {
      require(compute_query_gradients_brute_force<T>(resolved.queries, grad_output, primitives_soa.get(),
                                                     static_cast<unsigned>(n), static_cast<unsigned>(count),
                                                     result.get(), resolved.settings.epsilon, caller, frame),
              "the exact gradient", kFailed);
    } else {
      constexpr char const* kWhat = "Could not allocate a temporary buffer of the gradient.";
      DeviceBuffer<unsigned> query_order = sort_queries(resolved.queries, n, caller);
      DeviceBuffer<unsigned long long> work_counter(1, caller, kWhat);
      ComputeWindingNumbersParams<T> const params =
          walk_params(resolved.queries, query_order.get(), n, resolved.settings, work_counter.get(), nullptr);
      require(compute_query_gradients<T>(params, grad_output, result.get(), device, caller),
              "the hierarchical gradient", kFailed);
    }
  }
  mark_written(result, caller);
  track_caller_stream(caller);
  return result;
}

template <typename T>
DeviceArray VortanBackend<T>::grad_normals(float const* grad_output, std::uint64_t n, GradientBatch const& batch,
                                           std::uint64_t stream_handle) const {
  DeviceScope scope(device);
  auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
  ResolvedBatch const resolved = resolve(batch, n, caller);
  DeviceArray result = allocate_array(3 * count, caller);
  clear(result, 3 * count, caller);
  if constexpr (std::is_same_v<T, PointNormal>) {
    DeviceBuffer<float> const gradients = primitive_gradients(grad_output, resolved, PrimitivePart::Normals, caller);
    // Scaled normals are areas: a derivative by them shrinks with the square of the frame's scale.
    require(scatter_soa_rows(gradients.get(), 0, 3, sorted_indices.get(), static_cast<unsigned>(count),
                             frame.scale * frame.scale, result.get(), caller),
            "ordering the gradient", kFailed);
  }
  mark_written(result, caller);
  track_caller_stream(caller);
  return result;
}

template <typename T>
DeviceArray VortanBackend<T>::grad_points(float const* grad_output, std::uint64_t n, GradientBatch const& batch,
                                          std::uint64_t stream_handle) const {
  DeviceScope scope(device);
  auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
  ResolvedBatch const resolved = resolve(batch, n, caller);
  constexpr unsigned rows = std::is_same_v<T, PointNormal> ? 3 : 9;
  std::uint64_t const floats = mesh_vertex_count ? 3 * *mesh_vertex_count : rows * count;
  DeviceArray result = allocate_array(floats, caller);
  clear(result, floats, caller);
  DeviceBuffer<float> const gradients = primitive_gradients(grad_output, resolved, PrimitivePart::Positions, caller);
  auto const primitives = static_cast<unsigned>(count);
  if (count > 0) {
    if (mesh_vertex_count) {
      require(accumulate_vertex_rows(gradients.get(), sorted_indices.get(), mesh_indices.get(), primitives, frame.scale,
                                     result.get(), caller),
              "summing the vertex gradients", kFailed);
    } else {
      require(scatter_soa_rows(gradients.get(), 0, rows, sorted_indices.get(), primitives, frame.scale, result.get(),
                               caller),
              "ordering the gradient", kFailed);
    }
  }
  mark_written(result, caller);
  track_caller_stream(caller);
  return result;
}

template <typename T>
DeviceArray VortanBackend<T>::get_normals() const {
  if constexpr (!std::is_same_v<T, PointNormal>) {
    throw std::runtime_error("Normals are not explicitly stored for triangle based geometry.");
  } else {
    DeviceScope scope(device);
    cudaStream_t const caller = cudaStreamLegacy;
    DeviceArray result = allocate_array(3 * count, caller);
    clear(result, 3 * count, caller);
    wait_for_build(caller);
    float const inv_scale = 1.0f / frame.scale;
    require(scatter_soa_rows(primitives_soa.get(), 3, 3, sorted_indices.get(), static_cast<unsigned>(count),
                             inv_scale * inv_scale, result.get(), caller),
            "reading the normals", kFailed);
    mark_written(result, caller);
    track_caller_stream(caller);
    return result;
  }
}

#define VORTAN_INSTANTIATE_GRADIENTS(T)                                                                                \
  template void VortanBackend<T>::remember_queries(float const*, std::uint64_t, QuerySettings const&, cudaStream_t)    \
      const;                                                                                                           \
  template DeviceArray VortanBackend<T>::grad_queries(float const*, std::uint64_t, GradientBatch const&,               \
                                                      std::uint64_t) const;                                            \
  template DeviceArray VortanBackend<T>::grad_normals(float const*, std::uint64_t, GradientBatch const&,               \
                                                      std::uint64_t) const;                                            \
  template DeviceArray VortanBackend<T>::grad_points(float const*, std::uint64_t, GradientBatch const&, std::uint64_t) \
      const;                                                                                                           \
  template DeviceArray VortanBackend<T>::get_normals() const;
VORTAN_INSTANTIATE_GRADIENTS(Triangle)
VORTAN_INSTANTIATE_GRADIENTS(PointNormal)
