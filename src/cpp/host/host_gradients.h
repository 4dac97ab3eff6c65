// The native host path of an engine's gradients on the CPU device, the counterpart of the gradient kernels: the
// same walk decisions as the host path's compute, batches of queries over the cores. Both return when every
// value is written; the caller orders them with its stream.
#pragma once

#include "host/child_records.h"
#include "kernels/gradient_traversal.h"
#include "kernels/traversal.h"

namespace vortan::host {

// gradients[3j + k] = weights[j] · ∂w(q_j)/∂q_k in the caller's units: through the hierarchy, or summed over
// every primitive when `exact`. `child_records` holds (or makes) the child records of the params' `node_count`
// nodes, as for compute_winding_numbers.
template <typename T>
void compute_query_gradients(ComputeWindingNumbersParams<T> const& params, float const* weights, float* gradients,
                             ChildRecordsCache& child_records, unsigned node_count, bool exact, int threads);

// Adds Σ_j weights[j] · ∂w(q_j)/∂(primitive) into `adjoints` (zeroed by the caller): when `exact`, summed over
// every query straight into `adjoints.primitives`; otherwise as the hierarchical walk scatters it (exact leaves
// into the primitives, accepted expansions into the record adjoints of `node_count` nodes and the leaf clusters),
// for propagate_record_adjoints to carry down.
template <typename T>
void accumulate_primitive_adjoints(ComputeWindingNumbersParams<T> const& params, PrimitiveAdjoints const& adjoints,
                                   ChildRecordsCache& child_records, unsigned node_count, bool exact, int threads);

}  // namespace vortan::host
