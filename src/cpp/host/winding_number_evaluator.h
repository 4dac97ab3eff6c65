// The walk's evaluator for winding numbers: far clusters through the kernels' expansion (in float32, measured
// many times faster here than the emulated half arithmetic; the kernels' rule decides which are used), leaves
// through the primitives' exact contributions.
#pragma once

#include "host/exact_sums.h"
#include "host/walk.h"

namespace vortan::host {

// kFloat32Decides: the form of the refusal rule (uses_far_value).
template <typename T, bool kFloat32Decides>
struct WindingNumberEvaluator {
  using Result = float;

  SoAView<T> primitives;
  unsigned primitive_count;
  float inv_epsilon;  // in the hierarchy's frame
  HierarchyView view;
  RecordRanges ranges;

  bool far_field(float& sum, Vec3 const& query, Cluster const& cluster, float value) const {
    if (!uses_far_value<kFloat32Decides>(view, ranges, query, cluster, value)) return false;
    sum += value;
    return true;
  }

  void exact_leaf(float& sum, Vec3 const& query, unsigned leaf) const {
    unsigned const first = leaf * kLeafSize;
    sum += exact_sum(primitives, first, leaf_end(leaf, primitive_count) - first, query, inv_epsilon);
  }
};

}  // namespace vortan::host
