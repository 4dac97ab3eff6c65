#include <algorithm>

#include "host/antipodal_queries.h"
#include "platform/host_parallel.h"
#include "platform/host_vector_isa.h"
#include "platform/host_vector_math.h"

namespace vortan::host {
namespace {

// A batch's walks, built as well for the wider vector registers (the boundary strips and the leaves' candidate
// pass are their loops).
__forceinline__ void walk_batch(AntipodalView const& view, RayGrid const& grid, BoundaryHierarchy const& boundary,
                                Vec3 const* queries, std::size_t size, Frame const& frame, unsigned* stack,
                                float* output) {
  WorkTally work;  // the kernels' counts alone are read
  for (std::size_t k = 0; k < size; ++k) {
    Vec3 const q = frame.to_frame(queries[k]);
    output[k] = antipodal::winding_number_by(
        [&](unsigned direction, antipodal::RayDirection const& r, antipodal::Double3 const& towards_strips) {
          antipodal::WalkTally tally;
          if (direction == 0 && grid.walk(q, towards_strips, tally)) return tally;
          return antipodal::walk_ray(view, q, r, towards_strips, stack, work);
        },
        [&](antipodal::Double3 const& towards_strips, antipodal::WalkTally& tally) {
          return boundary.strips(q, towards_strips, tally.on_surface, tally.grazing);
        });
  }
}
VORTAN_HOST_WIDE void walk_batch_wide(AntipodalView const& view, RayGrid const& grid, BoundaryHierarchy const& boundary,
                                      Vec3 const* queries, std::size_t size, Frame const& frame, unsigned* stack,
                                      float* output) {
  walk_batch(view, grid, boundary, queries, size, frame, stack, output);
}
VORTAN_HOST_WIDEST void walk_batch_widest(AntipodalView const& view, RayGrid const& grid,
                                          BoundaryHierarchy const& boundary, Vec3 const* queries, std::size_t size,
                                          Frame const& frame, unsigned* stack, float* output) {
  walk_batch(view, grid, boundary, queries, size, frame, stack, output);
}

}  // namespace

void compute_antipodal(Vec3 const* queries, unsigned query_count, AntipodalView const& view, RayGrid const& grid,
                       BoundaryHierarchy const& boundary, Frame const& frame, float* output, int threads) {
  // In the callers' order: sorting them along the hierarchy (as compute does) cost more than it saved here.
  constexpr std::size_t kBatch = 256;
  std::size_t const batches = (std::size_t{query_count} + kBatch - 1) / kBatch;
  vortan::platform::parallel_for_each_index(batches, threads, [&](std::size_t index) {
    std::size_t const first = index * kBatch;
    std::size_t const size = std::min<std::size_t>(kBatch, query_count - first);
    unsigned stack[antipodal::kStackCapacity];
    using namespace vortan::platform;
    if (host_widest_vectors()) {
      walk_batch_widest(view, grid, boundary, queries + first, size, frame, stack, output + first);
    } else if (host_wide_vectors()) {
      walk_batch_wide(view, grid, boundary, queries + first, size, frame, stack, output + first);
    } else {
      walk_batch(view, grid, boundary, queries + first, size, frame, stack, output + first);
    }
  });
}

}  // namespace vortan::host
