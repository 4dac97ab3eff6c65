// Transposes of the linear maps that make the expansion records, for vector-Jacobian products through the
// hierarchy: given the derivative of a loss with respect to a leaf's record, the derivative with respect to each
// primitive (the transpose of the leaf terms; that of the upward translation is in expansion/translation.h).
// Expansion centres are held fixed: the truncated expansion depends on its centre only through its truncation
// error.
#pragma once

#include "expansion/translation.h"
#include "geometry.h"
#include "tailor_coefficients.h"

namespace expansion_adjoint_detail {

// Derivatives of a record's loss with respect to the area vector n, the offset d of the primitive's centroid
// from the expansion centre and the halved second moments h, for terms first(i, j) = d_i n_j and
// second(3k + i) = n_i h_k.
struct TermAdjoints {
  Vec3 n;
  Vec3 d;
  float h[6];
};

__host__ __device__ __forceinline__ TermAdjoints term_adjoints(TailorCoefficients const& bar, Vec3 const& n,
                                                               Vec3 const& d, float const (&h)[6]) {
  float const nv[3] = {n.x, n.y, n.z};
  float const dv[3] = {d.x, d.y, d.z};
  float nb[3] = {bar.zero_order.x, bar.zero_order.y, bar.zero_order.z};
  float db[3] = {0.0f, 0.0f, 0.0f};
  TermAdjoints out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      float const mb = bar.first_order.m[3 * i + j];
      nb[j] += dv[i] * mb;
      db[i] += mb * nv[j];
    }
  }
  for (int k = 0; k < 6; ++k) {
    float hb = 0.0f;
    for (int i = 0; i < 3; ++i) {
      float const tb = bar.second_order.t[3 * k + i];
      nb[i] += h[k] * tb;
      hb += tb * nv[i];
    }
    out.h[k] = hb;
  }
  out.n = {nb[0], nb[1], nb[2]};
  out.d = {db[0], db[1], db[2]};
  return out;
}

// ∂(Σ_k hb_k ½ x_u x_v)/∂x for the pairs k = (u, v).
__host__ __device__ __forceinline__ Vec3 half_moment_adjoint(float const (&hb)[6], Vec3 const& x) {
  float const xv[3] = {x.x, x.y, x.z};
  float g[3] = {0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 6; ++k) {
    int const u = tensor3_pair_first(k);
    int const v = tensor3_pair_second(k);
    g[u] += 0.5f * hb[k] * xv[v];
    g[v] += 0.5f * hb[k] * xv[u];
  }
  return {g[0], g[1], g[2]};
}

}  // namespace expansion_adjoint_detail

// A point's terms: n its normal, d = p − C, h_k = ½ d_u d_v.
__host__ __device__ __forceinline__ PointNormal leaf_terms_adjoint(PointNormal const& p, Vec3 const& centre,
                                                                   TailorCoefficients const& bar) {
  using namespace expansion_adjoint_detail;
  Vec3 const d = p.position - centre;
  float const dv[3] = {d.x, d.y, d.z};
  float h[6];
  for (int k = 0; k < 6; ++k) h[k] = 0.5f * dv[tensor3_pair_first(k)] * dv[tensor3_pair_second(k)];
  TermAdjoints const adjoint = term_adjoints(bar, p.normal, d, h);
  return {adjoint.d + half_moment_adjoint(adjoint.h, d), adjoint.n};
}

// A triangle's terms: n = ½ (v1 − v0) × (v2 − v0), d = centroid − C, h_k = ⅙ Σ over the edge midpoints m
// (relative to C) of m_u m_v.
__host__ __device__ __forceinline__ Triangle leaf_terms_adjoint(Triangle const& t, Vec3 const& centre,
                                                                TailorCoefficients const& bar) {
  using namespace expansion_adjoint_detail;
  Vec3 const e1 = t.v1 - t.v0;
  Vec3 const e2 = t.v2 - t.v0;
  Vec3 const n = Vec3::cross(e1, e2) * 0.5f;
  Vec3 const d = t.centroid() - centre;
  Vec3 const mid[3] = {(t.v0 + t.v1) * 0.5f - centre, (t.v1 + t.v2) * 0.5f - centre, (t.v2 + t.v0) * 0.5f - centre};
  float h[6];
  for (int k = 0; k < 6; ++k) {
    int const u = tensor3_pair_first(k);
    int const v = tensor3_pair_second(k);
    float sum = 0.0f;
    for (Vec3 const& m : mid) {
      float const mv[3] = {m.x, m.y, m.z};
      sum += mv[u] * mv[v];
    }
    h[k] = sum * (geometry_constants::kOneThird * 0.5f);
  }
  TermAdjoints adjoint = term_adjoints(bar, n, d, h);
  // h = ⅓ Σ_m ½ m_u m_v: each midpoint's share of the moment adjoint.
  for (float& value : adjoint.h) value *= geometry_constants::kOneThird;
  Vec3 const mid_bar[3] = {half_moment_adjoint(adjoint.h, mid[0]), half_moment_adjoint(adjoint.h, mid[1]),
                           half_moment_adjoint(adjoint.h, mid[2])};
  Vec3 const from_d = adjoint.d * geometry_constants::kOneThird;
  Vec3 const from_e1 = Vec3::cross(e2, adjoint.n) * 0.5f;  // ∂(n̄·n)/∂v1
  Vec3 const from_e2 = Vec3::cross(adjoint.n, e1) * 0.5f;  // ∂(n̄·n)/∂v2
  Vec3 const v0 = from_d - from_e1 - from_e2 + (mid_bar[0] + mid_bar[2]) * 0.5f;
  Vec3 const v1 = from_d + from_e1 + (mid_bar[0] + mid_bar[1]) * 0.5f;
  Vec3 const v2 = from_d + from_e2 + (mid_bar[1] + mid_bar[2]) * 0.5f;
  return {v0, v1, v2};
}
