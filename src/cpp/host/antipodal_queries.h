// The native host path of antipodal on the CPU device: the queries in Morton order, batches over the cores, each
// query's ray walk and boundary strips as the kernel makes them. Returns when every result is written.
#pragma once

#include "kernels/antipodal_walk.h"
#include "kernels/traversal.h"

namespace vortan::host {

// The params name the queries, the hierarchy, the triangles and the frame (their settings are not read);
// `threads` OS threads, 0 for one per core.
void compute_antipodal(ComputeWindingNumbersParams<Triangle> const& params, BoundaryEdgesView const& edges,
                       int threads);

}  // namespace vortan::host
