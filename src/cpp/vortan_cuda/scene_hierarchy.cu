// The hierarchy's build and refits: Morton order, ordered primitives, binary tree, 8-wide hierarchy, radii and
// expansions.
#include <thrust/copy.h>
#include <thrust/fill.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/permutation_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bvh8.h"
#include "geometry.h"
#include "host/native_build.h"
#include "host/primitive_gathers.h"
#include "host/upward_pass.h"
#include "kernels/binary2bvh8.h"
#include "kernels/build_binary_tree.h"
#include "kernels/bvh8_m2m.h"
#include "kernels/closest_points.h"
#include "kernels/gradient_scatter.h"
#include "kernels/mesh.h"
#include "kernels/traversal.h"
#include "platform/host_queries.h"
#include "runtime_failure.h"
#include "tailor_coefficients.h"
#include "vortan_cuda/backend_counts.h"
#include "vortan_cuda/build_step.h"
#include "vortan_cuda/scene.h"
#include "vortan_cuda/scene_hierarchy.h"

using vortan_cuda::kBuildFailedAt;
using vortan_cuda::leaf_count_of;
using vortan_cuda::require;

namespace {

// A scene with a NaN or infinite coordinate has no bounds to take a frame from, and every winding number
// would be NaN; so would every answer near a point whose scaled normal is not finite: both are refused.
void refuse_non_finite(NonFinitePrimitives const& found, char const* kind, char const* part = "coordinate") {
  throw std::invalid_argument(std::to_string(found.count) + " " + kind + (found.count == 1 ? " has" : "s have") +
                              " a NaN or infinite " + part + ", the first at index " + std::to_string(found.first) +
                              ".");
}

// A scene too small for float32 to resolve without subnormal numbers is refused; a single point (no side, no
// subnormal coordinate) is not.
void refuse_unresolvable(SceneBox const& box) {
  double side = 0.0;
  side = std::max(side, double{box.hi.x} - box.lo.x);
  side = std::max(side, double{box.hi.y} - box.lo.y);
  side = std::max(side, double{box.hi.z} - box.lo.z);
  if (side >= kSmallestSceneSide || (side == 0.0 && box.subnormal == 0)) return;
  std::ostringstream message;
  message << "The scene spans " << side << " units: float32 resolves a scene smaller than 2^-100 ("
          << kSmallestSceneSide
          << ") only among its subnormal numbers, which the device arithmetic flushes to zero; scale it up.";
  throw std::invalid_argument(message.str());
}

template <typename U>
constexpr char const* kPrimitiveName = "triangle";
template <>
constexpr char const* kPrimitiveName<Vec3> = "point";

// Key of leaf cluster k: the sorted code of its first primitive.
struct EveryThirtySecond {
  __host__ __device__ std::uint64_t operator()(std::uint64_t k) const { return 32 * k; }
};

}  // namespace

template <typename T>
template <typename U>
void SceneHierarchy<T>::choose_frame_of(U const* input) {
  SceneBox const box = reduce_scene_box<U>(thrust_policy, input, count);
  if (box.non_finite != 0) refuse_non_finite(find_non_finite<U>(thrust_policy, input, count), kPrimitiveName<U>);
  refuse_unresolvable(box);
  frame = choose_frame(box);
  morton_box = morton_box_of(box, frame);
}

template <typename T>
template <typename U>
void SceneHierarchy<T>::initializeMortonCodes(U const* input, std::uint64_t* codes) {
  choose_frame_of(input);
  compute_morton_codes<U>(thrust_policy, input, count, morton_box, frame, codes);
}

template <typename T>
template <typename U, typename Gather>
void SceneHierarchy<T>::build(U const* morton_input, Gather&& gather) {
  cudaStream_t const s = stream;
  VORTAN_CHECK(cudaEventRecord(build_start_event.get(), s));
  if (count > 0) {
    DeviceBuffer<std::uint64_t> morton_codes(count, s, "Could not allocate the Morton codes of the build.");
    initializeMortonCodes(morton_input, morton_codes.get());
    thrust::sequence(thrust_policy, sorted_indices.get(), sorted_indices.get() + count);
    thrust::stable_sort_by_key(thrust_policy, morton_codes.get(), morton_codes.get() + count, sorted_indices.get());
    gather();
    // Leaf-cluster keys, kept for refits. The copy drains the stream, so the ordered primitives are complete from
    // here on.
    std::uint64_t const leaves = leaf_count_of(count);
    leaf_keys = DeviceBuffer<std::uint64_t>(leaves, s, "Could not allocate the leaf-cluster keys.");
    auto const firsts =
        thrust::make_transform_iterator(thrust::make_counting_iterator<std::uint64_t>(0), EveryThirtySecond{});
    thrust::copy_n(thrust_policy, thrust::make_permutation_iterator(morton_codes.get(), firsts), leaves,
                   leaf_keys.get());
    morton_codes.reset();
    build_hierarchy();
  }
  VORTAN_CHECK(cudaEventRecord(build_done_event.get(), s));
  view_hierarchy();
}

