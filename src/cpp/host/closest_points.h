// The native host path of the nearest-first queries on the CPU device: the kernels' walk per query over the same
// records (the child boxes read in float32, host/child_boxes.h), batches of queries along the Morton order spread
// over the cores, each query starting from the answer of the one before it. Both return when every result is
// written; `query_order` is not read.
#pragma once

#include "host/child_boxes.h"
#include "kernels/closest_points.h"

namespace vortan::host {

// `boxes`: those of the params' hierarchy (none without nodes); `threads` OS threads, 0 for one per core.
template <typename T>
void find_closest_points(ClosestPointsParams<T> const& params, ChildBoxes const* boxes, int threads);

void find_nearest_neighbours(NearestNeighboursParams<PointNormal> const& params, ChildBoxes const* boxes, int threads);

}  // namespace vortan::host
