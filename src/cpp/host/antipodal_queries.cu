#include <algorithm>

#include "host/antipodal_queries.h"
#include "host/query_batches.h"
#include "platform/host_parallel.h"
#include "platform/host_vector_isa.h"
#include "platform/host_vector_math.h"

namespace vortan::host {
namespace {

// Triangles from which a call's queries are walked in Morton order: below, the grid and the triangles stay in the
// caches whatever the order, and ordering cost more than it saved.
constexpr unsigned kOrderedTriangles = 1u << 17;

// A batch of queries: in the caller's coordinates, results in their order (`indices` null); or in the frame
// already, each result to its index.
struct AntipodalBatch {
  Vec3 const* queries;
  unsigned const* indices;
  std::size_t size;
};

// A batch's walks, built as well for the wider vector registers (the boundary strips and the leaves' candidate
// pass are their loops).
__forceinline__ void walk_batch(AntipodalView const& view, RayGrid const& grid, BoundaryHierarchy const& boundary,
                                AntipodalBatch const& batch, Frame const& frame, unsigned* stack, float* output) {
  WorkTally work;  // the kernels' counts alone are read
  for (std::size_t k = 0; k < batch.size; ++k) {
    Vec3 const q = batch.indices != nullptr ? batch.queries[k] : frame.to_frame(batch.queries[k]);
    output[batch.indices != nullptr ? batch.indices[k] : k] = antipodal::winding_number_by(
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
                                      AntipodalBatch const& batch, Frame const& frame, unsigned* stack, float* output) {
  walk_batch(view, grid, boundary, batch, frame, stack, output);
}
VORTAN_HOST_WIDEST void walk_batch_widest(AntipodalView const& view, RayGrid const& grid,
                                          BoundaryHierarchy const& boundary, AntipodalBatch const& batch,
                                          Frame const& frame, unsigned* stack, float* output) {
  walk_batch(view, grid, boundary, batch, frame, stack, output);
}

}  // namespace

void compute_antipodal(Vec3 const* queries, unsigned query_count, AntipodalView const& view, RayGrid const& grid,
                       BoundaryHierarchy const& boundary, Frame const& frame, float* output, int threads) {
  // On a large mesh in Morton order of the queries in the hierarchy's box, so that consecutive queries read the
  // same cells and triangles; otherwise in the callers' order.
  QueryOrder order;
  bool const ordered = view.nodes != nullptr && view.triangle_count >= kOrderedTriangles;
  if (ordered) {
    order_queries(queries, query_count, frame, Vec3::from_f16(view.nodes[0].min), Vec3::from_f16(view.nodes[0].max),
                  threads, order);
  }
  constexpr std::size_t kBatch = 256;
  std::size_t const batches = (std::size_t{query_count} + kBatch - 1) / kBatch;
  vortan::platform::parallel_for_each_index(batches, threads, [&](std::size_t index) {
    std::size_t const first = index * kBatch;
    std::size_t const size = std::min<std::size_t>(kBatch, query_count - first);
    AntipodalBatch const batch = ordered
                                     ? AntipodalBatch{order.points.data() + first, order.indices.data() + first, size}
                                     : AntipodalBatch{queries + first, nullptr, size};
    float* const results = ordered ? output : output + first;
    unsigned stack[antipodal::kStackCapacity];
    using namespace vortan::platform;
    if (host_widest_vectors()) {
      walk_batch_widest(view, grid, boundary, batch, frame, stack, results);
    } else if (host_wide_vectors()) {
      walk_batch_wide(view, grid, boundary, batch, frame, stack, results);
    } else {
      walk_batch(view, grid, boundary, batch, frame, stack, results);
    }
  });
}

}  // namespace vortan::host
