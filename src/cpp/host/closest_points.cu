#include <algorithm>
#include <vector>

#include "host/batched_walks.h"
#include "host/closest_points.h"
#include "host/primitive_at.h"

namespace vortan::host {
namespace {

// A leaf's primitives in two passes: every one's distance at once (a straight loop of vector instructions over the
// structure-of-arrays records), then the offers of the nearest and of those as near as the candidates' bound then,
// their points computed again.
struct BatchLeafScan {
  template <typename T, typename Candidates>
  void operator()(NearestHierarchy<T> const& hierarchy, unsigned leaf, Vec3 const& query,
                  Candidates& candidates) const {
    unsigned const first = leaf * kLeafSize;
    unsigned const count = std::min(kLeafSize, hierarchy.num_primitives - first);
    float distance_sq[kLeafSize] = {};
    for (unsigned k = 0; k < count; ++k) {
      distance_sq[k] = closest_point(primitive_at(hierarchy.primitives, first, k), query).distance_sq;
    }
    auto const offer = [&](unsigned k) {
      candidates.offer(closest_point(primitive_at(hierarchy.primitives, first, k), query),
                       hierarchy.input_index[first + k]);
    };
    unsigned nearest = 0;
    for (unsigned k = 1; k < count; ++k) nearest = distance_sq[k] < distance_sq[nearest] ? k : nearest;
    if (distance_sq[nearest] <= candidates.bound_sq()) offer(nearest);
    for (unsigned k = 0; k < count; ++k) {
      if (k != nearest && distance_sq[k] <= candidates.bound_sq()) offer(k);
    }
  }
};

// Each batch walks its queries one after another with one stack.
template <typename T, typename Params, typename Query>
void walk_batches(Params const& params, int threads, Query const& query) {
  NearestQueries<T> const& walk = params.walk;
  unsigned const leaves = (walk.hierarchy.num_primitives + kLeafSize - 1) / kLeafSize;
  if (leaves == 0) {
    // Nothing to order the queries in: each answers at once.
    for (unsigned query_index = 0; query_index < walk.num_queries; ++query_index) {
      query(params, query_index, NearestStack{nullptr, 1});
    }
    return;
  }
  HierarchyView view{};
  view.nodes = walk.hierarchy.nodes;
  view.leaf_pointers = walk.hierarchy.leaf_pointers;
  view.leaf_aabbs = walk.hierarchy.leaf_aabbs;
  view.leaf_count = leaves;
  view.stack_capacity = walk.stack_capacity;
  for_each_query_batch(walk.queries, walk.num_queries, walk.frame, view, threads, [&](QueryBatch const& batch) {
    std::vector<NearestStackEntry> entries(walk.stack_capacity);
    NearestStack const stack{entries.data(), 1};
    for (unsigned const index : batch.indices) query(params, index, stack);
  });
}

}  // namespace

template <typename T>
void find_closest_points(ClosestPointsParams<T> const& params, int threads) {
  walk_batches<T>(params, threads, [](auto const& p, unsigned query, NearestStack const& stack) {
    closest_point_query(p, query, stack, BatchLeafScan{});
  });
}

void find_nearest_neighbours(NearestNeighboursParams<PointNormal> const& params, int threads) {
  walk_batches<PointNormal>(params, threads, [](auto const& p, unsigned query, NearestStack const& stack) {
    nearest_neighbours_query(p, query, stack, BatchLeafScan{});
  });
}

template void find_closest_points<Triangle>(ClosestPointsParams<Triangle> const&, int);
template void find_closest_points<PointNormal>(ClosestPointsParams<PointNormal> const&, int);

}  // namespace vortan::host
