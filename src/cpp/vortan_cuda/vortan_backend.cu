#include <thrust/copy.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/permutation_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/reduce.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "bvh8.h"
#include "geometry.h"
#include "host/host_queries.h"
#include "kernels/binary2bvh8.h"
#include "kernels/brute_force.h"
#include "kernels/build_binary_tree.h"
#include "kernels/bvh8_m2m.h"
#include "kernels/mesh.h"
#include "kernels/traversal.h"
#include "platform/host_queries.h"
#include "tailor_coefficients.h"
#include "vortan_cuda/scene.h"
#include "vortan_cuda/vortan_backend.h"

namespace {

constexpr float kDefaultEpsilon = 0.004f;
template <typename T>
constexpr float kDefaultBeta = 2.0f;
template <>
constexpr float kDefaultBeta<Triangle> = 2.3f;

void check_count(std::uint64_t count, char const* what) {
  if (count > kMaxPrimitiveCount) {
    throw std::length_error(std::string(what) + " count " + std::to_string(count) +
                            " exceeds the supported maximum of " + std::to_string(kMaxPrimitiveCount) + ".");
  }
}

// A query whose evaluation kernel did not start has no result to hand out; the error line is written.
void require_launched(cudaError_t status, char const* query) {
  if (status != cudaSuccess) {
    throw std::runtime_error(std::string(query) +
                             " could not launch its evaluation kernel: " + cudaGetErrorString(status));
  }
}

// A scene with a NaN or infinite coordinate has no bounds to take a frame from, and every winding number
// would be NaN: it is refused.
void refuse_non_finite(NonFinitePrimitives const& found, char const* kind) {
  throw std::invalid_argument(std::to_string(found.count) + " " + kind + (found.count == 1 ? " has" : "s have") +
                              " a NaN or infinite coordinate, the first at index " + std::to_string(found.first) + ".");
}

template <typename U>
constexpr char const* kPrimitiveName = "triangle";
template <>
constexpr char const* kPrimitiveName<Vec3> = "point";

void announce(char const* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

std::uint64_t leaf_count_of(std::uint64_t count) { return (count + 31) >> 5; }

// Key of leaf cluster k: the sorted code of its first primitive.
struct EveryThirtySecond {
  __host__ __device__ std::uint64_t operator()(std::uint64_t k) const { return 32 * k; }
};

}  // namespace

template <typename T>
VortanBackend<T>::VortanBackend(std::uint64_t count, int device)
    : device(device), thrust_policy(vortan::platform::thrust_policy_on(cudaStreamLegacy)), count(count) {
  thrust_policy = vortan::platform::thrust_policy_on(stream.get());
  // An engine without primitives holds no buffers; its queries never read them.
  if (count == 0) return;
  std::uint64_t const leaves = leaf_count_of(count);
  std::uint64_t const nodes = static_cast<unsigned>(leaves - 1);
  constexpr std::uint64_t floats_per_primitive = sizeof(T) / sizeof(float);
  constexpr char const* kWhat = "Could not allocate the engine's device buffers.";
  cudaStream_t const s = stream.get();
  sorted_indices = DeviceBuffer<unsigned>(count, s, kWhat);
  primitives_soa = DeviceBuffer<float>(floats_per_primitive * count, s, kWhat);
  node_aabbs = DeviceBuffer<AABB>(2 * leaves - 1, s, kWhat);
  bvh8_node_count = DeviceBuffer<unsigned>(1, s, kWhat);
  bvh8_nodes = DeviceBuffer<BVH8Node>(nodes, s, kWhat);
  internal_coefficients = DeviceBuffer<TailorCoefficientsF16>(nodes, s, kWhat);
  leaf_coefficients = DeviceBuffer<TailorCoefficientsF16>(leaves, s, kWhat);
  leaf_pointers = DeviceBuffer<LeafPointers>(nodes, s, kWhat);
}

template <typename T>
VortanBackend<T>::~VortanBackend() {
  VORTAN_CHECK(cudaStreamSynchronize(stream.get()));
  // Queries on caller streams may still read the buffers: their releases, enqueued on `stream` as the
  // members go, wait for them.
  for (auto const& [caller, event] : served_streams) VORTAN_CHECK(cudaStreamWaitEvent(stream.get(), event.get(), 0));
}

template <typename T>
template <typename Build>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::create(char const* banner, std::uint64_t count, int device,
                                                           Build&& build) {
  check_count(count, "Primitive");
  DeviceScope scope(device);
  if (banner != nullptr) announce(banner);
  auto backend = std::make_unique<VortanBackend>(count, device);
  build(*backend);
  return backend;
}

template <typename T>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::CreateFromTriangles(float const* triangles, std::uint64_t count,
                                                                        int device) requires std::same_as<T, Triangle> {
  return create("CreateFromTriangles!", count, device,
                [&](VortanBackend& backend) { backend.initialize_triangle_data(triangles); });
}

template <typename T>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::CreateFromPoints(float const* points, float const* normals,
                                                                     std::uint64_t count,
                                                                     int device) requires std::same_as<T, PointNormal> {
  return create("CreateFromPoints!", count, device,
                [&](VortanBackend& backend) { backend.initialize_point_data(points, normals); });
}

template <typename T>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::CreateFromMesh(float const* vertices, std::uint64_t vertex_count,
                                                                   unsigned const* indices,
                                                                   std::uint64_t triangle_count,
                                                                   int device) requires std::same_as<T, Triangle> {
  return create("CreateFromMesh!", triangle_count, device, [&](VortanBackend& backend) {
    // A mesh without triangles is an empty engine, whatever its vertices.
    if (triangle_count == 0) {
      backend.initialize_triangle_data(nullptr);
      return;
    }
    unsigned const largest_index = thrust::reduce(vortan::platform::default_thrust_policy(), indices,
                                                  indices + 3 * triangle_count, 0u, thrust::maximum<unsigned>());
    // A mesh without triangles has no index to check, whatever its vertex count.
    if (triangle_count > 0 && largest_index >= vertex_count) {
      throw std::runtime_error(
          "The triangle indices are not allowed to exceed the number of vertices. Vertex count is " +
          std::to_string(vertex_count) + ", max index is " + std::to_string(largest_index) + ".");
    }
    DeviceBuffer<float> const triangle_soup(9 * triangle_count, backend.stream.get(),
                                            "Could not allocate the mesh's triangle soup.");
    gather_triangles(vertices, indices, static_cast<unsigned>(triangle_count), triangle_soup.get(),
                     backend.stream.get());
    backend.initialize_triangle_data(triangle_soup.get());
  });
}

template <typename T>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::CreateForSolver(float const* points, std::uint64_t count,
                                                                    int device) requires std::same_as<T, PointNormal> {
  return create(nullptr, count, device, [&](VortanBackend& backend) {
    if (count == 0) {
      backend.initialize_point_data(points, nullptr);
      return;
    }
    vortan::platform::DeviceVector<float> const zero_normals(3 * count);
    backend.initialize_point_data(points, thrust::raw_pointer_cast(zero_normals.data()));
  });
}

template <typename T>
template <typename U>
void VortanBackend<T>::initializeMortonCodes(U const* input, std::uint64_t* codes) {
  SceneBox const box = reduce_scene_box<U>(thrust_policy, input, count);
  if (box.non_finite != 0) refuse_non_finite(find_non_finite<U>(thrust_policy, input, count), kPrimitiveName<U>);
  frame = choose_frame(box);
  compute_morton_codes<U>(thrust_policy, input, count, box, frame, codes, stream.get());
}

template <typename T>
template <typename U, typename Gather>
void VortanBackend<T>::build(U const* morton_input, Gather&& gather) {
  cudaStream_t const s = stream.get();
  VORTAN_CHECK(cudaEventRecord(build_start_event.get(), s));
  if (count > 0) {
    DeviceBuffer<std::uint64_t> morton_codes(count, s, "Could not allocate the Morton codes of the build.");
    initializeMortonCodes(morton_input, morton_codes.get());
    thrust::sequence(thrust_policy, sorted_indices.get(), sorted_indices.get() + count);
    thrust::stable_sort_by_key(thrust_policy, morton_codes.get(), morton_codes.get() + count, sorted_indices.get());
    gather();
    build_hierarchy(std::move(morton_codes));
  }
  VORTAN_CHECK(cudaEventRecord(build_done_event.get(), s));
}

// Every temporary is owned by the step that allocates it and released, stream-ordered, as soon as its last
// reader is enqueued; an exception anywhere releases whatever is still held.
template <typename T>
void VortanBackend<T>::build_hierarchy(DeviceBuffer<std::uint64_t> morton_codes) {
  cudaStream_t const s = stream.get();
  auto const n = static_cast<unsigned>(count);
  auto const leaves = static_cast<unsigned>(leaf_count_of(count));
  unsigned const internal = leaves - 1;
  constexpr char const* kWhat = "Could not allocate a temporary buffer of the hierarchy build.";

  // Leaf-cluster keys. The copy drains the stream, so the ordered primitives are complete from here on.
  DeviceBuffer<std::uint64_t> leaf_keys(count, s, kWhat);
  auto const firsts =
      thrust::make_transform_iterator(thrust::make_counting_iterator<std::uint64_t>(0), EveryThirtySecond{});
  thrust::copy_n(thrust_policy, thrust::make_permutation_iterator(morton_codes.get(), firsts), leaves, leaf_keys.get());
  morton_codes.reset();

  DeviceBuffer<BinaryNode> binary_nodes(internal, s, kWhat);
  DeviceBuffer<unsigned> binary_parents(2 * std::uint64_t{leaves} - 1, s, kWhat);
  build_binary_topology(leaf_keys.get(), binary_nodes.get(), binary_parents.get(), leaves, s);
  leaf_keys.reset();

  DeviceBuffer<float> arrival_weights(internal, s, kWhat);
  thrust::fill_n(thrust_policy, arrival_weights.get(), internal, 0.0f);
  populate_binary_tree_aabb_and_leaf_coefficients<T>(primitives_soa.get(), leaf_coefficients.get(), leaves,
                                                     binary_nodes.get(), node_aabbs.get(), binary_parents.get(),
                                                     arrival_weights.get(), n, s);
  binary_parents.reset();
  arrival_weights.reset();

  DeviceBuffer<unsigned> bvh8_queue_a(internal, s, kWhat);
  DeviceBuffer<unsigned> bvh8_queue_b(internal, s, kWhat);
  DeviceBuffer<unsigned> bvh8_parents(internal, s, kWhat);
  DeviceBuffer<unsigned> bvh8_queue_size(1, s, kWhat);
  DeviceBuffer<unsigned> leaf_owner(leaves, s, kWhat);
  DeviceBuffer<unsigned> bvh8_child_counts(internal, s, kWhat);
  ConvertBinary2BVH8Params const params{
      bvh8_queue_a.get(),  bvh8_queue_b.get(),   bvh8_parents.get(),      bvh8_queue_size.get(), leaves,
      node_aabbs.get(),    binary_nodes.get(),   bvh8_child_counts.get(), leaf_owner.get(),      bvh8_nodes.get(),
      leaf_pointers.get(), bvh8_node_count.get()};
  convert_binary_tree_to_bvh8(params, device, s);
  bvh8_queue_a.reset();
  bvh8_queue_b.reset();
  bvh8_queue_size.reset();
  binary_nodes.reset();

  // Pageable host memory: the copy has completed when the call returns.
  node_count = 0;
  VORTAN_CHECK(cudaMemcpyAsync(&node_count, bvh8_node_count.get(), sizeof(unsigned), cudaMemcpyDeviceToHost, s));

  DeviceBuffer<float> node_max_distances(node_count, s, kWhat);
  thrust::fill_n(thrust_policy, node_max_distances.get(), node_count, 0.0f);
  compute_max_distances<T>(bvh8_nodes.get(), primitives_soa.get(), leaf_owner.get(), bvh8_parents.get(),
                           node_max_distances.get(), n, node_count, s);
  node_max_distances.reset();

  // The depth sizes the traversal stack of every later query; read back once, like the node count.
  {
    DeviceBuffer<unsigned> depth_word(1, s, kWhat);
    measure_bvh8_depth(leaf_owner.get(), bvh8_parents.get(), leaves, depth_word.get(), s);
    depth = 0;
    VORTAN_CHECK(cudaMemcpyAsync(&depth, depth_word.get(), sizeof(unsigned), cudaMemcpyDeviceToHost, s));
  }

  DeviceBuffer<unsigned> m2m_counters(internal, s, kWhat);
  thrust::fill_n(thrust_policy, m2m_counters.get(), internal, 0u);
  DeviceBuffer<TailorCoefficients> m2m_scratch(internal, s, kWhat);
  compute_internal_tailor_coefficients_m2m(bvh8_nodes.get(), bvh8_parents.get(), node_aabbs.get() + internal,
                                           leaf_coefficients.get(), leaf_owner.get(), leaf_pointers.get(),
                                           internal_coefficients.get(), m2m_scratch.get(), bvh8_child_counts.get(),
                                           leaves, m2m_counters.get(), s);
  m2m_scratch.reset();
  m2m_counters.reset();
  bvh8_parents.reset();
  leaf_owner.reset();
  bvh8_child_counts.reset();
}

template <typename T>
void VortanBackend<T>::initialize_triangle_data(float const* triangles) requires std::same_as<T, Triangle> {
  build(reinterpret_cast<Triangle const*>(triangles), [&] {
    gather_triangles_soa(triangles, sorted_indices.get(), primitives_soa.get(), static_cast<unsigned>(count),
                         stream.get(), frame);
  });
}

template <typename T>
void VortanBackend<T>::initialize_point_data(float const* points,
                                             float const* normals) requires std::same_as<T, PointNormal> {
  build(reinterpret_cast<Vec3 const*>(points), [&] {
    gather_point_normals_soa(points, normals, sorted_indices.get(), primitives_soa.get(), static_cast<unsigned>(count),
                             stream.get(), frame);
  });
}

template <typename T>
typename VortanBackend<T>::Hierarchy VortanBackend<T>::hierarchy() const {
  return {node_aabbs.get(),       bvh8_nodes.get(), node_count, depth, leaf_pointers.get(), internal_coefficients.get(),
          leaf_coefficients.get()};
}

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
ComputeWindingNumbersParams<T> VortanBackend<T>::traversal_params(Vec3 const* queries, std::uint64_t n,
                                                                  unsigned const* query_order, unsigned* work_counter,
                                                                  float* output, float beta, float epsilon) const {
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
          beta,
          epsilon,
          traversal_stack_capacity(depth),
          frame};
}

