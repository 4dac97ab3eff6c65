// The hierarchy a query call's parameter block names, as the host walk reads it.
#pragma once

#include <algorithm>

#include "host/hierarchy_view.h"
#include "kernels/traversal.h"

namespace vortan::host {

template <typename T>
HierarchyView hierarchy_view(ComputeWindingNumbersParams<T> const& params) {
  unsigned const leaves = (params.num_primitives + kLeafSize - 1) / kLeafSize;
  return {leaves > 1 ? params.nodes : nullptr,
          params.leaf_pointers,
          params.node_coefficients,
          params.leaf_coefficients,
          params.leaf_aabbs,
          leaves,
          std::max(kMinTraversalStackCapacity, params.stack_capacity),
          params.beta * params.beta,
          smoothing_reach(params)};
}

template <typename T>
float inv_epsilon_of(ComputeWindingNumbersParams<T> const& params) {
  return 1.0f / (params.epsilon * params.frame.scale);
}

}  // namespace vortan::host
