// The acceptance tests and expansions of all eight children of a node at once, from its child records.
#pragma once

#include "host/child_records.h"
#include "vec3.h"

namespace vortan::host {

// accepted[s]: nonzero where slot s's acceptance test passes; values[s]: its expansion's value at `query`
// (meaningful where it passes). Evaluated slot by slot in vector registers where the processor allows.
void evaluate_children(ChildRecords const& records, Vec3 const& query, float beta_sq, float smoothing_reach,
                       int (&accepted)[8], float (&values)[8]);

// The same for each query k of a packet whose bit is set in `mask`, into out[k], in one pass: one query's
// arithmetic is one chain of dependent vector instructions, and the queries' chains run side by side.
struct ChildValues {
  int accepted[ChildRecords::kSlots];
  float values[ChildRecords::kSlots];
};
void evaluate_children(ChildRecords const& records, Vec3 const* queries, unsigned mask, float beta_sq,
                       float smoothing_reach, ChildValues* out);

// The query gradients of the eight children's expansions (meaningful where a child is accepted), component by
// component; the same values as far_field_query_gradient gives slot by slot.
struct ChildGradients {
  float x[ChildRecords::kSlots], y[ChildRecords::kSlots], z[ChildRecords::kSlots];
};
void children_query_gradients(ChildRecords const& records, Vec3 const& query, ChildGradients& gradients);

}  // namespace vortan::host