template <typename T>
void VortanBackend<T>::wait_for_inputs(cudaStream_t caller) const {
  VORTAN_CHECK(cudaStreamSynchronize(caller));
  VORTAN_CHECK(cudaEventSynchronize(build_done_event.get()));
}

template <typename T>
DeviceArray VortanBackend<T>::allocate_result(std::uint64_t n, cudaStream_t caller) const {
  check_count(n, "Query");
  DeviceBuffer<float> result(n, caller, "Could not allocate the result array.");
  return DeviceArray(result.release(), CudaDeleter{caller});
}

template <typename T>
DeviceArray VortanBackend<T>::brute_force(float const* queries, std::uint64_t n, float epsilon,
                                          std::uint64_t stream_handle) const {
  DeviceScope scope(device);
  auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
  DeviceArray result = allocate_result(n, caller);
  if (epsilon < 0.0f) epsilon = kDefaultEpsilon;
  if (vortan::platform::native_host_queries()) {
    wait_for_inputs(caller);
    vortan::host::compute_brute_force<T>(
        reinterpret_cast<Vec3 const*>(queries), SoAView<T>{primitives_soa.get(), count}, static_cast<unsigned>(n),
        static_cast<unsigned>(count), result.get(), epsilon, frame, vortan::platform::host_query_threads());
    track_caller_stream(caller);
    return result;
  }
  require_launched(
      compute_brute_force<T>(reinterpret_cast<Vec3 const*>(queries), primitives_soa.get(), static_cast<unsigned>(n),
                             static_cast<unsigned>(count), result.get(), epsilon, caller, frame),
      "brute_force");
  track_caller_stream(caller);
  return result;
}

