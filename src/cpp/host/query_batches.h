// The queries of a call in Morton order of their position in the hierarchy's box, cut into batches of consecutive
// positions along that order and spread over the cores: consecutive walks, on one core and across the batches a
// core takes, touch the same records, which on a large mesh decides how often they come from memory. A query's
// value never depends on its batch or order: every walk is a lone query's.
#pragma once

#include <span>
#include <vector>

#include "frame.h"
#include "morton_box.h"

namespace vortan::host {

inline constexpr unsigned kQueryBatch = 256;

// Every query of a call: its position in the engine's frame and its index in the caller's array, in Morton order.
struct QueryOrder {
  std::vector<unsigned> indices;
  std::vector<Vec3> points;
};

// A batch: consecutive entries of the order.
struct QueryBatch {
  std::span<unsigned const> indices;
  std::span<Vec3 const> points;
};

// Brings queries [0, count) into `frame` and orders them by their Morton codes in `box`, as the kernels' walks order
// them (ties keep the callers' order), with `threads` workers for the codes.
void order_queries(Vec3 const* queries, unsigned count, Frame const& frame, MortonBox const& box, int threads,
                   QueryOrder& order);

}  // namespace vortan::host
