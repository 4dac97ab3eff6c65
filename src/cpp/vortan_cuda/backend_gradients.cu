// The engine's gradients: vector-Jacobian products of its winding numbers with respect to the queries, the
// scaled normals and the positions, and the read-back of the scaled normals.
#include <cstring>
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
#include "vortan_cuda/hierarchy_gradients.h"
#include "vortan_cuda/vortan_backend.h"
#include "walk_executor.h"
#include "walk_settings.h"

namespace {

using vortan_cuda::require;
// A gradient that could not be computed is no gradient: "<step> failed: <reason>".
constexpr std::string_view kFailed = " failed";
constexpr char const* kCopyWaitFailed = "Waiting for the engine's stream before copying the queries failed";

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
  std::uint64_t const floats = 3 * n;
  float* const copy = queries_copy(floats);
  if (n > 0) {
    require(cudaMemcpyAsync(copy, queries, floats * sizeof(float), cudaMemcpyDeviceToDevice, stream.get()),
            "copying the queries", kFailed);
  }
  VORTAN_CHECK(cudaEventRecord(latest->ready.get(), stream.get()));
  latest->count = n;
  latest->settings = settings;
}

template <typename T>
void VortanBackend<T>::remember_queries_on_host(float const* queries, std::uint64_t n,
                                                QuerySettings const& settings) const {
  if (!latest) {
    latest.emplace();
  } else {
    // Gradients on caller streams may still read the previous copy.
    for (auto const& [caller, event] : served_streams) require(cudaEventSynchronize(event.get()), kCopyWaitFailed);
  }
  std::uint64_t const floats = 3 * n;
  float* const copy = queries_copy(floats);
  // The engine's stream fills a new buffer, and may still hold the previous copy.
  require(cudaStreamSynchronize(stream.get()), kCopyWaitFailed);
  if (n > 0) std::memcpy(copy, queries, floats * sizeof(float));
  latest->count = n;
  latest->settings = settings;
}

template <typename T>
float* VortanBackend<T>::queries_copy(std::uint64_t floats) const {
  // A copy fits in the previous one's buffer unless that is too small, or more than twice too large (kept past
  // a large call's, it would hold memory nobody needs): a loop of calls of one size allocates once.
  std::uint64_t const held = latest->points.size();
  if (held < floats || held > 2 * floats) {
    latest->points = DeviceBuffer<float>(floats, stream.get(), "Could not allocate the engine's copy of the queries.");
  }
  return latest->points.get();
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
  return gradient_call(scene, queries, queries_count, settings, caller);
}

template <typename T>
WalkCall gradient_call(SceneHierarchy<T> const& scene, Vec3 const* queries, std::uint64_t n, QuerySettings settings,
                       cudaStream_t caller) {
  // A single leaf cluster is summed exactly by the evaluation too.
  if (single_leaf_cluster(scene.count)) settings.exact = true;
  return {queries, static_cast<unsigned>(n), settings, caller};
}

template <typename T>
void normal_gradients(SceneHierarchy<T> const& scene, WalkExecutor<T>& walks, float const* weights,
                      WalkCall const& call, float factor, float* gradients) {
  clear(gradients, 3 * scene.count, call.caller);
  DeviceBuffer<float> const ordered = primitive_gradients(scene, walks, weights, call, PrimitivePart::Normals);
  require(scatter_soa_rows(ordered.get(), 0, 3, scene.sorted_indices.get(), static_cast<unsigned>(scene.count), factor,
                           gradients, call.caller),
          "ordering the gradient", kFailed);
}

template <typename T>
DeviceBuffer<float> primitive_gradients(SceneHierarchy<T> const& scene, WalkExecutor<T>& walks,
                                        float const* grad_output, WalkCall const& call, PrimitivePart part) {
  constexpr char const* kWhat = "Could not allocate a temporary buffer of the gradient.";
  cudaStream_t const caller = call.caller;
  std::uint64_t const floats = part_floats<T>(part) * scene.count;
  DeviceBuffer<float> gradients(floats, caller, kWhat);
  if (scene.count == 0) return gradients;
  require(cudaMemsetAsync(gradients.get(), 0, floats * sizeof(float), caller), "clearing the gradient", kFailed);
  if (call.settings.exact) {
    walks.primitive_adjoints(scene.built, call, {grad_output, nullptr, nullptr, gradients.get(), part});
    return gradients;
  }
  auto const leaves = vortan_cuda::leaf_count_of(scene.count);
  DeviceBuffer<TailorCoefficients> node_adjoints(scene.node_count, caller, kWhat);
  DeviceBuffer<TailorCoefficients> leaf_adjoints(leaves, caller, kWhat);
  require(cudaMemsetAsync(node_adjoints.get(), 0, scene.node_count * sizeof(TailorCoefficients), caller),
          "clearing the gradient", kFailed);
  require(cudaMemsetAsync(leaf_adjoints.get(), 0, leaves * sizeof(TailorCoefficients), caller), "clearing the gradient",
          kFailed);
  PrimitiveAdjoints const adjoints{grad_output, node_adjoints.get(), leaf_adjoints.get(), gradients.get(), part};
  walks.primitive_adjoints(scene.built, call, adjoints);
  auto const internal = static_cast<unsigned>(leaves - 1);
  HierarchyLinks const links{scene.bvh8_nodes.get(), scene.bvh8_parents.get(), scene.leaf_owner.get(),
                             scene.node_aabbs.get() + internal, static_cast<unsigned>(leaves)};
  require(propagate_record_adjoints<T>(links, adjoints, SoAView<T>{scene.primitives_soa.get(), scene.count},
                                       static_cast<unsigned>(scene.count), caller),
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
    if (scene.count > 0 && n > 0) walks().query_gradients(scene.built, call, grad_output, result.get());
    return result;
  });
}

