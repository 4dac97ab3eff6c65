// Derivatives of one primitive's exact contribution (its solid angle or smoothed dipole potential over 4π)
// with respect to the query point and to the primitive's own parameters. A primitive's gradient has the
// primitive's own layout: a Triangle of vertex gradients, a PointNormal of position and normal gradients.
// On the surface the derivatives take the principal value, as the contributions do.
#pragma once

#include <cstring>

#include "geometry.h"

// Whether every float of a record (a vector, a primitive's gradient, an expansion's) is finite: a derivative
// beyond float32 is left out of a sum, or makes the walk open the cluster, alike in the kernels and on the host.
template <typename R>
__host__ __device__ __forceinline__ bool all_finite(R const& record) {
  static_assert(sizeof(R) % sizeof(float) == 0);
  float values[sizeof(R) / sizeof(float)];
  memcpy(values, &record, sizeof(R));
  bool finite = true;
  for (float const value : values) finite = finite && isfinite(value);
  return finite;
}

namespace contribution_gradient_constants {
// Beyond this many edge lengths the three edge terms of a triangle's query gradient cancel to a few parts in
// 1e5 in float32, while its dipole form is exact to (1/300)² ≈ 1e-5: the dipole form takes over there.
constexpr float kDipoleDistanceSq = 300.0f * 300.0f;
constexpr float kFourOverSqrtPi = 2.2567583f;
}  // namespace contribution_gradient_constants

// Edge term T_ij = (a_i × a_j) / (r_i r_j + a_i·a_j) of the solid angle's derivatives, a_i = x_i − q. Near the
// edge's own segment the denominator cancels; there it is rewritten with |a_i × a_j|² = (r_i r_j)² − (a_i·a_j)²,
// the cross product taken from the shorter of a_i, a_j and the edge, which keeps its digits. An edge whose
// segment holds the query (or a vertex at the query) gives no term. Selections rather than branches, so that
// host compilers can evaluate many edges in vector registers.
__host__ __device__ __forceinline__ Vec3 solid_angle_edge_term(Vec3 const& a_i, Vec3 const& a_j, float r_i, float r_j) {
  Vec3 const edge = a_j - a_i;
  Vec3 const c = Vec3::select(r_i <= r_j, Vec3::cross(a_i, edge), Vec3::cross(edge, a_j) * -1.0f);
  float const c2 = c.length2();
  float const dot = a_i.dot(a_j);
  float const rr = r_i * r_j;
  bool const cancels = dot < 0.0f;
  float const scale = (cancels ? rr - dot : 1.0f) / (cancels ? c2 : rr + dot);
  bool const kept = c2 > 0.0f && isfinite(scale);
  return Vec3::select(kept, c * scale, Vec3{0.0f, 0.0f, 0.0f});
}

// Whether the query lies so far from the triangle, in edge lengths, that its dipole form gives the gradient.
// (Each form takes the triangle and the query: the corner offsets both compute are shared once inlined.)
__host__ __device__ __forceinline__ bool dipole_form_applies(Triangle const& t, Vec3 const& q) {
  using vortan::platform::max_or_other;
  using vortan::platform::min_or_other;
  float const reach =
      max_or_other((t.v1 - t.v0).length2(), max_or_other((t.v2 - t.v1).length2(), (t.v0 - t.v2).length2()));
  float const nearest = min_or_other((t.v0 - q).length(), min_or_other((t.v1 - q).length(), (t.v2 - q).length()));
  return nearest * nearest > contribution_gradient_constants::kDipoleDistanceSq * reach;
}

// w ≈ n·d / (4π |d|³) with d = centroid − q and n the area vector: ∇_q w = (3 (n·d) d / |d|² − n) / (4π |d|³).
__host__ __device__ __forceinline__ Vec3 dipole_form_query_gradient(Triangle const& t, Vec3 const& q) {
  Vec3 const n = Vec3::cross(t.v1 - t.v0, t.v2 - t.v0) * 0.5f;
  Vec3 const d = t.centroid() - q;
  float const inv_r2 = 1.0f / d.length2();
  float const inv_r3 = inv_r2 * sqrtf(inv_r2);
  float const nd = n.dot(d);
  return (d * (3.0f * nd * inv_r2) - n) * (inv_r3 * geometry_constants::kInvFourPi);
}

