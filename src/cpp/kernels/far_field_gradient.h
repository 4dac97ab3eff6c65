// Derivatives of a cluster's far-field term (A·u)/r² + (tr M − 3 uᵀMu)/r³ + (15 C − 6 P − 3 Q)/r⁴ (over 4π,
// u the unit vector from the query to the centre): with respect to the query, and with respect to the
// expansion record itself (the term is linear in it). Evaluated in float32 on the widened record: the
// derivatives of the packed half evaluation's roundings are taken as those of the exact operations.
#pragma once

#include "geometry.h"
#include "tailor_coefficients.h"

// The full third-order tensor's element (a, b, i) counts a compressed off-diagonal pair twice.
__host__ __device__ __forceinline__ constexpr float tensor3_pair_multiplicity(int k) {
  return k == 0 || k == 3 || k == 5 ? 1.0f : 2.0f;
}

// ∇_q of the cluster's term at `query`.
__host__ __device__ __forceinline__ Vec3 far_field_query_gradient(Vec3 const& query, Vec3 const& centre,
                                                                  TailorCoefficients const& c) {
  Vec3 const d = centre - query;
  float const s = vortan::platform::rsqrt(d.length2());
  float const u[3] = {d.x * s, d.y * s, d.z * s};
  float const s2 = s * s;
  float const s3 = s2 * s;
  float const s4 = s3 * s;
  float const s5 = s4 * s;
  float const* const m = c.first_order.m;
  float const* const t = c.second_order.t;
  float const a[3] = {c.zero_order.x, c.zero_order.y, c.zero_order.z};

  float const a_u = a[0] * u[0] + a[1] * u[1] + a[2] * u[2];
  float const trace = m[0] + m[4] + m[8];
  float mu[3];   // M u
  float mtu[3];  // Mᵀ u
  for (int i = 0; i < 3; ++i) {
    mu[i] = m[3 * i] * u[0] + m[3 * i + 1] * u[1] + m[3 * i + 2] * u[2];
    mtu[i] = m[i] * u[0] + m[3 + i] * u[1] + m[6 + i] * u[2];
  }
  float const umu = u[0] * mu[0] + u[1] * mu[1] + u[2] * mu[2];

  // C(u) = Σ T(a,b,i) u_a u_b u_i and its gradient; P(u) = Σ_a u_a Σ_b T(a,b,b), Q(u) = Σ_i u_i Σ_a T(a,a,i),
  // both linear with gradients p and q.
  float cubic = 0.0f;
  float grad_cubic[3] = {0.0f, 0.0f, 0.0f};
  float p[3] = {0.0f, 0.0f, 0.0f};
  float qv[3] = {0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 6; ++k) {
    int const pa = tensor3_pair_first(k);
    int const pb = tensor3_pair_second(k);
    float const mult = tensor3_pair_multiplicity(k);
    for (int i = 0; i < 3; ++i) {
      float const value = t[3 * k + i];
      float const weighted = mult * value;
      cubic += weighted * u[pa] * u[pb] * u[i];
      grad_cubic[pa] += weighted * u[pb] * u[i];
      grad_cubic[pb] += weighted * u[pa] * u[i];
      grad_cubic[i] += weighted * u[pa] * u[pb];
      if (i == pb) p[pa] += value;
      if (pa != pb && i == pa) p[pb] += value;
      if (pa == pb) qv[i] += value;
    }
  }
  float const pu = p[0] * u[0] + p[1] * u[1] + p[2] * u[2];
  float const qu = qv[0] * u[0] + qv[1] * u[1] + qv[2] * u[2];

  // ∇_d of the term, d = centre − query; ∇_q = −∇_d.
  float const radial3 = -3.0f * a_u;
  float const radial4 = -3.0f * trace + 15.0f * umu;
  float const radial5 = -105.0f * cubic + 30.0f * pu + 15.0f * qu;
  float g[3];
  for (int w = 0; w < 3; ++w) {
    float const order0 = a[w] + radial3 * u[w];
    float const order1 = radial4 * u[w] - 3.0f * (mu[w] + mtu[w]);
    float const order2 = 15.0f * grad_cubic[w] + radial5 * u[w] - 6.0f * p[w] - 3.0f * qv[w];
    g[w] = -(s3 * order0 + s4 * order1 + s5 * order2) * geometry_constants::kInvFourPi;
  }
  return {g[0], g[1], g[2]};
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