template <typename T>
void SceneHierarchy<T>::view_hierarchy() {
  built = {};
  built.device = device;
  built.primitives = primitives_soa.get();
  built.count = static_cast<unsigned>(count);
  built.frame = frame;
  built.morton_box = morton_box;
  built.built = build_done_event.get();
  if (count == 0) return;
  auto const internal = static_cast<unsigned>(leaf_count_of(count) - 1);
  built.nodes = bvh8_nodes.get();
  built.leaf_pointers = leaf_pointers.get();
  built.node_coefficients = internal_coefficients.get();
  built.leaf_coefficients = leaf_coefficients.get();
  built.leaf_aabbs = node_aabbs.get() + internal;
  built.node_count = node_count;
  built.stack_capacity = traversal_stack_capacity(depth);
}

template <typename T>
NearestQueries<T> SceneHierarchy<T>::nearest_queries(float const* queries, std::uint64_t n) const {
  std::uint64_t const leaves = leaf_count_of(count);
  return {reinterpret_cast<Vec3 const*>(queries),
          nullptr,
          {leaves > 1 ? bvh8_nodes.get() : nullptr, leaf_pointers.get(),
           leaves > 0 ? node_aabbs.get() + (leaves - 1) : nullptr, SoAView<T>{primitives_soa.get(), count},
           sorted_indices.get(), static_cast<unsigned>(count)},
          static_cast<unsigned>(n),
          traversal_stack_capacity(depth),
          frame};
}

template <typename T>
template <typename U, typename Gather>
void SceneHierarchy<T>::rebuild_in_order(U const* positions, Gather&& gather) {
  choose_frame_of(positions);
  gather();
  build_hierarchy();
}

// Every temporary is owned by the step that allocates it and released, stream-ordered, as soon as its last
// reader is enqueued; an exception anywhere releases whatever is still held.
template <typename T>
void SceneHierarchy<T>::build_hierarchy() {
  cudaStream_t const s = stream;
  auto const n = static_cast<unsigned>(count);
  auto const leaves = static_cast<unsigned>(leaf_count_of(count));
  unsigned const internal = leaves - 1;
  constexpr char const* kWhat = "Could not allocate a temporary buffer of the hierarchy build.";
  bvh8_parents = DeviceBuffer<unsigned>(internal, s, kWhat);
  leaf_owner = DeviceBuffer<unsigned>(leaves, s, kWhat);
  bvh8_child_counts = DeviceBuffer<unsigned>(internal, s, kWhat);

  if (vortan::platform::native_host_build()) {
    records_changing();
    // The host reads the keys and ordered primitives and writes the records: the stream's work is done first.
    require(cudaStreamSynchronize(s), kBuildFailedAt, "the ordered primitives");
    vortan::host::Bvh8Shape const shape = vortan::host::build_hierarchy<T>(
        SoAView<T>{primitives_soa.get(), count}, n,
        {leaf_keys.get(),
         node_aabbs.get(),
         leaf_coefficients.get(),
         internal_coefficients.get(),
         {bvh8_nodes.get(), leaf_pointers.get(), bvh8_parents.get(), bvh8_child_counts.get(), leaf_owner.get()}},
        vortan::platform::host_query_threads());
    node_count = shape.node_count;
    depth = shape.depth;
    return;
  }

  DeviceBuffer<BinaryNode> binary_nodes(internal, s, kWhat);
  DeviceBuffer<unsigned> binary_parents(2 * std::uint64_t{leaves} - 1, s, kWhat);
  require(build_binary_topology(leaf_keys.get(), binary_nodes.get(), binary_parents.get(), leaves, s), kBuildFailedAt,
          "the binary tree");

  DeviceBuffer<float> arrival_weights(internal, s, kWhat);
  thrust::fill_n(thrust_policy, arrival_weights.get(), internal, 0.0f);
  require(populate_binary_tree_aabb_and_leaf_coefficients<T>(primitives_soa.get(), leaf_coefficients.get(), leaves,
                                                             binary_nodes.get(), node_aabbs.get(), binary_parents.get(),
                                                             arrival_weights.get(), n, s),
          kBuildFailedAt, "the leaf expansions and binary boxes");
  binary_parents.reset();
  arrival_weights.reset();

  DeviceBuffer<unsigned> bvh8_queue_a(internal, s, kWhat);
  DeviceBuffer<unsigned> bvh8_queue_b(internal, s, kWhat);
  DeviceBuffer<unsigned> bvh8_queue_size(1, s, kWhat);
  ConvertBinary2BVH8Params const params{
      bvh8_queue_a.get(),  bvh8_queue_b.get(),   bvh8_parents.get(),      bvh8_queue_size.get(), leaves,
      node_aabbs.get(),    binary_nodes.get(),   bvh8_child_counts.get(), leaf_owner.get(),      bvh8_nodes.get(),
      leaf_pointers.get(), bvh8_node_count.get()};
  require(convert_binary_tree_to_bvh8(params, device, s), kBuildFailedAt, "the BVH8 conversion");
  bvh8_queue_a.reset();
  bvh8_queue_b.reset();
  bvh8_queue_size.reset();
  binary_nodes.reset();

  // Pageable host memory: the copy has completed when the call returns. Every later step indexes with the count,
  // so one outside what the conversion can write (a conversion that did not run leaves 0) stops the build.
  node_count = 0;
  require(cudaMemcpyAsync(&node_count, bvh8_node_count.get(), sizeof(unsigned), cudaMemcpyDeviceToHost, s),
          kBuildFailedAt, "the read-back of the BVH8 node count");
  if (node_count > internal || (internal > 0 && node_count == 0)) {
    throw std::runtime_error("The engine's build failed at the BVH8 conversion: it reported " +
                             std::to_string(node_count) + " nodes, outside 1 ... " + std::to_string(internal) + ".");
  }

  DeviceBuffer<float> node_max_distances(node_count, s, kWhat);
  thrust::fill_n(thrust_policy, node_max_distances.get(), node_count, 0.0f);
  require(compute_max_distances<T>(bvh8_nodes.get(), primitives_soa.get(), leaf_owner.get(), bvh8_parents.get(),
                                   node_max_distances.get(), n, node_count, s),
          kBuildFailedAt, "the node radii");
  node_max_distances.reset();

  // The depth sizes the traversal stack of every later query; read back once, like the node count.
  {
    DeviceBuffer<unsigned> depth_word(1, s, kWhat);
    require(measure_bvh8_depth(leaf_owner.get(), bvh8_parents.get(), leaves, depth_word.get(), s), kBuildFailedAt,
            "the hierarchy's depth");
    depth = 0;
    require(cudaMemcpyAsync(&depth, depth_word.get(), sizeof(unsigned), cudaMemcpyDeviceToHost, s), kBuildFailedAt,
            "the read-back of the hierarchy's depth");
  }

  upward_pass();
}

