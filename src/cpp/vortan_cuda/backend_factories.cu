// The engine's construction: its hierarchy's buffers sized from the primitive count, one factory per input kind,
// and teardown.
#include <thrust/functional.h>
#include <thrust/reduce.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "bvh8.h"
#include "geometry.h"
#include "host/host_walks.h"
#include "host/primitive_gathers.h"
#include "kernels/device_walks.h"
#include "kernels/mesh.h"
#include "platform/host_queries.h"
#include "runtime_failure.h"
#include "tailor_coefficients.h"
#include "vortan_cuda/backend_counts.h"
#include "vortan_cuda/build_step.h"
#include "vortan_cuda/vortan_backend.h"

using vortan_cuda::check_count;
using vortan_cuda::leaf_count_of;

namespace {

void announce(char const* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

template <typename T>
SceneHierarchy<T>::SceneHierarchy(std::uint64_t count, int device, cudaStream_t stream,
                                  std::function<void()> records_changing)
    : device(device),
      stream(stream),
      thrust_policy(vortan::platform::thrust_policy_on(stream)),
      count(count),
      records_changing(std::move(records_changing)) {
  // A hierarchy without primitives holds no buffers; its queries never read them.
  if (count == 0) return;
  std::uint64_t const leaves = leaf_count_of(count);
  std::uint64_t const nodes = static_cast<unsigned>(leaves - 1);
  constexpr std::uint64_t floats_per_primitive = sizeof(T) / sizeof(float);
  constexpr char const* kWhat = "Could not allocate the engine's device buffers.";
  sorted_indices = DeviceBuffer<unsigned>(count, stream, kWhat);
  primitives_soa = DeviceBuffer<float>(floats_per_primitive * count, stream, kWhat);
  node_aabbs = DeviceBuffer<AABB>(2 * leaves - 1, stream, kWhat);
  bvh8_node_count = DeviceBuffer<unsigned>(1, stream, kWhat);
  bvh8_nodes = DeviceBuffer<BVH8Node>(nodes, stream, kWhat);
  internal_coefficients = DeviceBuffer<TailorCoefficientsF16>(nodes, stream, kWhat);
  leaf_coefficients = DeviceBuffer<TailorCoefficientsF16>(leaves, stream, kWhat);
  leaf_pointers = DeviceBuffer<LeafPointers>(nodes, stream, kWhat);
}

template <typename T>
VortanBackend<T>::VortanBackend(std::uint64_t count, int device)
    : device(device),
      scene(count, device, stream.get(), [this] { records_changing(); }),
      device_walks(make_device_walks<T>()),
      host_walks(vortan::platform::kNativeHostWalks ? vortan::host::make_host_walks<T>() : nullptr) {}

template <typename T>
VortanBackend<T>::~VortanBackend() {
  VORTAN_CHECK(cudaStreamSynchronize(stream.get()));
  // Queries on caller streams may still read the buffers: their releases, enqueued on `stream` as the
  // members go, wait for them.
  wait_for_served_streams();
}

// The engine reads the caller's arrays on its own stream: after the caller's stream has written them.
template <typename T>
void VortanBackend<T>::wait_for_caller(std::uint64_t caller) {
  EventOwner const inputs_written(cudaEventDisableTiming);
  vortan_cuda::require(cudaEventRecord(inputs_written.get(), reinterpret_cast<cudaStream_t>(caller)),
                       vortan_cuda::kBuildFailedAt, "waiting for the caller's stream");
  vortan_cuda::require(cudaStreamWaitEvent(stream.get(), inputs_written.get(), 0), vortan_cuda::kBuildFailedAt,
                       "waiting for the caller's stream");
}

template <typename T>
template <typename Build>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::create(char const* banner, std::uint64_t count, int device,
                                                           Build&& build, std::uint64_t stream) {
  check_count(count, "Primitive");
  DeviceScope scope(device);
  if (banner != nullptr) announce(banner);
  auto backend = std::make_unique<VortanBackend>(count, device);
  backend->wait_for_caller(stream);
  build(*backend);
  return backend;
}

template <typename T>
void VortanBackend<T>::records_changing() {
  device_walks->records_changing();
  if (host_walks) host_walks->records_changing();
}

template <typename T>
void VortanBackend<T>::refit(float const* positions, float const* normals, std::uint64_t caller) {
  DeviceScope scope(device);
  wait_for_caller(caller);
  wait_for_served_streams();  // queries still reading the buffers come first
  if constexpr (std::same_as<T, Triangle>) {
    forget_boundary_edges();
  }
  scene.refit(positions, normals);
}

template <typename T>
void VortanBackend<T>::refit_normals(float const* points, float const* normals) requires std::same_as<T, PointNormal> {
  scene.refit_normals(points, normals);
}

template <typename T>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::CreateFromTriangles(
    float const* triangles, std::uint64_t count, int device, std::uint64_t stream,
    bool announce) requires std::same_as<T, Triangle> {
  return create(
      announce ? "CreateFromTriangles!" : nullptr, count, device,
      [&](VortanBackend& backend) { backend.initialize_triangle_data(triangles); }, stream);
}

template <typename T>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::CreateFromPoints(
    float const* points, float const* normals, std::uint64_t count, int device, std::uint64_t stream,
    bool announce) requires std::same_as<T, PointNormal> {
  return create(
      announce ? "CreateFromPoints!" : nullptr, count, device,
      [&](VortanBackend& backend) { backend.initialize_point_data(points, normals); }, stream);
}

template <typename T>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::CreateFromMesh(float const* vertices, std::uint64_t vertex_count,
                                                                   unsigned const* indices,
                                                                   std::uint64_t triangle_count, int device,
                                                                   std::uint64_t stream,
                                                                   bool announce) requires std::same_as<T, Triangle> {
  return create(
      announce ? "CreateFromMesh!" : nullptr, triangle_count, device,
      [&](VortanBackend& backend) {
        // A mesh without triangles is an empty engine, whatever its vertices.
        SceneHierarchy<T>& scene = backend.scene;
        scene.mesh_vertex_count = vertex_count;
        if (triangle_count == 0) {
          backend.initialize_triangle_data(nullptr);
          return;
        }
        unsigned const largest_index =
            thrust::reduce(scene.thrust_policy, indices, indices + 3 * triangle_count, 0u, thrust::maximum<unsigned>());
        // A mesh without triangles has no index to check, whatever its vertex count.
        if (triangle_count > 0 && largest_index >= vertex_count) {
          throw std::runtime_error(
              "The triangle indices are not allowed to exceed the number of vertices. Vertex count is " +
              std::to_string(vertex_count) + ", max index is " + std::to_string(largest_index) + ".");
        }
        // Vertex gradients sum over each vertex's triangles: the engine keeps the indices.
        scene.mesh_indices =
            DeviceBuffer<unsigned>(3 * triangle_count, scene.stream, "Could not allocate the mesh's triangle indices.");
        vortan_cuda::require(cudaMemcpyAsync(scene.mesh_indices.get(), indices, 3 * triangle_count * sizeof(unsigned),
                                             cudaMemcpyDeviceToDevice, scene.stream),
                             vortan_cuda::kBuildFailedAt, "the mesh's triangle indices");
        DeviceBuffer<float> const triangle_soup(9 * triangle_count, scene.stream,
                                                "Could not allocate the mesh's triangle soup.");
        auto const n = static_cast<unsigned>(triangle_count);
        scene.build_step(
            "the mesh's triangle soup",
            [&] {
              vortan::host::expand_mesh(vertices, indices, n, triangle_soup.get(),
                                        vortan::platform::host_query_threads());
            },
            [&] { return gather_triangles(vertices, indices, n, triangle_soup.get(), scene.stream); });
        backend.initialize_triangle_data(triangle_soup.get());
      },
      stream);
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
typename VortanBackend<T>::Hierarchy VortanBackend<T>::hierarchy() const {
  return {scene.node_aabbs.get(),
          scene.bvh8_nodes.get(),
          scene.node_count,
          scene.depth,
          scene.leaf_pointers.get(),
          scene.internal_coefficients.get(),
          scene.leaf_coefficients.get(),
          scene.bvh8_parents.get(),
          scene.leaf_owner.get(),
          scene.bvh8_child_counts.get()};
}

template SceneHierarchy<Triangle>::SceneHierarchy(std::uint64_t, int, cudaStream_t, std::function<void()>);
template SceneHierarchy<PointNormal>::SceneHierarchy(std::uint64_t, int, cudaStream_t, std::function<void()>);
template class VortanBackend<Triangle>;
template class VortanBackend<PointNormal>;
