// The native host path of an engine's gradients on the CPU device, the counterpart of the gradient kernels: the
// same walk decisions as the host path's compute, batches of queries over the cores. Both return when every
// value is written; the caller orders them with its stream.
#pragma once

#include "host/host_records.h"
#include "walk_executor.h"

namespace vortan::host {

// gradients[3j + k] = weights[j] · ∂w(q_j)/∂q_k in the caller's units: through the hierarchy, or summed over
// every primitive when the call's settings are exact. `host_records` holds (or makes) the records the
// walk reads, as for compute_winding_numbers, whose decisions it takes.
template <typename T>
void compute_query_gradients(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float const* weights,
                             float* gradients, HostRecords& host_records, int threads);

// Adds Σ_j weights[j] · ∂w(q_j)/∂(primitive) into `adjoints` (zeroed by the caller): when the call's settings are
// exact, summed over every query straight into `adjoints.primitives`; otherwise as the hierarchical walk scatters
// it (exact leaves into the primitives, accepted expansions into the record adjoints of the nodes and the leaf
// clusters), for propagate_record_adjoints to carry down.
template <typename T>
void accumulate_primitive_adjoints(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                                   PrimitiveAdjoints const& adjoints, HostRecords& host_records, int threads);

}  // namespace vortan::host
