// The hierarchy a query call's parameter block names, as the host walk reads it.
#pragma once

#include <algorithm>

#include "host/hierarchy_view.h"
#include "kernels/traversal.h"
#include "walk_settings.h"

namespace vortan::host {

// Builds a view that borrows the parameter block's buffers, so they must outlive it, and derives
// the leaf count, a floored stack capacity and the acceptance threshold.
template <typename T>
HierarchyView hierarchy_view(ComputeWindingNumbersParams<T> const& params) {
  // Rounds up so a partly filled last cluster counts: 33 primitives give 2 leaves.
  unsigned const leaves = (params.num_primitives + kLeafSize - 1) / kLeafSize;
  // For a single leaf, null nodes make walk_packet sum leaf 0 exactly instead of reading a root.
  return {leaves > 1 ? params.nodes : nullptr,
          params.leaf_pointers,
          params.node_coefficients,
          params.leaf_coefficients,
          params.leaf_aabbs,
          leaves,
          std::max(kMinTraversalStackCapacity, params.stack_capacity),
          walk_settings(params.beta, params.epsilon, params.frame).beta_sq};
}

template <typename T>
float inv_epsilon_of(ComputeWindingNumbersParams<T> const& params) {
  return inverse_epsilon(params.epsilon, params.frame);
}

}  // namespace vortan::host