// One edge's share of the edge form, T_ij (1/r_i + 1/r_j); none when a vertex of the edge lies at the query.
__host__ __device__ __forceinline__ Vec3 edge_form_term(Vec3 const& a_i, Vec3 const& a_j, float r_i, float r_j) {
  Vec3 const term = solid_angle_edge_term(a_i, a_j, r_i, r_j) * (1.0f / r_i + 1.0f / r_j);
  return Vec3::select(r_i > 0.0f && r_j > 0.0f, term, Vec3{0.0f, 0.0f, 0.0f});
}

// Σ_edges T_ij (1/r_i + 1/r_j) / 4π with a_i = x_i − q; a vertex at the query drops both of its edges.
__host__ __device__ __forceinline__ Vec3 edge_form_query_gradient(Triangle const& t, Vec3 const& q) {
  Vec3 const a0 = t.v0 - q;
  Vec3 const a1 = t.v1 - q;
  Vec3 const a2 = t.v2 - q;
  float const r0 = a0.length();
  float const r1 = a1.length();
  float const r2 = a2.length();
  Vec3 sum{0.0f, 0.0f, 0.0f};
  sum += edge_form_term(a0, a1, r0, r1);
  sum += edge_form_term(a1, a2, r1, r2);
  sum += edge_form_term(a2, a0, r2, r0);
  return sum * geometry_constants::kInvFourPi;
}

// ∇_q of Triangle::contributionToQuery: the edge form, or the dipole form far away.
__host__ __device__ __forceinline__ Vec3 query_gradient(Triangle const& t, Vec3 const& q, float /*inv_epsilon*/) {
  return dipole_form_applies(t, q) ? dipole_form_query_gradient(t, q) : edge_form_query_gradient(t, q);
}

// T_ij, or none when a vertex of the edge lies at the query.
__host__ __device__ __forceinline__ Vec3 kept_edge_term(Vec3 const& a_i, Vec3 const& a_j, float r_i, float r_j) {
  return Vec3::select(r_i > 0.0f && r_j > 0.0f, solid_angle_edge_term(a_i, a_j, r_i, r_j), Vec3{0.0f, 0.0f, 0.0f});
}

// Vertex gradients of Triangle::contributionToQuery: ∂/∂x_i = −(T_{i,i+1} + T_{i−1,i}) / (4π r_i), none for a
// vertex at the query.
__host__ __device__ __forceinline__ Triangle primitive_gradient(Triangle const& t, Vec3 const& q,
                                                                float /*inv_epsilon*/) {
  Vec3 const a0 = t.v0 - q;
  Vec3 const a1 = t.v1 - q;
  Vec3 const a2 = t.v2 - q;
  float const r0 = a0.length();
  float const r1 = a1.length();
  float const r2 = a2.length();
  Vec3 const t01 = kept_edge_term(a0, a1, r0, r1);
  Vec3 const t12 = kept_edge_term(a1, a2, r1, r2);
  Vec3 const t20 = kept_edge_term(a2, a0, r2, r0);
  float const inv_r0 = r0 > 0.0f ? -geometry_constants::kInvFourPi / r0 : 0.0f;
  float const inv_r1 = r1 > 0.0f ? -geometry_constants::kInvFourPi / r1 : 0.0f;
  float const inv_r2 = r2 > 0.0f ? -geometry_constants::kInvFourPi / r2 : 0.0f;
  return {(t01 + t20) * inv_r0, (t12 + t01) * inv_r1, (t20 + t12) * inv_r2};
}

// The smoothed dipole kernel k(r) of PointNormal::contributionToQuery and k'(r)/r, with the same branches.
// At the point itself the smoothed kernel's limit k(0) stays (the unsmoothed one gives nothing there).
struct DipoleKernel {
  float k;
  float dk_over_r;
};