template <typename T>
void SceneHierarchy<T>::upward_pass() {
  records_changing();
  cudaStream_t const s = stream;
  auto const leaves = static_cast<unsigned>(leaf_count_of(count));
  unsigned const internal = leaves - 1;
  if (vortan::platform::native_host_build()) {
    require(cudaStreamSynchronize(s), kBuildFailedAt, "the refitted leaf expansions");
    vortan::host::upward_pass(bvh8_nodes.get(), leaf_pointers.get(), node_count, node_aabbs.get() + internal,
                              leaf_coefficients.get(), internal_coefficients.get());
    return;
  }
  constexpr char const* kWhat = "Could not allocate a temporary buffer of the hierarchy build.";
  DeviceBuffer<unsigned> m2m_counters(internal, s, kWhat);
  thrust::fill_n(thrust_policy, m2m_counters.get(), internal, 0u);
  DeviceBuffer<TailorCoefficients> m2m_scratch(internal, s, kWhat);
  require(compute_internal_tailor_coefficients_m2m(bvh8_nodes.get(), bvh8_parents.get(), node_aabbs.get() + internal,
                                                   leaf_coefficients.get(), leaf_owner.get(), leaf_pointers.get(),
                                                   internal_coefficients.get(), m2m_scratch.get(),
                                                   bvh8_child_counts.get(), leaves, m2m_counters.get(), s),
          kBuildFailedAt, "the upward pass");
}

template <typename T>
void SceneHierarchy<T>::refit_normals(float const* points, float const* normals) requires std::same_as<T, PointNormal> {
  if (count == 0) return;
  // The positions are gathered again from the same points, so they keep their bits; the normals change.
  gather_point_normals(points, normals, "the refitted primitives");
  refit_point_expansions();
}

template <typename T>
void SceneHierarchy<T>::refit_point_expansions() requires std::same_as<T, PointNormal> {
  auto const leaves = static_cast<unsigned>(leaf_count_of(count));
  require(refit_point_leaf_coefficients(primitives_soa.get(), leaf_coefficients.get(), leaves, node_aabbs.get(),
                                        static_cast<unsigned>(count), stream),
          kBuildFailedAt, "the refitted leaf expansions");
  upward_pass();
}

