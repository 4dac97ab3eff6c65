// The walks an engine runs over its hierarchy, behind one interface: the kernels on the device
// (kernels/device_walks.h) or, on the CPU device, the native walk over the host's cores (host/host_walks.h). An
// engine member resolves its call once, then hands the walk the hierarchy and the call; it never asks which path
// runs.
#pragma once

#include <cstdint>

#include "built_hierarchy.h"
#include "platform/cuda_platform.h"
#include "primitive_adjoints.h"
#include "vec3.h"
#include "walk_settings.h"

template <typename T>
struct ClosestPointsParams;
template <typename T>
struct NearestNeighboursParams;
struct AntipodalView;

// One call of a walk: its queries (caller's units, `count` of them, written by work on `caller`), its settings and
// the stream its results and temporaries are ordered on.
struct WalkCall {
  Vec3 const* queries;
  unsigned count;
  QuerySettings settings;
  cudaStream_t caller;
};

// Every member orders its work after the build and the caller's pending work, and leaves its results written in
// the order of `caller` (enqueued there, or done when it returns); a failure raises.
template <typename T>
class WalkExecutor {
 public:
  virtual ~WalkExecutor() = default;
  // output[j] = w(q_j) through the hierarchy (at least one primitive).
  virtual void winding_numbers(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float* output) = 0;
  // output[j] = w(q_j) summed over every primitive.
  virtual void exact_sums(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float* output) = 0;
  // gradients[3j + k] = weights[j] · ∂w(q_j)/∂q_k in the caller's units, exact when the call's settings say so (at
  // least one primitive and one query; `gradients` zeroed).
  virtual void query_gradients(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float const* weights,
                               float* gradients) = 0;
  // Adds Σ_j weights[j] · ∂w(q_j)/∂(adjoints.part) into `adjoints` (zeroed): exact sums straight into the
  // primitives when the call's settings say so (the record adjoints are then not read), otherwise as the walk
  // scatters them, for propagate_record_adjoints to carry down. At least one primitive.
  virtual void primitive_adjoints(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                                  PrimitiveAdjoints const& adjoints) = 0;
  // The nearest-first walks of kernels/closest_points.h at the call's queries (its settings are not read), their
  // blocks complete but for the query order, which the walk fills in; nearest neighbours of point clouds alone.
  virtual void closest_points(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                              ClosestPointsParams<T> const& params) = 0;
  virtual void nearest_neighbours(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                                  NearestNeighboursParams<T> const& params) = 0;
  // output[j] = a mesh's exact winding number at q_j as ray crossings plus its boundary strips (kernels/antipodal.h;
  // the call's settings are not read); triangles alone.
  virtual void antipodal(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, AntipodalView const& view,
                         float* output) = 0;
  // The hierarchy's records are about to change (a refit): what was made from them is stale.
  virtual void records_changing() {}
};
