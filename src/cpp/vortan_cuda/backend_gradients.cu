// The engine's gradients: vector-Jacobian products of its winding numbers with respect to the queries, the
// scaled normals and the positions, and the read-back of the scaled normals.
#include <stdexcept>
#include <string>
#include <type_traits>

#include "bvh8.h"
#include "geometry.h"
#include "kernels/distance_adjoints.h"
#include "kernels/gradient_scatter.h"
#include "kernels/gradient_traversal.h"
#include "kernels/traversal.h"
#include "part_layout.h"
#include "runtime_failure.h"
#include "tailor_coefficients.h"
#include "vortan_cuda/backend_counts.h"
#include "vortan_cuda/vortan_backend.h"
#include "walk_executor.h"
#include "walk_settings.h"

namespace {

using vortan_cuda::require;
// A gradient that could not be computed is no gradient: "<step> failed: <reason>".
constexpr std::string_view kFailed = " failed";

void clear(float* array, std::uint64_t floats, cudaStream_t caller) {
  if (floats > 0) require(cudaMemsetAsync(array, 0, floats * sizeof(float), caller), "clearing the gradient", kFailed);
}

}  // namespace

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
        "copying the queries", kFailed);
  }
  VORTAN_CHECK(cudaEventRecord(latest->ready.get(), stream.get()));
  latest->count = n;
  latest->settings = settings;
}

template <typename T>
WalkCall VortanBackend<T>::resolve(GradientBatch const& batch, std::uint64_t grad_count, cudaStream_t caller) const {
  Vec3 const* queries = nullptr;
  std::uint64_t queries_count = 0;
  QuerySettings settings{-1.0f, -1.0f, false};
  if (batch.has_queries) {
    queries = reinterpret_cast<Vec3 const*>(batch.queries);
    queries_count = batch.count;
  } else if (latest) {
    VORTAN_CHECK(cudaStreamWaitEvent(caller, latest->ready.get(), 0));
    queries = reinterpret_cast<Vec3 const*>(latest->points.get());
    queries_count = latest->count;
    settings = latest->settings;
  } else {
    throw std::runtime_error(
        "No queries to differentiate at: call compute or brute_force first, or pass queries= to the gradient.");
  }
  if (grad_count != queries_count) {
    throw std::invalid_argument("grad_output holds " + std::to_string(grad_count) + " values, but there are " +
                                std::to_string(queries_count) + " queries: one value per query is needed.");
  }
  settings = resolve_query_settings<T>(batch.beta.value_or(settings.beta), batch.epsilon.value_or(settings.epsilon),
                                       batch.exact.value_or(settings.exact));
  return gradient_call(queries, queries_count, settings, caller);
}

template <typename T>
WalkCall VortanBackend<T>::gradient_call(Vec3 const* queries, std::uint64_t n, QuerySettings settings,
                                         cudaStream_t caller) const {
  // A single leaf cluster is summed exactly by the evaluation too.
  if (single_leaf_cluster(count)) settings.exact = true;
  return {queries, static_cast<unsigned>(n), settings, caller};
}

template <typename T>
void VortanBackend<T>::normal_gradients(float const* weights, WalkCall const& call, float factor,
                                        float* gradients) const {
  clear(gradients, 3 * count, call.caller);
  DeviceBuffer<float> const ordered = primitive_gradients(weights, call, PrimitivePart::Normals);
  require(scatter_soa_rows(ordered.get(), 0, 3, sorted_indices.get(), static_cast<unsigned>(count), factor, gradients,
                           call.caller),
          "ordering the gradient", kFailed);
}

