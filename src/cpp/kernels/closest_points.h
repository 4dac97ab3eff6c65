// Closest points, signed distances and nearest neighbours of queries: one nearest-first walk per query, each on
// its own lane with its own stack (kernels/nearest_walk.h). The answer of one query is written by the functions
// below, which the kernels and the host path share.
#pragma once

#include <cmath>
#include <cstdint>

#include "frame.h"
#include "kernels/nearest_walk.h"
#include "kernels/work_counts.h"
#include "platform/cuda_platform.h"

inline constexpr unsigned kNoPrimitive = 0xFFFFFFFFu;
// Largest k of nearest_neighbours: a lane keeps its candidates sorted by insertion into its row.
inline constexpr unsigned kMaxNeighbours = 1024;

// What every nearest-first query call shares.
template <typename T>
struct NearestQueries {
  Vec3 const* queries;            // in the caller's coordinates
  unsigned const* query_order;    // the kernels' processing order (ascending Morton code); the host's own
  NearestHierarchy<T> hierarchy;  // in `frame`
  unsigned num_queries;
  unsigned stack_capacity;  // entries per lane: traversal_stack_capacity() of the hierarchy's depth
  Frame frame;
};

// closest_points and signed_distance: beyond `max_distance_sq` (in the frame) a query answers inf, kNoPrimitive and
// NaN. The sign is negative where `winding` exceeds 1/2 (none: distances are unsigned).
template <typename T>
struct ClosestPointsParams {
  NearestQueries<T> walk;
  float max_distance_sq;
  float const* winding;
  float* distance;  // (Q,)
  unsigned* index;  // (Q,), or none
  float* point;     // (Q, 3), or none
  // The gradient of L = sum_j grad_output[j] d(q_j) with respect to the queries (none: not taken): the unit
  // direction from the nearest point, with the distance's sign; 0 beyond the bound and on the surface.
  float const* grad_output = nullptr;    // (Q,)
  float* grad_queries = nullptr;         // (Q, 3)
  unsigned* nearest_position = nullptr;  // (Q,): the Morton position of the nearest primitive (or none)
};

// nearest_neighbours: rows of k in increasing distance, padded with inf and kNoPrimitive.
template <typename T>
struct NearestNeighboursParams {
  NearestQueries<T> walk;
  unsigned k;
  float* distance;  // (Q, k)
  unsigned* index;  // (Q, k)
};

__host__ __device__ __forceinline__ bool has_nan(Vec3 const& v) { return isnan(v.x) || isnan(v.y) || isnan(v.z); }

// The host path passes a walk of its own. `guess` (none: no guess), the Morton position of a primitive likely near the
// query or kNoPrimitive, is offered before the walk, so that the walk prunes by its distance from the start (a guess
// changes no answer); it is left holding the position of the answer.
VORTAN_HOST_DEVICE_TEMPLATE
template <typename T, typename Walk = LaneNearestWalk>
__host__ __device__ __forceinline__ void closest_point_query(ClosestPointsParams<T> const& params, unsigned query,
                                                             NearestStack const& stack, Walk const& walker = {},
                                                             unsigned* guess = nullptr) {
  Vec3 const caller_query = params.walk.queries[query];
  float const nan = NAN;
  float distance = nan;
  unsigned index = kNoPrimitive;
  unsigned position = kNoPrimitive;
  Vec3 point{nan, nan, nan};
  Vec3 gradient{nan, nan, nan};
  if (!has_nan(caller_query)) {
    Vec3 const frame_query = params.walk.frame.to_frame(caller_query);
    NearestCandidate candidate{params.max_distance_sq};
    NearestHierarchy<T> const& hierarchy = params.walk.hierarchy;
    if (guess != nullptr && *guess != kNoPrimitive) {
      T const primitive = T::load(hierarchy.primitives, *guess, hierarchy.num_primitives);
      candidate.offer(closest_point(primitive, frame_query), *guess, hierarchy.input_index[*guess]);
    }
    walker(hierarchy, frame_query, candidate, stack);
    if (guess != nullptr) *guess = candidate.position;
    index = candidate.index;
    position = candidate.position;
    bool const negative = params.winding != nullptr && params.winding[query] > 0.5f;
    gradient = {0.0f, 0.0f, 0.0f};
    if (index == kNoPrimitive) {
      distance = INFINITY;
    } else {
      float const frame_distance = sqrtf(candidate.best_sq);
      distance = frame_distance * (1.0f / params.walk.frame.scale);
      point = params.walk.frame.from_frame(candidate.point);
      if (params.grad_output != nullptr && frame_distance > 0.0f) {
        float const factor = (negative ? -params.grad_output[query] : params.grad_output[query]) / frame_distance;
        gradient = (frame_query - candidate.point) * factor;
      }
    }
    if (negative) distance = -distance;
  }
  if (params.grad_queries != nullptr) {
    params.grad_queries[3 * std::uint64_t{query}] = gradient.x;
    params.grad_queries[3 * std::uint64_t{query} + 1] = gradient.y;
    params.grad_queries[3 * std::uint64_t{query} + 2] = gradient.z;
  }
  params.distance[query] = distance;
  if (params.index != nullptr) params.index[query] = index;
  if (params.nearest_position != nullptr) params.nearest_position[query] = position;
  if (params.point != nullptr) {
    params.point[3 * std::uint64_t{query}] = point.x;
    params.point[3 * std::uint64_t{query} + 1] = point.y;
    params.point[3 * std::uint64_t{query} + 2] = point.z;
  }
}

VORTAN_HOST_DEVICE_TEMPLATE
template <typename T, typename Walk = LaneNearestWalk>
__host__ __device__ __forceinline__ void nearest_neighbours_query(NearestNeighboursParams<T> const& params,
                                                                  unsigned query, NearestStack const& stack,
                                                                  Walk const& walker = {}) {
  std::uint64_t const row = std::uint64_t{query} * params.k;
  float* const distance = params.distance + row;
  unsigned* const index = params.index + row;
  float const inf = INFINITY;
  for (unsigned j = 0; j < params.k; ++j) {
    distance[j] = inf;
    index[j] = kNoPrimitive;
  }
  Vec3 const caller_query = params.walk.queries[query];
  if (has_nan(caller_query)) {
    for (unsigned j = 0; j < params.k; ++j) distance[j] = NAN;
    return;
  }
  NearestRow candidates{distance, index, params.k};
  walker(params.walk.hierarchy, params.walk.frame.to_frame(caller_query), candidates, stack);
  float const inv_scale = 1.0f / params.walk.frame.scale;
  for (unsigned j = 0; j < params.k && index[j] != kNoPrimitive; ++j) distance[j] = sqrtf(distance[j]) * inv_scale;
}

// Enqueue the walks on `stream` (a persistent grid, its lanes' stacks in a buffer of the stream) and return
// without waiting; nothing runs for zero queries. Returns the first failure, after its error line.
template <typename T>
cudaError_t find_closest_points(ClosestPointsParams<T> const& params, int device, CUstream_st* stream);
template <typename T>
cudaError_t find_nearest_neighbours(NearestNeighboursParams<T> const& params, int device, CUstream_st* stream);

#if defined(VORTAN_COUNT_WORK)
// What the closest-point walks spent since the last call (a counting build's figure); clears the totals.
WorkCounts take_nearest_walk_counts();
#endif
