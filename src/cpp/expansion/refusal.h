// Whether a walk uses an accepted cluster's expansion or opens the cluster instead, one rule for every path: the
// expansion is used where its value in the record's own arithmetic (compute_node_approximation: packed half and
// bfloat16) is finite. A term beyond the half range is infinite or NaN; the opened cluster's exact sum is not.
// The kernels form that value anyway. The host walk adds the float32 form instead and forms the record's own value
// only where the float32 one cannot tell: for a record that may reach the half range, a query within
// kNearCentreSq of the centre, or a float32 value that is not finite.
#pragma once

#include <cmath>

#include "expansion/evaluation.h"

namespace expansion {

__host__ __device__ __forceinline__ bool is_usable(float record_value) { return isfinite(record_value); }

// The value term of an accepted cluster as the kernels add it; false where the rule opens the cluster.
__host__ __device__ __forceinline__ bool record_value_term(Vec3 const& query, Vec3 const& centre,
                                                           TailorCoefficientsF16 const& record, float& value) {
  value = compute_node_approximation(query, centre, record.zero_order, record.first_order, record.second_order);
  return is_usable(value);
}

// Whether every step of the record's expansion stays inside the half and bfloat16 ranges for every direction (the
// components of u, rounded, are at most 1 + 2^-10): the zero-order steps stay below 1.02 Σ|A| ≤ 2^15.03, the
// first-order ones below 4.2 Σ|M| ≤ 2^15.1, the second-order ones below 50 Σ|T| ≤ 2^36. With the query farther
// than 2^-20 from the centre the scale factors stay below 2^77, so the value, in either form, is finite.
// False for a record holding a NaN or an infinity.
__host__ __device__ __forceinline__ bool record_stays_in_range(TailorCoefficients const& c) {
  float const zero = fabsf(c.zero_order.x) + fabsf(c.zero_order.y) + fabsf(c.zero_order.z);
  float first = 0.0f;
  for (float const m : c.first_order.m) first += fabsf(m);
  float second = 0.0f;
  for (float const t : c.second_order.t) second += fabsf(t);
  return zero <= 0x1p15f && first <= 0x1p13f && second <= 0x1p30f;
}

inline constexpr float kNearCentreSq = 0x1p-40f;

// The rule for a walk that adds the float32 form, in two steps: `value` is compute_node_approximation_f32 at the
// query, and where float32_value_decides holds the expansion is used with it; otherwise float32_value_term forms
// the record's own value and decides, leaving in `value` the term to add (the record's own value where only that
// one is finite). `stays_in_range` is record_stays_in_range of the widened record.
__host__ __device__ __forceinline__ bool float32_value_decides(Vec3 const& query, Vec3 const& centre,
                                                               bool stays_in_range, float value) {
  Vec3 const d = centre - query;
  float const distance_sq = fmaf(d.z, d.z, fmaf(d.y, d.y, d.x * d.x));
  return stays_in_range && distance_sq > kNearCentreSq && isfinite(value);
}

__host__ __device__ __forceinline__ bool float32_value_term(Vec3 const& query, Vec3 const& centre,
                                                            TailorCoefficientsF16 const& record, float& value) {
  float record_value;
  if (!record_value_term(query, centre, record, record_value)) return false;
  if (!isfinite(value)) value = record_value;
  return true;
}

}  // namespace expansion
