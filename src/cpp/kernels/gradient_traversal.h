// Gradients of the hierarchical evaluation: the gradient of each query's winding number, and the
// vector-Jacobian product with respect to the primitives. Both walk the hierarchy exactly as the evaluation
// does (same acceptance, same clusters opened); the product is scattered into per-cluster record adjoints on
// the way and then carried down to the primitives.
#pragma once

#include "bvh8.h"
#include "kernels/traversal.h"
#include "part_layout.h"
#include "primitive_adjoints.h"
#include "tailor_coefficients.h"

// The hierarchy links that carry record adjoints down to the leaf clusters.
struct HierarchyLinks {
  BVH8Node const* nodes;
  unsigned const* parents;     // parent of each 8-wide node, kNoNode for the root
  unsigned const* leaf_owner;  // the 8-wide node holding each leaf cluster
  AABB const* leaf_aabbs;
  unsigned leaf_count;
};

// gradients[3j + k] = weights[j] · ∂w(q_j)/∂q_k in the caller's units, for every query j of `params` (whose
// `output` is not used). Needs at least two leaf clusters.
template <typename T>
cudaError_t compute_query_gradients(ComputeWindingNumbersParams<T> const& params, float const* weights,
                                    float* gradients, int device, CUstream_st* const& stream);

// Adds Σ_j weights[j] · ∂w(q_j)/∂(adjoints.part) into `adjoints`: exact leaf contributions straight into
// `adjoints.primitives`, accepted expansions into the record adjoints of their clusters. Needs at least two
// leaf clusters.
template <typename T>
cudaError_t accumulate_primitive_adjoints(ComputeWindingNumbersParams<T> const& params,
                                          PrimitiveAdjoints const& adjoints, int device, CUstream_st* const& stream);

// Carries the record adjoints of every cluster down through the translations to its leaf clusters (overwriting
// `adjoints.leaf_adjoints` with the totals) and from there to the `adjoints.part` of the leaf's primitives.
template <typename T>
cudaError_t propagate_record_adjoints(HierarchyLinks const& links, PrimitiveAdjoints const& adjoints,
                                      SoAView<T> primitives, unsigned count, CUstream_st* const& stream);

#if defined(VORTAN_COUNT_WORK)
// What the gradient walks (both kinds) spent since the last call (a counting build's figure); clears the totals.
WorkCounts take_gradient_walk_counts();
#endif
