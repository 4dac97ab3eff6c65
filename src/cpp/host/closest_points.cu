#include <algorithm>
#include <vector>

#include "host/batched_walks.h"
#include "host/closest_points.h"
#include "host/primitive_at.h"
#include "platform/host_vector_isa.h"

namespace vortan::host {
namespace {

// A leaf's nearest points, component by component.
struct LeafPoints {
  float x[kLeafSize];
  float y[kLeafSize];
  float z[kLeafSize];
  float distance_sq[kLeafSize];
};

// The nearest points of primitives [first, first + count) to the query. Everything comes by value and the outputs
// are restricted: read through references, the records might alias them, and the loop would not vectorise.
// Built also for wider vector registers, chosen at run time.
template <typename T>
__host__ __forceinline__ void nearest_points_of(SoAView<T> view, unsigned first, unsigned count, Vec3 query,
                                                float* __restrict__ x, float* __restrict__ y, float* __restrict__ z,
                                                float* __restrict__ distance_sq) {
  for (unsigned k = 0; k < count; ++k) {
    ClosestPoint const nearest = closest_point(primitive_at(view, first, k), query);
    x[k] = nearest.point.x;
    y[k] = nearest.point.y;
    z[k] = nearest.point.z;
    distance_sq[k] = nearest.distance_sq;
  }
}
template <typename T>
VORTAN_HOST_WIDE void nearest_points_wide(SoAView<T> view, unsigned first, unsigned count, Vec3 query, float* x,
                                          float* y, float* z, float* distance_sq) {
  nearest_points_of(view, first, count, query, x, y, z, distance_sq);
}
template <typename T>
VORTAN_HOST_WIDEST void nearest_points_widest(SoAView<T> view, unsigned first, unsigned count, Vec3 query, float* x,
                                              float* y, float* z, float* distance_sq) {
  nearest_points_of(view, first, count, query, x, y, z, distance_sq);
}
template <typename T>
void nearest_points(SoAView<T> view, unsigned first, unsigned count, Vec3 query, LeafPoints& out) {
  using namespace vortan::platform;
  if (host_widest_vectors()) {
    nearest_points_widest(view, first, count, query, out.x, out.y, out.z, out.distance_sq);
  } else if (host_wide_vectors()) {
    nearest_points_wide(view, first, count, query, out.x, out.y, out.z, out.distance_sq);
  } else {
    nearest_points_of(view, first, count, query, out.x, out.y, out.z, out.distance_sq);
  }
}

// A leaf's primitives in two passes: every one's nearest point at once (a straight loop of vector instructions
// over the structure-of-arrays records), then the offers of the nearest and of those as near as the candidates'
// bound then.
struct BatchLeafScan {
  template <typename T, typename Candidates>
  void operator()(NearestHierarchy<T> const& hierarchy, unsigned leaf, Vec3 const& query,
                  Candidates& candidates) const {
    unsigned const first = leaf * kLeafSize;
    unsigned const count = std::min(kLeafSize, hierarchy.num_primitives - first);
    LeafPoints points{};
    nearest_points(hierarchy.primitives, first, count, query, points);
    float const* const distance_sq = points.distance_sq;
    auto const offer = [&](unsigned k) {
      candidates.offer({{points.x[k], points.y[k], points.z[k]}, distance_sq[k]}, first + k,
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

// The host's walk of one query: leaves scanned in vector registers, children read from the float32 boxes.
struct HostNearestWalk {
  ChildBoxes const* boxes;  // none without nodes

  template <typename T, typename Candidates>
  void operator()(NearestHierarchy<T> const& hierarchy, Vec3 const& query, Candidates& candidates,
                  NearestStack const& stack) const {
    nearest_walk(hierarchy, query, candidates, stack, BatchLeafScan{}, FloatBoxChildren{boxes, hierarchy.nodes});
  }
};

// Each batch on a core of its own, with a stack of its own, its queries one after another: query(params, index,
// stack, guess) may keep what one query found in `guess` for the next (its neighbour along the Morton order).
template <typename T, typename Params, typename Query>
void walk_batches(Params const& params, int threads, Query const& query) {
  NearestQueries<T> const& walk = params.walk;
  unsigned const leaves = (walk.hierarchy.num_primitives + kLeafSize - 1) / kLeafSize;
  if (leaves == 0) {
    // Nothing to order the queries in: each answers at once.
    for (unsigned query_index = 0; query_index < walk.num_queries; ++query_index) {
      unsigned guess = kNoPrimitive;
      query(params, query_index, NearestStack{nullptr, 1}, guess);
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
    unsigned guess = kNoPrimitive;
    for (unsigned const index : batch.indices) query(params, index, stack, guess);
  });
}

}  // namespace

template <typename T>
void find_closest_points(ClosestPointsParams<T> const& params, ChildBoxes const* boxes, int threads) {
  HostNearestWalk const walker{boxes};
  walk_batches<T>(params, threads, [&](auto const& p, unsigned query, NearestStack const& stack, unsigned& guess) {
    closest_point_query(p, query, stack, walker, &guess);
  });
}

void find_nearest_neighbours(NearestNeighboursParams<PointNormal> const& params, ChildBoxes const* boxes, int threads) {
  HostNearestWalk const walker{boxes};
  walk_batches<PointNormal>(params, threads, [&](auto const& p, unsigned query, NearestStack const& stack, unsigned&) {
    nearest_neighbours_query(p, query, stack, walker);
  });
}

template void find_closest_points<Triangle>(ClosestPointsParams<Triangle> const&, ChildBoxes const*, int);
template void find_closest_points<PointNormal>(ClosestPointsParams<PointNormal> const&, ChildBoxes const*, int);

}  // namespace vortan::host
