// The queries of a call in Morton order of their position in the hierarchy's box, cut into batches of consecutive
// positions along that order and spread over the cores: consecutive walks, on one core and across the batches a
// core takes, touch the same records, which on a large mesh decides how often they come from memory. A query's
// value never depends on its batch or order: every walk is a lone query's.
#pragma once

#include <span>
#include <vector>

#include "frame.h"
#include "host/hierarchy_view.h"

namespace vortan::host {

inline constexpr unsigned kQueryBatch = 256;
// Fewest queries of a batch: a handful of walks takes longer than a helper that is awake needs to take a seat,
// and a helper woken too late finds no batch left and keeps nobody waiting. Fewer still spread a call of a
// hundred queries over so many helpers that on a busy machine one of them is often preempted with its batch
// (fandisk, 100 box queries, 15 cores, ratio to libigl: 0.25 to 1.2 at 8, 1.3 to 1.5 at 16, 0.7 to 0.9 at 32).
inline constexpr unsigned kMinQueryBatch = 16;
// The most queries a call may have to go unordered: below this, ordering them costs more than it saves.
inline constexpr unsigned kMaxUnorderedQueries = 32;

// Batches a call gives each worker, where kMinQueryBatch allows: walks differ in length, and the workers that
// draw short ones take more.
inline constexpr unsigned kBatchesPerWorker = 4;

// Queries per batch of a call of `count` queries on `workers` threads: kQueryBatch, or fewer, down to
// kMinQueryBatch, so that a small call still gives every worker kBatchesPerWorker batches.
unsigned query_batch_size(unsigned count, int workers);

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

// Brings queries [0, count) into `frame` and orders them by their Morton codes in the box [low, high] (points
// outside are clamped onto it; ties keep the callers' order), with `threads` workers for the codes. A call of
// kMaxUnorderedQueries queries or fewer keeps the callers' order.
void order_queries(Vec3 const* queries, unsigned count, Frame const& frame, Vec3 const& low, Vec3 const& high,
                   int threads, QueryOrder& order);

// The box the ordering quantises: the root's box, or the single leaf's centre.
void ordering_box(HierarchyView const& view, Vec3& low, Vec3& high);

}  // namespace vortan::host