template <typename T>
DeviceArray VortanBackend<T>::compute(float const* queries, std::uint64_t n, float beta, float epsilon,
                                      std::uint64_t stream_handle) const {
  DeviceScope scope(device);
  auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
  DeviceArray result = allocate_result(n, caller);
  if (count == 0) {
    // Nothing to sum: every winding number is 0.
    if (n > 0) VORTAN_CHECK(cudaMemsetAsync(result.get(), 0, 4 * n, caller));
    track_caller_stream(caller);
    return result;
  }
  auto const points = reinterpret_cast<Vec3 const*>(queries);
  if (beta < 0.0f) beta = kDefaultBeta<T>;
  if (epsilon < 0.0f) epsilon = kDefaultEpsilon;
  if (vortan::platform::native_host_queries()) {
    wait_for_inputs(caller);
    vortan::host::compute_winding_numbers<T>(traversal_params(points, n, nullptr, nullptr, result.get(), beta, epsilon),
                                             vortan::platform::host_query_threads());
    track_caller_stream(caller);
    return result;
  }
  auto const policy = vortan::platform::thrust_policy_on(caller);
  constexpr char const* kWhat = "Could not allocate a temporary buffer of the query.";
  DeviceBuffer<unsigned> query_order(n, caller, kWhat);
  {
    DeviceBuffer<std::uint64_t> query_morton_codes(n, caller, kWhat);
    compute_query_morton_codes(policy, points, n, frame, query_morton_codes.get());
    thrust::sequence(policy, query_order.get(), query_order.get() + n);
    thrust::stable_sort_by_key(policy, query_morton_codes.get(), query_morton_codes.get() + n, query_order.get());
  }
  VORTAN_CHECK(cudaStreamWaitEvent(caller, build_done_event.get(), 0));
  DeviceBuffer<unsigned> work_counter(1, caller, kWhat);
  cudaError_t const launched = compute_winding_numbers<T>(
      traversal_params(points, n, query_order.get(), work_counter.get(), result.get(), beta, epsilon), device, caller);
  query_order.reset();
  work_counter.reset();
  require_launched(launched, "compute");
  track_caller_stream(caller);
  return result;
}

template <typename T>
DeviceArray VortanBackend<T>::get_normals() const {
  throw std::runtime_error("get_normals is not implemented yet!");
}

template <typename T>
DeviceArray VortanBackend<T>::grad_normals(float const*, std::uint64_t) const {
  throw std::runtime_error("grad_normals not implemented yet!");
}

template <typename T>
DeviceArray VortanBackend<T>::grad_points(float const*, std::uint64_t) const {
  throw std::runtime_error("grad_points not implemented yet!");
}

template <typename T>
void VortanBackend<T>::solve_for_normals(float const*, std::uint64_t, float const*, float const*, float) {
  throw std::runtime_error("solve_for_normals not implemented yet!");
}

template class VortanBackend<Triangle>;
template class VortanBackend<PointNormal>;