template <typename T>
DeviceBuffer<float> VortanBackend<T>::primitive_gradients(float const* grad_output, WalkCall const& call,
                                                          PrimitivePart part) const {
  constexpr char const* kWhat = "Could not allocate a temporary buffer of the gradient.";
  cudaStream_t const caller = call.caller;
  std::uint64_t const floats = part_floats<T>(part) * count;
  DeviceBuffer<float> gradients(floats, caller, kWhat);
  if (count == 0) return gradients;
  require(cudaMemsetAsync(gradients.get(), 0, floats * sizeof(float), caller), "clearing the gradient", kFailed);
  if (call.settings.exact) {
    walks().primitive_adjoints(built, call, {grad_output, nullptr, nullptr, gradients.get(), part});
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
  walks().primitive_adjoints(built, call, adjoints);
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
  return answer(stream_handle, [&](cudaStream_t caller) {
    WalkCall const call = resolve(batch, n, caller);
    DeviceArray result = allocate_array(3 * n, caller);
    clear(result.get(), 3 * n, caller);
    if (count > 0 && n > 0) walks().query_gradients(built, call, grad_output, result.get());
    return result;
  });
}

template <typename T>
DeviceArray VortanBackend<T>::grad_normals(float const* grad_output, std::uint64_t n, GradientBatch const& batch,
                                           std::uint64_t stream_handle) const {
  return answer(stream_handle, [&](cudaStream_t caller) {
    WalkCall const call = resolve(batch, n, caller);
    DeviceArray result = allocate_array(3 * count, caller);
    if constexpr (std::is_same_v<T, PointNormal>) {
      // Scaled normals are areas: a derivative by them shrinks with the square of the frame's scale.
      normal_gradients(grad_output, call, frame.scale * frame.scale, result.get());
    } else {
      clear(result.get(), 3 * count, caller);
    }
    return result;
  });
}

template <typename T>
DeviceArray VortanBackend<T>::grad_points(float const* grad_output, std::uint64_t n, GradientBatch const& batch,
                                          std::uint64_t stream_handle) const {
  return answer(stream_handle, [&](cudaStream_t caller) {
    WalkCall const call = resolve(batch, n, caller);
    DeviceBuffer<float> const gradients = primitive_gradients(grad_output, call, PrimitivePart::Positions);
    return position_rows_of(gradients.get(), frame.scale, caller);
  });
}

template <typename T>
DeviceArray VortanBackend<T>::position_rows_of(float const* gradients, float factor, cudaStream_t caller) const {
  constexpr unsigned rows = std::is_same_v<T, PointNormal> ? 3 : 9;
  std::uint64_t const floats = mesh_vertex_count ? 3 * *mesh_vertex_count : rows * count;
  DeviceArray result = allocate_array(floats, caller);
  clear(result.get(), floats, caller);
  auto const primitives = static_cast<unsigned>(count);
  if (count > 0) {
    if (mesh_vertex_count) {
      require(accumulate_vertex_rows(gradients, sorted_indices.get(), mesh_indices.get(), primitives, factor,
                                     result.get(), caller),
              "summing the vertex gradients", kFailed);
    } else {
      require(scatter_soa_rows(gradients, 0, rows, sorted_indices.get(), primitives, factor, result.get(), caller),
              "ordering the gradient", kFailed);
    }
  }
  return result;
}

template <typename T>
DeviceArray VortanBackend<T>::grad_signed_distance_points(float const* grad_output, float const* queries,
                                                          std::uint64_t n, float beta, float max_distance,
                                                          std::uint64_t stream_handle) const {
  return answer(stream_handle, [&](cudaStream_t caller) {
    vortan_cuda::check_count(n, "Query", kMaxQueryCount);
    constexpr char const* kWhat = "Could not allocate a temporary buffer of the gradient.";
    DeviceBuffer<float> distance(n, caller, kWhat);
    DeviceBuffer<float> grad_queries(3 * n, caller, kWhat);
    DeviceBuffer<unsigned> nearest(n, caller, kWhat);
    signed_distances(queries, n, beta, max_distance, distance.get(), grad_output, grad_queries.get(), caller,
                     nearest.get());
    std::uint64_t const floats = (std::is_same_v<T, PointNormal> ? 3 : 9) * count;
    DeviceBuffer<float> adjoints(floats, caller, kWhat);
    clear(adjoints.get(), floats, caller);
    require(scatter_distance_adjoints(SoAView<T>{primitives_soa.get(), count}, static_cast<unsigned>(count), frame,
                                      reinterpret_cast<Vec3 const*>(queries), nearest.get(), grad_queries.get(),
                                      static_cast<unsigned>(n), adjoints.get(), caller),
            "handing the gradient to the primitives", kFailed);
    return position_rows_of(adjoints.get(), 1.0f, caller);
  });
}

template <typename T>
DeviceArray VortanBackend<T>::get_normals() const {
  if constexpr (!std::is_same_v<T, PointNormal>) {
    throw std::runtime_error("Normals are not explicitly stored for triangle based geometry.");
  } else {
    return answer(reinterpret_cast<std::uint64_t>(cudaStreamLegacy), [&](cudaStream_t caller) {
      DeviceArray result = allocate_array(3 * count, caller);
      clear(result.get(), 3 * count, caller);
      wait_for_build(caller);
      float const inv_scale = 1.0f / frame.scale;
      require(scatter_soa_rows(primitives_soa.get(), 3, 3, sorted_indices.get(), static_cast<unsigned>(count),
                               inv_scale * inv_scale, result.get(), caller),
              "reading the normals", kFailed);
      return result;
    });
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
  template DeviceArray VortanBackend<T>::get_normals() const;                                                          \
  template DeviceArray VortanBackend<T>::position_rows_of(float const*, float, cudaStream_t) const;                    \
  template DeviceArray VortanBackend<T>::grad_signed_distance_points(float const*, float const*, std::uint64_t, float, \
                                                                     float, std::uint64_t) const;
VORTAN_INSTANTIATE_GRADIENTS(Triangle)
VORTAN_INSTANTIATE_GRADIENTS(PointNormal)
template void VortanBackend<PointNormal>::normal_gradients(float const*, WalkCall const&, float, float*) const;
template WalkCall VortanBackend<PointNormal>::gradient_call(Vec3 const*, std::uint64_t, QuerySettings,
                                                            cudaStream_t) const;