template <typename T>
void SceneHierarchy<T>::refit(float const* positions, float const* normals) {
  cudaStream_t const s = stream;
  if (count > 0) {
    auto const n = static_cast<unsigned>(count);
    constexpr char const* kWhat = "Could not allocate a temporary buffer of the refit.";
    if constexpr (std::same_as<T, PointNormal>) {
      if (normals != nullptr) {
        NonFinitePrimitives const found =
            find_non_finite<Vec3>(thrust_policy, reinterpret_cast<Vec3 const*>(normals), count);
        if (found.count != 0) refuse_non_finite(found, "scaled normal", "component");
      }
      if (positions == nullptr) {
        // New normals alone: gathered as a build gathers them (the normals stand in for the points), the
        // positions left as they are.
        DeviceBuffer<float> gathered(6 * count, s, kWhat);
        require(gather_point_normals_soa(normals, normals, sorted_indices.get(), gathered.get(), n, s, frame),
                kBuildFailedAt, "the refitted primitives");
        require(cudaMemcpyAsync(primitives_soa.get() + 3 * count, gathered.get() + 3 * count, 3 * count * sizeof(float),
                                cudaMemcpyDeviceToDevice, s),
                kBuildFailedAt, "the refitted primitives");
        refit_point_expansions();
      } else {
        DeviceBuffer<float> kept;
        if (normals == nullptr) {
          // The engine's normals in the caller's units, as scaled_normals gives them, for the new frame.
          kept = DeviceBuffer<float>(3 * count, s, kWhat);
          float const inv_scale = 1.0f / frame.scale;
          require(scatter_soa_rows(primitives_soa.get(), 3, 3, sorted_indices.get(), n, inv_scale * inv_scale,
                                   kept.get(), s),
                  kBuildFailedAt, "the engine's normals");
          normals = kept.get();
        }
        rebuild_in_order(reinterpret_cast<Vec3 const*>(positions), [&] {
          require(gather_point_normals_soa(positions, normals, sorted_indices.get(), primitives_soa.get(), n, s, frame),
                  kBuildFailedAt, "the refitted primitives");
        });
      }
    } else {
      DeviceBuffer<float> soup;
      float const* triangles = positions;
      if (mesh_vertex_count) {
        soup = DeviceBuffer<float>(9 * count, s, kWhat);
        require(gather_triangles(positions, mesh_indices.get(), n, soup.get(), s), kBuildFailedAt,
                "the mesh's triangle soup");
        triangles = soup.get();
      }
      rebuild_in_order(reinterpret_cast<Triangle const*>(triangles), [&] {
        require(gather_triangles_soa(triangles, sorted_indices.get(), primitives_soa.get(), n, s, frame),
                kBuildFailedAt, "the refitted primitives");
      });
    }
  }
  VORTAN_CHECK(cudaEventRecord(build_done_event.get(), s));
  view_hierarchy();  // a refit of positions chose a new frame and regrouped the nodes
  // The caller's arrays need not outlive the call.
  VORTAN_CHECK(cudaStreamSynchronize(s));
}

template <typename T>
void SceneHierarchy<T>::initialize_triangle_data(float const* triangles) requires std::same_as<T, Triangle> {
  auto const n = static_cast<unsigned>(count);
  build(reinterpret_cast<Triangle const*>(triangles), [&] {
    build_step(
        "the ordered primitives",
        [&] {
          vortan::host::gather_triangles_soa(triangles, sorted_indices.get(), primitives_soa.get(), n, frame,
                                             vortan::platform::host_query_threads());
        },
        [&] { return gather_triangles_soa(triangles, sorted_indices.get(), primitives_soa.get(), n, stream, frame); });
  });
}

template <typename T>
void SceneHierarchy<T>::initialize_point_data(float const* points,
                                              float const* normals) requires std::same_as<T, PointNormal> {
  if (normals != nullptr && count > 0) {
    auto const scaled_normals = reinterpret_cast<Vec3 const*>(normals);
    NonFinitePrimitives const found = find_non_finite<Vec3>(thrust_policy, scaled_normals, count);
    if (found.count != 0) refuse_non_finite(found, "scaled normal", "component");
  }
  build(reinterpret_cast<Vec3 const*>(points),
        [&] { gather_point_normals(points, normals, "the ordered primitives"); });
}

template <typename T>
void SceneHierarchy<T>::gather_point_normals(float const* points, float const* normals,
                                             char const* step) requires std::same_as<T, PointNormal> {
  auto const n = static_cast<unsigned>(count);
  build_step(
      step,
      [&] {
        vortan::host::gather_point_normals_soa(points, normals, sorted_indices.get(), primitives_soa.get(), n, frame,
                                               vortan::platform::host_query_threads());
      },
      [&] {
        return gather_point_normals_soa(points, normals, sorted_indices.get(), primitives_soa.get(), n, stream, frame);
      });
}

template class SceneHierarchy<Triangle>;
template class SceneHierarchy<PointNormal>;
