// What a walk adds for an accepted cluster and for each primitive of an opened leaf, per quantity, and which of
// those terms it drops: the kernels' visitors (a lane reduction around each term) and the host's evaluators (a
// per-worker accumulation) take their terms from here, so that both paths add and drop the same ones. The value's
// cluster term and its rule are expansion/refusal.h's; a primitive's value is T::contributionToQuery.
#pragma once

#include <cstring>

#include "contribution_gradients.h"
#include "expansion/gradient.h"
#include "part_layout.h"

namespace walk_terms {

// A derivative beyond float32 is dropped: a cluster's opens the cluster (the query gradient's last term grows as
// 1/r⁵, one power faster than the value's), a primitive's adds nothing.
template <typename R>
__host__ __device__ __forceinline__ bool usable(R const& gradient) {
  return all_finite(gradient);
}

// The query gradient of an accepted cluster's expansion; false: the cluster is opened instead.
template <typename RecordValues>
__host__ __device__ __forceinline__ bool cluster_query_gradient(Vec3 const& query, Vec3 const& centre,
                                                                RecordValues const& record, Vec3& gradient) {
  gradient = far_field_query_gradient(query, centre, record);
  return usable(gradient);
}

// A primitive's query gradient as the walk adds it: 0 where it is not usable.
__host__ __device__ __forceinline__ Vec3 usable_or_zero(Vec3 const& gradient) {
  return usable(gradient) ? gradient : Vec3{0.0f, 0.0f, 0.0f};
}

template <typename T>
__host__ __device__ __forceinline__ Vec3 primitive_query_gradient(T const& primitive, Vec3 const& query,
                                                                  float inv_epsilon) {
  return usable_or_zero(query_gradient(primitive, query, inv_epsilon));
}

// A record adjoint with each component beyond float32 dropped (0).
__host__ __device__ __forceinline__ TailorCoefficients usable_components(TailorCoefficients const& adjoint) {
  constexpr unsigned kFloats = sizeof(TailorCoefficients) / sizeof(float);
  float values[kFloats];
  memcpy(values, &adjoint, sizeof(values));
  for (float& value : values) value = isfinite(value) ? value : 0.0f;
  TailorCoefficients usable_part;
  memcpy(&usable_part, values, sizeof(values));
  return usable_part;
}

// The record adjoint an accepted cluster adds for a query of weight `weight`: the weight times the derivative of
// the cluster's value by its record, its usable components.
__host__ __device__ __forceinline__ TailorCoefficients record_adjoint(Vec3 const& query, Vec3 const& centre,
                                                                      float weight) {
  return usable_components(far_field_record_gradient(query, centre, weight));
}

// The part `Part` of a primitive's gradient at `query`; false where it is not usable (the primitive adds
// nothing).
template <PrimitivePart Part, typename T>
__host__ __device__ __forceinline__ bool primitive_part_gradient(T const& primitive, Vec3 const& query,
                                                                 float inv_epsilon, PartValues<T, Part>& gradient) {
  gradient = part_of<Part>(primitive_gradient(primitive, query, inv_epsilon));
  return usable(gradient);
}

}  // namespace walk_terms
