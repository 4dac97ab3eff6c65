// The native host path of the nearest-first queries on the CPU device: the kernels' walk per query over the same
// records, batches of queries along the Morton order spread over the cores. Both return when every result is
// written; `query_order` is not read.
#pragma once

#include "kernels/closest_points.h"

namespace vortan::host {

// `threads` OS threads, 0 for one per core.
template <typename T>
void find_closest_points(ClosestPointsParams<T> const& params, int threads);

void find_nearest_neighbours(NearestNeighboursParams<PointNormal> const& params, int threads);

}  // namespace vortan::host