// The kernel where it needs no exponential or error function: at the point itself, within 0.1 ε (both the limit
// k(0)) and from 2 ε on (the plain dipole). Between them `smoothed` is set and the result is not the kernel. Every
// value is computed and one selected, without branches, so that a loop over points runs in vector registers.
__host__ __device__ __forceinline__ DipoleKernel dipole_kernel_unsmoothed(float r2, float inv_epsilon, bool& smoothed) {
  float const k_limit = dipole_kernel_limit(inv_epsilon);
  float const r = sqrtf(r2);
  float const x = inv_epsilon * r;
  float const inv_r3 = dipole_kernel_far(r2, r);
  DipoleBand const band = dipole_band(r2, x);
  smoothed = band.smoothed;
  bool const dipole = band.far && !band.guarded;
  float const limit = band.guarded && !isfinite(k_limit) ? 0.0f : k_limit;
  float const dk_over_r = -3.0f * inv_r3 / r2;
  return {dipole ? inv_r3 : limit, dipole ? dk_over_r : 0.0f};
}

__host__ __device__ __forceinline__ DipoleKernel dipole_kernel(float r2, float inv_epsilon) {
  bool smoothed;
  DipoleKernel const unsmoothed = dipole_kernel_unsmoothed(r2, inv_epsilon, smoothed);
  if (!smoothed) return unsmoothed;
  float const r = sqrtf(r2);
  float const x = inv_epsilon * r;
  float const inv_r3 = dipole_kernel_far(r2, r);
  // S(x) = erf(x) − 2/√π x e^{−x²}, S'(x) = 4/√π x² e^{−x²}; k = S/r³, k'/r = (S' ε⁻¹ / r − 3 S / r²) / r³.
  float const gaussian = exp2f(x * x * geometry_constants::kNegLog2E);
  float const s = S_regularization(x);
  float const ds = contribution_gradient_constants::kFourOverSqrtPi * (x * x) * gaussian;
  return {s * inv_r3, (ds * inv_epsilon / r - 3.0f * s / r2) * inv_r3};
}

// Position and normal gradients of PointNormal::contributionToQuery at the offset d = p − q, given the kernel
// there: ∂/∂p = −∇_q, ∂/∂n = k d / 4π.
__host__ __device__ __forceinline__ PointNormal point_gradient(PointNormal const& p, Vec3 const& d,
                                                               DipoleKernel const& kernel) {
  float const dn = d.dot(p.normal);
  return {(p.normal * kernel.k + d * (kernel.dk_over_r * dn)) * geometry_constants::kInvFourPi,
          d * (kernel.k * geometry_constants::kInvFourPi)};
}

__host__ __device__ __forceinline__ PointNormal primitive_gradient(PointNormal const& p, Vec3 const& q,
                                                                   float inv_epsilon) {
  Vec3 const d = p.position - q;
  return point_gradient(p, d, dipole_kernel(d.length2(), inv_epsilon));
}

// primitive_gradient where the kernel needs no smoothing functions; elsewhere `smoothed` is set and the result is
// not the gradient. Branch-free, for loops over points in vector registers.
__host__ __device__ __forceinline__ PointNormal primitive_gradient_unsmoothed(PointNormal const& p, Vec3 const& q,
                                                                              float inv_epsilon, bool& smoothed) {
  Vec3 const d = p.position - q;
  return point_gradient(p, d, dipole_kernel_unsmoothed(d.length2(), inv_epsilon, smoothed));
}

// ∇_q of PointNormal::contributionToQuery, −∂/∂p: −[k n + (k'/r)(n·d) d] / 4π with d = p − q.
__host__ __device__ __forceinline__ Vec3 query_gradient(PointNormal const& p, Vec3 const& q, float inv_epsilon) {
  return primitive_gradient(p, q, inv_epsilon).position * -1.0f;
}

// query_gradient where the kernel needs no smoothing functions, as primitive_gradient_unsmoothed.
__host__ __device__ __forceinline__ Vec3 query_gradient_unsmoothed(PointNormal const& p, Vec3 const& q,
                                                                   float inv_epsilon, bool& smoothed) {
  return primitive_gradient_unsmoothed(p, q, inv_epsilon, smoothed).position * -1.0f;
}
