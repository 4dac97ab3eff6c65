#include <thrust/functional.h>
#include <thrust/reduce.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "geometry.h"
#include "kernels/brute_force.h"
#include "kernels/build_binary_tree.h"
#include "kernels/mesh.h"
#include "vortan_cuda/scene.h"
#include "vortan_cuda/vortan_backend.h"

namespace {

// Raised when device memory the engine cannot work without could not be obtained; the runtime
// error line has been written already.
class DeviceAllocationError : public std::bad_alloc {
 public:
  explicit DeviceAllocationError(char const* what) : what_(what) {}
  char const* what() const noexcept override { return what_; }

 private:
  char const* what_;
};

constexpr float kDefaultEpsilon = 0.004f;

void check_count(std::uint64_t count, char const* what) {
  if (count > kMaxPrimitiveCount) {
    throw std::length_error(std::string(what) + " count " + std::to_string(count) +
                            " exceeds the supported maximum of " + std::to_string(kMaxPrimitiveCount) + ".");
  }
}

// A failed allocation is logged here; the runtime's last error is consumed so that the next
// launch check does not report it a second time.
template <typename P>
void allocate_on(P*& buffer, std::uint64_t bytes, cudaStream_t stream, bool& failed) {
  void* address = nullptr;
  if (!VORTAN_CHECK(cudaMallocAsync(&address, bytes, stream))) {
    failed = true;
    (void)cudaGetLastError();
  }
  buffer = static_cast<P*>(address);
}

void announce(char const* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

template <typename T>
VortanBackend<T>::VortanBackend(std::uint64_t count, int device)
    : device(device), thrust_policy(vortan::platform::thrust_policy_on(cudaStreamLegacy)), count(count) {
  VORTAN_CHECK(cudaStreamCreate(&stream));
  thrust_policy = vortan::platform::thrust_policy_on(stream);
  VORTAN_CHECK(cudaEventCreate(&build_start_event));
  VORTAN_CHECK(cudaEventCreate(&build_done_event));
  // An engine without primitives holds no buffers; its queries never read them.
  if (count == 0) return;
  std::uint64_t const leaves = (count + 31) >> 5;
  std::uint64_t const nodes = static_cast<unsigned>(leaves - 1);
  constexpr std::uint64_t floats_per_primitive = sizeof(T) / sizeof(float);
  bool& failed = allocation_failed;
  allocate_on(sorted_indices, 4 * count, stream, failed);
  allocate_on(primitives_soa, 4 * floats_per_primitive * count, stream, failed);
  allocate_on(node_aabbs, 56 * leaves - 28, stream, failed);
  allocate_on(bvh8_node_count, 4, stream, failed);
  allocate_on(bvh8_nodes, 32 * nodes, stream, failed);
  allocate_on(internal_coefficients, 64 * nodes, stream, failed);
  allocate_on(leaf_coefficients, 64 * leaves, stream, failed);
  allocate_on(leaf_pointers, 32 * nodes, stream, failed);
}

template <typename T>
VortanBackend<T>::~VortanBackend() {
  VORTAN_CHECK(cudaStreamSynchronize(stream));
  VORTAN_CHECK(cudaEventDestroy(build_start_event));
  VORTAN_CHECK(cudaEventDestroy(build_done_event));
  // Queries on caller streams may still read the buffers: the frees below wait for them.
  for (auto const& [caller, event] : served_streams) {
    VORTAN_CHECK(cudaStreamWaitEvent(stream, event, 0));
    VORTAN_CHECK(cudaEventDestroy(event));
  }
  void* const buffers[] = {sorted_indices, primitives_soa,        node_aabbs,        bvh8_node_count,
                           bvh8_nodes,     internal_coefficients, leaf_coefficients, leaf_pointers};
  for (void* buffer : buffers) {
    if (buffer != nullptr) VORTAN_CHECK(cudaFreeAsync(buffer, stream));
  }
  VORTAN_CHECK(cudaStreamSynchronize(stream));
  VORTAN_CHECK(cudaStreamDestroy(stream));
}

template <typename T>
template <typename Build>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::create(char const* banner, std::uint64_t count, int device,
                                                           Build&& build) {
  check_count(count, "Primitive");
  DeviceScope scope(device);
  if (banner != nullptr) announce(banner);
  auto backend = std::make_unique<VortanBackend>(count, device);
  if (backend->allocation_failed) throw DeviceAllocationError("Could not allocate the engine's device buffers.");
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
    unsigned const largest_index = thrust::reduce(vortan::platform::default_thrust_policy(), indices,
                                                  indices + 3 * triangle_count, 0u, thrust::maximum<unsigned>());
    // A mesh without triangles has no index to check, whatever its vertex count.
    if (triangle_count > 0 && largest_index >= vertex_count) {
      throw std::runtime_error(
          "The triangle indices are not allowed to exceed the number of vertices. Vertex count is " +
          std::to_string(vertex_count) + ", max index is " + std::to_string(largest_index) + ".");
    }
    float* triangle_soup = nullptr;
    if (triangle_count > 0) {
      bool failed = false;
      allocate_on(triangle_soup, 36 * triangle_count, backend.stream, failed);
      if (failed) throw DeviceAllocationError("Could not allocate the mesh's triangle soup.");
    }
    gather_triangles(vertices, indices, static_cast<unsigned>(triangle_count), triangle_soup, backend.stream);
    try {
      backend.initialize_triangle_data(triangle_soup);
    } catch (...) {
      vortan_cuda::cuda_free_async(triangle_soup, backend.stream);
      throw;
    }
    vortan_cuda::cuda_free_async(triangle_soup, backend.stream);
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
  compute_morton_codes<U>(thrust_policy, input, count, codes, stream);
}

template <typename T>
template <typename U, typename Gather>
void VortanBackend<T>::build(U const* morton_input, Gather&& gather) {
  VORTAN_CHECK(cudaEventRecord(build_start_event, stream));
  if (count > 0) {
    std::uint64_t* morton_codes = nullptr;
    bool failed = false;
    allocate_on(morton_codes, 8 * count, stream, failed);
    if (failed) throw DeviceAllocationError("Could not allocate the Morton codes of the build.");
    try {
      initializeMortonCodes(morton_input, morton_codes);
      thrust::sequence(thrust_policy, sorted_indices, sorted_indices + count);
      thrust::stable_sort_by_key(thrust_policy, morton_codes, morton_codes + count, sorted_indices);
      gather();
    } catch (...) {
      vortan_cuda::cuda_free_async(morton_codes, stream);
      throw;
    }
    vortan_cuda::cuda_free_async(morton_codes, stream);
    // The ordered primitives are complete when the factory returns: exact queries read them at once.
    VORTAN_CHECK(cudaStreamSynchronize(stream));
  }
  VORTAN_CHECK(cudaEventRecord(build_done_event, stream));
}

template <typename T>
void VortanBackend<T>::initialize_triangle_data(float const* triangles) requires std::same_as<T, Triangle> {
  build(reinterpret_cast<Triangle const*>(triangles),
        [&] { gather_triangles_soa(triangles, sorted_indices, primitives_soa, static_cast<unsigned>(count), stream); });
}

template <typename T>
void VortanBackend<T>::initialize_point_data(float const* points,
                                             float const* normals) requires std::same_as<T, PointNormal> {
  build(reinterpret_cast<Vec3 const*>(points), [&] {
    gather_point_normals_soa(points, normals, sorted_indices, primitives_soa, static_cast<unsigned>(count), stream);
  });
}

template <typename T>
void VortanBackend<T>::track_caller_stream(cudaStream_t caller) const {
  for (auto& [served, event] : served_streams) {
    if (served == caller) {
      VORTAN_CHECK(cudaEventRecord(event, caller));
      return;
    }
  }
  cudaEvent_t event = nullptr;
  if (!VORTAN_CHECK(cudaEventCreateWithFlags(&event, cudaEventDisableTiming))) return;
  VORTAN_CHECK(cudaEventRecord(event, caller));
  served_streams.emplace_back(caller, event);
}

template <typename T>
DeviceArray VortanBackend<T>::allocate_result(std::uint64_t n, cudaStream_t caller) const {
  check_count(n, "Query");
  float* result = nullptr;
  bool failed = false;
  allocate_on(result, 4 * n, caller, failed);
  if (failed) throw DeviceAllocationError("Could not allocate the result array.");
  return DeviceArray(result, CudaDeleter{caller});
}

template <typename T>
DeviceArray VortanBackend<T>::brute_force(float const* queries, std::uint64_t n, float epsilon,
                                          std::uint64_t stream_handle) const {
  DeviceScope scope(device);
  auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
  DeviceArray result = allocate_result(n, caller);
  if (epsilon < 0.0f) epsilon = kDefaultEpsilon;
  compute_brute_force<T>(reinterpret_cast<Vec3 const*>(queries), primitives_soa, static_cast<unsigned>(n),
                         static_cast<unsigned>(count), result.get(), epsilon, caller);
  track_caller_stream(caller);
  return result;
}

template <typename T>
DeviceArray VortanBackend<T>::compute(float const* /*queries*/, std::uint64_t n, float /*beta*/, float /*epsilon*/,
                                      std::uint64_t stream_handle) const {
  if (count > 0) throw std::runtime_error("compute is not built yet!");
  DeviceScope scope(device);
  auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
  DeviceArray result = allocate_result(n, caller);
  // Nothing to sum: every winding number is 0.
  if (n > 0) VORTAN_CHECK(cudaMemsetAsync(result.get(), 0, 4 * n, caller));
  track_caller_stream(caller);
  return result;
}

template <typename T>
std::string VortanBackend<T>::dump() const {
  if (count > 0) throw std::runtime_error("dump is not built yet!");
  return "digraph BVH8 {\n}\n";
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
