// Queries split into batches of consecutive indices, spread over the cores; inside a batch the queries are
// visited in Morton order of their position in the hierarchy's box, so that consecutive walks touch the same
// records. A query's value never depends on its batch or order: every walk is a lone query's.
#pragma once

#include <vector>

#include "frame.h"
#include "host/hierarchy_view.h"

namespace vortan::host {

inline constexpr unsigned kQueryBatch = 256;

// The positions of a batch in the engine's frame, with the index of each in the caller's array.
struct QueryBatch {
  std::vector<unsigned> indices;
  std::vector<Vec3> points;
};

// Brings queries [first, first + count) into `frame` and orders them by their Morton codes in the box
// [low, high] (points outside are clamped onto it).
void order_batch(Vec3 const* queries, unsigned first, unsigned count, Frame const& frame, Vec3 const& low,
                 Vec3 const& high, QueryBatch& batch);

// The box the ordering quantises: the root's box, or the single leaf's centre.
void ordering_box(HierarchyView const& view, Vec3& low, Vec3& high);

}  // namespace vortan::host