template <typename T>
DeviceArray VortanBackend<T>::grad_normals(float const* grad_output, std::uint64_t n, GradientBatch const& batch,
                                           std::uint64_t stream_handle) const {
  return answer(stream_handle, [&](cudaStream_t caller) {
    WalkCall const call = resolve(batch, n, caller);
    DeviceArray result = allocate_array(3 * scene.count, caller);
    if constexpr (std::is_same_v<T, PointNormal>) {
      // Scaled normals are areas: a derivative by them shrinks with the square of the frame's scale.
      normal_gradients(scene, walks(), grad_output, call, scene.frame.scale * scene.frame.scale, result.get());
    } else {
      clear(result.get(), 3 * scene.count, caller);
    }
    return result;
  });
}

template <typename T>
DeviceArray VortanBackend<T>::grad_points(float const* grad_output, std::uint64_t n, GradientBatch const& batch,
                                          std::uint64_t stream_handle) const {
  return answer(stream_handle, [&](cudaStream_t caller) {
    WalkCall const call = resolve(batch, n, caller);
    DeviceBuffer<float> const gradients =
        primitive_gradients(scene, walks(), grad_output, call, PrimitivePart::Positions);
    return position_rows_of(gradients.get(), scene.frame.scale, caller);
  });
}

template <typename T>
DeviceArray VortanBackend<T>::position_rows_of(float const* gradients, float factor, cudaStream_t caller) const {
  constexpr unsigned rows = std::is_same_v<T, PointNormal> ? 3 : 9;
  std::uint64_t const floats = scene.mesh_vertex_count ? 3 * *scene.mesh_vertex_count : rows * scene.count;
  DeviceArray result = allocate_array(floats, caller);
  clear(result.get(), floats, caller);
  auto const primitives = static_cast<unsigned>(scene.count);
  if (scene.count > 0) {
    if (scene.mesh_vertex_count) {
      require(accumulate_vertex_rows(gradients, scene.sorted_indices.get(), scene.mesh_indices.get(), primitives,
                                     factor, result.get(), caller),
              "summing the vertex gradients", kFailed);
    } else {
      require(
          scatter_soa_rows(gradients, 0, rows, scene.sorted_indices.get(), primitives, factor, result.get(), caller),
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
    std::uint64_t const floats = (std::is_same_v<T, PointNormal> ? 3 : 9) * scene.count;
    DeviceBuffer<float> adjoints(floats, caller, kWhat);
    clear(adjoints.get(), floats, caller);
    require(scatter_distance_adjoints(SoAView<T>{scene.primitives_soa.get(), scene.count},
                                      static_cast<unsigned>(scene.count), scene.frame,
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
      DeviceArray result = allocate_array(3 * scene.count, caller);
      clear(result.get(), 3 * scene.count, caller);
      wait_for_build(caller);
      float const inv_scale = 1.0f / scene.frame.scale;
      require(scatter_soa_rows(scene.primitives_soa.get(), 3, 3, scene.sorted_indices.get(),
                               static_cast<unsigned>(scene.count), inv_scale * inv_scale, result.get(), caller),
              "reading the normals", kFailed);
      return result;
    });
  }
}

#define VORTAN_INSTANTIATE_GRADIENTS(T)                                                                                \
  template void VortanBackend<T>::remember_queries(float const*, std::uint64_t, QuerySettings const&, cudaStream_t)    \
      const;                                                                                                           \
  template void VortanBackend<T>::remember_queries_on_host(float const*, std::uint64_t, QuerySettings const&) const;   \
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
template void normal_gradients<PointNormal>(SceneHierarchy<PointNormal> const&, WalkExecutor<PointNormal>&,
                                            float const*, WalkCall const&, float, float*);
template WalkCall gradient_call<PointNormal>(SceneHierarchy<PointNormal> const&, Vec3 const*, std::uint64_t,
                                             QuerySettings, cudaStream_t);
