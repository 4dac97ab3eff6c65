// The engine's antipodal member: a mesh's winding numbers as ray crossings plus boundary strips, on the caller's
// stream; the boundary found on the first call.
#include <stdexcept>
#include <string>
#include <vector>

#include "bvh8.h"
#include "geometry.h"
#include "host/boundary_edges.h"
#include "kernels/antipodal_walk.h"
#include "platform/host_queries.h"
#include "vortan_cuda/backend_counts.h"
#include "vortan_cuda/vortan_backend.h"
#include "walk_executor.h"

using vortan_cuda::leaf_count_of;

template <typename T>
BoundaryEdgesView VortanBackend<T>::boundary_edges() const requires std::same_as<T, Triangle> {
  std::lock_guard const lock(boundary_mutex);
  if (!boundary_soa) {
    std::vector<float> triangles(9 * scene.count);
    VORTAN_CHECK(cudaEventSynchronize(scene.build_done_event.get()));
    VORTAN_CHECK(cudaMemcpy(triangles.data(), scene.primitives_soa.get(), sizeof(float) * triangles.size(),
                            cudaMemcpyDeviceToHost));
    vortan::host::BoundaryEdges const edges =
        vortan::host::find_boundary_edges(triangles.data(), scene.count, vortan::platform::host_query_threads());
    DeviceBuffer<float> buffer;
    if (edges.count > 0) {
      buffer = DeviceBuffer<float>(edges.soa.size(), stream.get(), "Could not allocate the boundary edges.");
      VORTAN_CHECK(cudaMemcpyAsync(buffer.get(), edges.soa.data(), sizeof(float) * edges.soa.size(),
                                   cudaMemcpyHostToDevice, stream.get()));
      VORTAN_CHECK(cudaStreamSynchronize(stream.get()));
    }
    boundary_soa = std::move(buffer);
    boundary_count = edges.count;
  }
  return {boundary_soa->get(), boundary_count};
}

template <typename T>
void VortanBackend<T>::forget_boundary_edges() requires std::same_as<T, Triangle> {
  std::lock_guard const lock(boundary_mutex);
  boundary_soa.reset();
  boundary_count = 0;
}

template <typename T>
DeviceArray VortanBackend<T>::antipodal(float const* queries, std::uint64_t n,
                                        std::uint64_t stream_handle) const requires std::same_as<T, Triangle> {
  return answer(stream_handle, [&](cudaStream_t caller) {
    if (scene.depth + 1 > antipodal::kMaxDepth) {
      throw std::runtime_error("antipodal walks hierarchies of at most " + std::to_string(antipodal::kMaxDepth) +
                               " levels; this one has " + std::to_string(scene.depth + 1) + ".");
    }
    DeviceArray result = allocate_result(n, caller);
    AntipodalView const view{scene.count > kLeafSize ? scene.bvh8_nodes.get() : nullptr,
                             scene.leaf_pointers.get(),
                             scene.count > 0 ? scene.node_aabbs.get() + (leaf_count_of(scene.count) - 1) : nullptr,
                             SoAView<Triangle>{scene.primitives_soa.get(), scene.count},
                             static_cast<unsigned>(scene.count),
                             boundary_edges()};
    WalkCall const call{reinterpret_cast<Vec3 const*>(queries), static_cast<unsigned>(n), QuerySettings{}, caller};
    walks().antipodal(scene.built, call, view, result.get());
    return result;
  });
}

template class VortanBackend<Triangle>;
