// Derivatives of a cluster's far-field term (A·u)/r² + (tr M − 3 uᵀMu)/r³ + (15 C − 6 P − 3 Q)/r⁴ (over 4π,
// u the unit vector from the query to the centre): with respect to the query, and with respect to the
// expansion record itself (the term is linear in it). Evaluated in float32 on the widened record: the
// derivatives of the packed half evaluation's roundings are taken as those of the exact operations.
#pragma once

#include "expansion/layout.h"
#include "geometry.h"
#include "tailor_coefficients.h"

// A record's values in its flattened layout (expansion/layout.h), read one at a time: from the stored
// half/bfloat16 record, or from float32 values `stride` apart (the same values, widened beforehand).
struct StoredRecordValues {
  TailorCoefficientsF16 const& record;
  __host__ __device__ __forceinline__ float operator()(int k) const {
    using namespace expansion_layout;
    if (k < kFirstOrderAt) {
      return __half2float(k == 0 ? record.zero_order.x : k == 1 ? record.zero_order.y : record.zero_order.z);
    }
    if (k < kSecondOrderAt) return __half2float(record.first_order.m[k - kFirstOrderAt]);
    return __bfloat162float(record.second_order.t[k - kSecondOrderAt]);
  }
};

struct WidenedRecordValues {
  float const* values;
  unsigned stride;
  __host__ __device__ __forceinline__ float operator()(int k) const { return values[k * stride]; }
};

// ∇_q of the cluster's term at `query`, reading the record one element at a time (so that few values are live
// at once): with d = centre − query, s = 1/|d| and u = d s,
//   ∇_d = s³ (A − 3 (A·u) u) + s⁴ (15 (uᵀMu) u − 3 tr M u − 3 (M + Mᵀ) u)
//       + s⁵ (15 ∇C − 6 p − 3 q + (30 P + 15 Q − 105 C) u),
// C(u) = Σ T(a,b,i) u_a u_b u_i, P(u) = p·u = Σ_a u_a Σ_b T(a,b,b), Q(u) = q·u = Σ_i u_i Σ_a T(a,a,i); ∇_q = −∇_d.
template <typename RecordValues>
__host__ __device__ __forceinline__ Vec3 far_field_query_gradient(Vec3 const& query, Vec3 const& centre,
                                                                  RecordValues const& record) {
  Vec3 const d = centre - query;
  float const s = vortan::platform::rsqrt(d.length2());
  float const u[3] = {d.x * s, d.y * s, d.z * s};
  float const s3 = s * s * s;
  float const s4 = s3 * s;
  float const s5 = s4 * s;
  float g[3];
  float radial = 0.0f;  // the factor of u

  Vec3 const a{record(0), record(1), record(2)};
  float const a_u = a.x * u[0] + a.y * u[1] + a.z * u[2];
  g[0] = s3 * a.x;
  g[1] = s3 * a.y;
  g[2] = s3 * a.z;
  radial -= 3.0f * s3 * a_u;

  float trace = 0.0f;
  float umu = 0.0f;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      float const m = record(expansion_layout::first_order_at(i, j));
      if (i == j) trace += m;
      umu += u[i] * m * u[j];
      g[i] -= 3.0f * s4 * m * u[j];
      g[j] -= 3.0f * s4 * m * u[i];
    }
  }
  radial += s4 * (15.0f * umu - 3.0f * trace);

  float cubic = 0.0f;
  float linear = 0.0f;  // 30 P + 15 Q
  VORTAN_UNROLL
  for (int k = 0; k < 6; ++k) {
    int const pa = tensor3_pair_first(k);
    int const pb = tensor3_pair_second(k);
    float const mult = tensor3_pair_multiplicity(k);
    for (int i = 0; i < 3; ++i) {
      float const t = record(expansion_layout::second_order_at(k, i));
      float const weighted = 15.0f * s5 * mult * t;
      cubic += mult * t * u[pa] * u[pb] * u[i];
      g[pa] += weighted * u[pb] * u[i];
      g[pb] += weighted * u[pa] * u[i];
      g[i] += weighted * u[pa] * u[pb];
      if (i == pb) {
        g[pa] -= 6.0f * s5 * t;
        linear += 30.0f * t * u[pa];
      }
      if (pa != pb && i == pa) {
        g[pb] -= 6.0f * s5 * t;
        linear += 30.0f * t * u[pb];
      }
      if (pa == pb) {
        g[i] -= 3.0f * s5 * t;
        linear += 15.0f * t * u[i];
      }
    }
  }
  radial += s5 * (linear - 105.0f * cubic);
  float const scale = -geometry_constants::kInvFourPi;
  return {(g[0] + radial * u[0]) * scale, (g[1] + radial * u[1]) * scale, (g[2] + radial * u[2]) * scale};
}

// The cluster term's derivative with respect to each element of its record, times `weight`: the record of
// the derivative has the record's own layout.
__host__ __device__ __forceinline__ TailorCoefficients far_field_record_gradient(Vec3 const& query, Vec3 const& centre,
                                                                                 float weight) {
  Vec3 const d = centre - query;
  float const s = vortan::platform::rsqrt(d.length2());
  float const u[3] = {d.x * s, d.y * s, d.z * s};
  float const f0 = s * s * geometry_constants::kInvFourPi * weight;
  float const f1 = f0 * s;
  float const f2 = f1 * s;
  TailorCoefficients g;
  g.zero_order = {f0 * u[0], f0 * u[1], f0 * u[2]};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) g.first_order.m[3 * i + j] = f1 * ((i == j ? 1.0f : 0.0f) - 3.0f * u[i] * u[j]);
  }
  for (int k = 0; k < 6; ++k) {
    int const pa = tensor3_pair_first(k);
    int const pb = tensor3_pair_second(k);
    for (int i = 0; i < 3; ++i) {
      float value = 15.0f * tensor3_pair_multiplicity(k) * u[pa] * u[pb] * u[i];
      if (i == pb) value -= 6.0f * u[pa];
      if (pa != pb && i == pa) value -= 6.0f * u[pb];
      if (pa == pb) value -= 3.0f * u[i];
      g.second_order.t[3 * k + i] = f2 * value;
    }
  }
  return g;
}
