// The native host path of antipodal on the CPU device: batches of queries over the cores, each query's first ray
// through the host's grid (host/ray_grid.h), a grazing one's next rays through the hierarchy as the kernel walks
// them, and the boundary strips through the boundary's own hierarchy (host/boundary_hierarchy.h). Returns when
// every result is written.
#pragma once

#include "frame.h"
#include "host/boundary_hierarchy.h"
#include "host/ray_grid.h"
#include "kernels/antipodal_walk.h"

namespace vortan::host {

// `query_count` queries in the caller's coordinates; `threads` OS threads, 0 for one per core.
void compute_antipodal(Vec3 const* queries, unsigned query_count, AntipodalView const& view, RayGrid const& grid,
                       BoundaryHierarchy const& boundary, Frame const& frame, float* output, int threads);

}  // namespace vortan::host
