#include <algorithm>
#include <cstddef>

#include "host/primitive_gathers.h"
#include "platform/host_parallel.h"

namespace vortan::host {
namespace {

// Calls gather(i) for every i in [0, n), in runs of consecutive indices spread over the workers.
template <typename Gather>
void for_each_primitive(unsigned n, int threads, Gather const& gather) {
  constexpr unsigned kPerTask = 8192;
  vortan::platform::parallel_for_each_index((std::size_t{n} + kPerTask - 1) / kPerTask, threads, [&](std::size_t task) {
    std::size_t const end = std::min<std::size_t>(n, (task + 1) * kPerTask);
    for (std::size_t i = task * kPerTask; i < end; ++i) gather(i);
  });
}

}  // namespace

void expand_mesh(float const* vertices, unsigned const* indices, unsigned n, float* triangles, int threads) {
  for_each_primitive(n, threads, [&](std::size_t t) {
    for (unsigned v = 0; v < 3; ++v) {
      float const* corner = vertices + std::size_t{3} * indices[3 * t + v];
      std::copy(corner, corner + 3, triangles + 9 * t + 3 * v);
    }
  });
}

void gather_triangles_soa(float const* triangles, unsigned const* order, float* out, unsigned n, Frame const& frame,
                          int threads) {
  for_each_primitive(n, threads, [&](std::size_t i) {
    float const* t = triangles + std::size_t{9} * order[i];
    for (unsigned v = 0; v < 3; ++v) {
      Vec3 const p = frame.to_frame({t[3 * v], t[3 * v + 1], t[3 * v + 2]});
      out[std::size_t{3 * v} * n + i] = p.x;
      out[std::size_t{3 * v + 1} * n + i] = p.y;
      out[std::size_t{3 * v + 2} * n + i] = p.z;
    }
  });
}

void gather_point_normals_soa(float const* points, float const* normals, unsigned const* order, float* out, unsigned n,
                              Frame const& frame, int threads) {
  for_each_primitive(n, threads, [&](std::size_t i) {
    std::size_t const s = order[i];
    Vec3 const p = frame.to_frame({points[3 * s], points[3 * s + 1], points[3 * s + 2]});
    Vec3 const a = frame.area_to_frame({normals[3 * s], normals[3 * s + 1], normals[3 * s + 2]});
    float const values[6] = {p.x, p.y, p.z, a.x, a.y, a.z};
    for (unsigned k = 0; k < 6; ++k) out[std::size_t{k} * n + i] = values[k];
  });
}

}  // namespace vortan::host
