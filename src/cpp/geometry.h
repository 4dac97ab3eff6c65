// The two primitive kinds, the structure-of-arrays view through which kernels read them, and
// their exact contributions to the winding number at a query point.
#pragma once

#include <cstdint>

#include "aabb.h"
#include "expansion/layout.h"
#include "mat3x3.h"
#include "platform/atan2.h"
#include "tensor3.h"
#include "vec3.h"

// Component k of primitive i is data[k * stride + i]; the stride is the primitive count.
template <typename T>
struct SoAView {
  float* data;
  std::uint64_t stride;
};
static_assert(sizeof(SoAView<int>) == 16 && alignof(SoAView<int>) == 8);

namespace geometry_constants {
// Coordinate of primitives read past the end (the float nearest 1e38).
constexpr float kSentinel = 1e38f;
constexpr float kOneThird = 0.333333343f;
constexpr float kInvTwoPi = 0.15915494f;
constexpr float kInvFourPi = 0.07957747f;
constexpr float kTwoOverSqrtPiNegated = -1.1283792f;
constexpr float kFourOverThreeSqrtPi = 0.75225276f;
constexpr float kNegLog2E = -1.4426950f;
// A triangle holds the query when |det| and den (from above) are within what rounding the coordinates to
// float32 can move them: coordinates of magnitude m carry errors of up to m·2^-24, which move det and den by
// up to that much times la·lb + lb·lc + lc·la. Two such units cover a query rounded onto an edge; an
// off-surface query must be closer to the surface than about the float32 spacing of its coordinates.
constexpr float kOnTriangleTolerance = 0x1p-23f;
constexpr float kDistanceGuard = 1e-18f;
// A triangle farther than this from the query (in the frame, where a scene spans at most 32 units, so a
// triangle's area is below 1536) subtends less than 2^-73 of the sphere, while the products of its offsets
// overflow from about 2^42 on, into infinities and NaN: it contributes 0.
constexpr float kFarTriangleDistance = 0x1p40f;
}  // namespace geometry_constants

// Smoothing factor of the regularised dipole at scaled distance x: erf(x) - 2/sqrt(pi) x exp(-x^2).
__host__ __device__ __forceinline__ float S_regularization(float x) {
  float const gaussian = exp2f(x * x * geometry_constants::kNegLog2E);
  return erff(x) + (geometry_constants::kTwoOverSqrtPiNegated * x) * gaussian;
}

// The dipole kernel k(r) of a point where it is not smoothed: 1/r³ from 2 epsilon on, and its limit k(0) within
// 0.1 epsilon. The values and the gradients of points share them, so that the two cannot drift apart.
__host__ __device__ __forceinline__ float dipole_kernel_far(float r2, float r) { return 1.0f / (r2 * r); }
__host__ __device__ __forceinline__ float dipole_kernel_limit(float inv_epsilon) {
  return inv_epsilon * (inv_epsilon * inv_epsilon) * geometry_constants::kFourOverThreeSqrtPi;
}

// The bands of a point's dipole kernel at r² and x = r / epsilon, as the branch-free forms of the values and the
// gradients select them: at the point itself (the distance guard), from 2 epsilon on (the plain dipole), and beyond
// 0.1 epsilon short of 2 epsilon, where the kernel needs its smoothing functions.
struct DipoleBand {
  bool guarded;
  bool far;
  bool smoothed;
};
__host__ __device__ __forceinline__ DipoleBand dipole_band(float r2, float x) {
  bool const guarded = r2 < geometry_constants::kDistanceGuard;
  bool const far = !(x < 2.0f);
  return {guarded, far, !guarded && !far && !(x < 0.1f)};
}

// Each component times s, every product rounded on its own: stored values must not depend on whether the
// compiler fuses the product into a later sum.
__device__ __forceinline__ Vec3 scale_rn(Vec3 const& v, float s) {
  return {__fmul_rn(v.x, s), __fmul_rn(v.y, s), __fmul_rn(v.z, s)};
}

// |v|² as z·z fused onto (x·x fused onto y·y).
__device__ __forceinline__ float length2_fused(Vec3 const& v) { return fmaf(v.z, v.z, fmaf(v.x, v.x, v.y * v.y)); }

// The expansion terms of one primitive with area vector n whose points lie at offset d from the centre on
// average: first(i, j) = d_i n_j and second(3k + i) = n_i h_k, h_k being the halved second moment of pair k
// (xx, xy, xz, yy, yz, zz); one rounding per product.
__device__ __forceinline__ void first_and_second_order_terms(Vec3 const& n, Vec3 const& d,
                                                             float const (&half_moment)[expansion_layout::kPairs],
                                                             Mat3x3& first, Tensor3_compressed& second) {
  float const nv[3] = {n.x, n.y, n.z};
  float const dv[3] = {d.x, d.y, d.z};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) first.m[3 * i + j] = __fmul_rn(dv[i], nv[j]);
  }
  for (int k = 0; k < expansion_layout::kPairs; ++k) {
    for (int i = 0; i < 3; ++i) second.t[3 * k + i] = __fmul_rn(nv[i], half_moment[k]);
  }
}

__device__ __forceinline__ void zero_tailor_terms(Vec3& zero, Mat3x3& first, Tensor3_compressed& second) {
  zero = {0.0f, 0.0f, 0.0f};
  for (float& value : first.m) value = 0.0f;
  for (float& value : second.t) value = 0.0f;
}

struct Triangle {
  Vec3 v0, v1, v2;

  // Each product rounded on its own: the Morton order is read from the centroid moved into the frame, and a
  // product fused into that subtraction would order primitives differently on the GPU.
  __host__ __device__ __forceinline__ Vec3 centroid() const {
    using vortan::platform::mul_rn;
    Vec3 const sum = (v0 + v1) + v2;
    constexpr float third = geometry_constants::kOneThird;
    return {mul_rn(sum.x, third), mul_rn(sum.y, third), mul_rn(sum.z, third)};
  }
  __host__ __device__ __forceinline__ Vec3 get_scaled_normal() const { return Vec3::cross(v1 - v0, v2 - v0) * 0.5f; }
  __host__ __device__ __forceinline__ float get_weight() const { return 0.5f * Vec3::cross(v1 - v0, v2 - v0).length(); }
  __host__ __device__ __forceinline__ float max_distance_to(Vec3 const& c) const {
    return sqrtf(fmaxf(fmaxf((v0 - c).length2(), (v1 - c).length2()), (v2 - c).length2()));
  }
  __host__ __device__ __forceinline__ AABB get_aabb() const {
    Vec3 const lo{fminf(v0.x, fminf(v1.x, v2.x)), fminf(v0.y, fminf(v1.y, v2.y)), fminf(v0.z, fminf(v1.z, v2.z))};
    Vec3 const hi{fmaxf(v0.x, fmaxf(v1.x, v2.x)), fmaxf(v0.y, fmaxf(v1.y, v2.y)), fmaxf(v0.z, fmaxf(v1.z, v2.z))};
    Vec3 const com = centroid();
    return {Vec3_f16::from_float(lo), Vec3_f16::from_float(hi), com, __float2half_rn(max_distance_to(com))};
  }

  __host__ __device__ __forceinline__ static Triangle load(SoAView<Triangle> view, unsigned i, unsigned n) {
    if (i >= n) {
      constexpr float s = geometry_constants::kSentinel;
      return {{s, s, s}, {s, s, s}, {s, s, s}};
    }
    float const* d = view.data;
    std::uint64_t const st = view.stride;
    return {{d[i], d[st + i], d[2 * st + i]},
            {d[3 * st + i], d[4 * st + i], d[5 * st + i]},
            {d[6 * st + i], d[7 * st + i], d[8 * st + i]}};
  }

  // (v1 - v0) × (v2 - v0) with every product rounded before its subtraction: twice the area vector.
  __device__ __forceinline__ Vec3 edge_cross() const {
    Vec3 const e1 = v1 - v0;
    Vec3 const e2 = v2 - v0;
    return {__fmul_rn(e1.y, e2.z) - __fmul_rn(e1.z, e2.y), __fmul_rn(e1.z, e2.x) - __fmul_rn(e1.x, e2.z),
            __fmul_rn(e1.x, e2.y) - __fmul_rn(e1.y, e2.x)};
  }

  // Own expansion terms about `centre`, zeros when not `valid`. The edge-midpoint rule is exact for quadratic
  // integrands over a triangle, so S below is the mean of (x - C)(x - C)ᵀ over the triangle.
  __device__ __forceinline__ void get_tailor_terms(Vec3 const& centre, bool valid, Vec3& zero, Mat3x3& first,
                                                   Tensor3_compressed& second) const {
    if (!valid) {
      zero_tailor_terms(zero, first, second);
      return;
    }
    Vec3 const n = scale_rn(edge_cross(), 0.5f);
    Vec3 const d = scale_rn((v0 + v1) + v2, geometry_constants::kOneThird) - centre;
    Vec3 const ab = scale_rn(v0 + v1, 0.5f) - centre;
    Vec3 const bc = scale_rn(v1 + v2, 0.5f) - centre;
    Vec3 const ca = scale_rn(v0 + v2, 0.5f) - centre;
    float const m_ab[3] = {ab.x, ab.y, ab.z};
    float const m_bc[3] = {bc.x, bc.y, bc.z};
    float const m_ca[3] = {ca.x, ca.y, ca.z};
    float half_moment[expansion_layout::kPairs];
    for (int k = 0; k < expansion_layout::kPairs; ++k) {
      int const u = tensor3_pair_first(k);
      int const v = tensor3_pair_second(k);
      float const sum = fmaf(m_ca[u], m_ca[v], fmaf(m_ab[u], m_ab[v], __fmul_rn(m_bc[u], m_bc[v])));
      half_moment[k] = __fmul_rn(__fmul_rn(sum, geometry_constants::kOneThird), 0.5f);
    }
    zero = n;
    first_and_second_order_terms(n, d, half_moment, first, second);
  }

  // What the solid angle seen from q is made of: its halved tangent as det / den, and the tolerance within which
  // the triangle holds the query (see contributionToQuery).
  struct SolidAngleTerms {
    float det;
    float den;
    float tolerance;
    float la;
  };
  __host__ __device__ __forceinline__ SolidAngleTerms solid_angle_terms(Vec3 const& q) const {
    using vortan::platform::max_of_numbers;
    Vec3 const a = v0 - q;
    Vec3 const b = v1 - q;
    Vec3 const c = v2 - q;
    float const la = sqrtf(fmaf(a.z, a.z, fmaf(a.y, a.y, a.x * a.x)));
    float const lb = sqrtf(fmaf(b.z, b.z, fmaf(b.y, b.y, b.x * b.x)));
    float const lc = sqrtf(fmaf(c.z, c.z, fmaf(c.y, c.y, c.x * c.x)));
    float const det = a.dot(Vec3::cross(b, c));
    float den = a.dot(b) * lc;
    den = fmaf(la * lb, lc, den);
    den = fmaf(lb, a.dot(c), den);
    den = fmaf(la, b.dot(c), den);
    float const magnitude = max_of_numbers(max_of_numbers(fabsf(q.x), max_of_numbers(fabsf(q.y), fabsf(q.z))),
                                           max_of_numbers(la, max_of_numbers(lb, lc)));
    float const spread = fmaf(la, lb, fmaf(lb, lc, lc * la));
    return {det, den, geometry_constants::kOnTriangleTolerance * magnitude * spread, la};
  }
  // Whether the triangle holds q: in its interior, on an edge or at a vertex, to within rounding.
  __host__ __device__ __forceinline__ static bool holds(SolidAngleTerms const& terms) {
    return fabsf(terms.det) <= terms.tolerance && terms.den <= terms.tolerance;
  }

  // Signed solid angle seen from q, divided by 4 pi. A triangle that holds the query (in its interior, on an
  // edge or at a vertex: det vanishes and den is not positive) subtends no solid angle from it and contributes
  // 0, which gives the winding number on the surface its principal value. The tolerance is relative to the
  // triangle's size and the coordinates' magnitude in the frame, so the decision does not depend on the
  // scene's units; den = 0 elsewhere is a regular solid angle of ±π, which atan2 turns into ±0.25. Free of
  // branches, so that host compilers can evaluate a leaf's primitives in vector registers.
  __host__ __device__ __forceinline__ float contributionToQuery(Vec3 const& q, float /*unused*/) const {
    SolidAngleTerms const terms = solid_angle_terms(q);
    float const angle = vortan::platform::atan2(terms.det, terms.den) * geometry_constants::kInvTwoPi;
    return holds(terms) || terms.la > geometry_constants::kFarTriangleDistance ? 0.0f : angle;
  }
};
static_assert(sizeof(Triangle) == 36 && alignof(Triangle) == 4);

struct PointNormal {
  Vec3 position;
  Vec3 normal;  // unit normal times the area the point represents

  __host__ __device__ __forceinline__ float max_distance_to(Vec3 const& c) const { return (position - c).length(); }
  __host__ __device__ __forceinline__ AABB get_aabb() const { return position.get_aabb(); }

  // Past the end: a point far away with no weight in any sum.
  __host__ __device__ __forceinline__ static PointNormal load(SoAView<PointNormal> view, unsigned i, unsigned n) {
    if (i >= n) {
      constexpr float s = geometry_constants::kSentinel;
      return {{s, s, s}, {0.0f, 0.0f, 0.0f}};
    }
    float const* d = view.data;
    std::uint64_t const st = view.stride;
    return {{d[i], d[st + i], d[2 * st + i]}, {d[3 * st + i], d[4 * st + i], d[5 * st + i]}};
  }

  // Own expansion terms about `centre`, zeros when not `valid`: the point value of every integral.
  __device__ __forceinline__ void get_tailor_terms(Vec3 const& centre, bool valid, Vec3& zero, Mat3x3& first,
                                                   Tensor3_compressed& second) const {
    if (!valid) {
      zero_tailor_terms(zero, first, second);
      return;
    }
    Vec3 const d = position - centre;
    float const dv[3] = {d.x, d.y, d.z};
    float half_moment[expansion_layout::kPairs];
    for (int k = 0; k < expansion_layout::kPairs; ++k) {
      half_moment[k] = __fmul_rn(__fmul_rn(dv[tensor3_pair_first(k)], dv[tensor3_pair_second(k)]), 0.5f);
    }
    zero = normal;
    first_and_second_order_terms(normal, d, half_moment, first, second);
  }

  // Dipole potential divided by 4 pi, smoothed within 2 epsilon; nothing from a point at the query (the
  // distance guard applies in the engine's frame, where every scene has the same size).
  __host__ __device__ __forceinline__ float contributionToQuery(Vec3 const& q, float inv_epsilon) const {
    Vec3 const d = position - q;
    float const r2 = d.dot(d);
    if (r2 < geometry_constants::kDistanceGuard) return 0.0f;
    float const r = sqrtf(r2);
    float const x = inv_epsilon * r;
    float k;
    if (!(x < 2.0f)) {
      k = dipole_kernel_far(r2, r);
    } else if (x < 0.1f) {
      k = dipole_kernel_limit(inv_epsilon);
    } else {
      k = S_regularization(x) / (r2 * r);
    }
    return contribution_of_kernel(d, k);
  }

  // contributionToQuery where its kernel needs no exponential or error function: at the point, within 0.1
  // epsilon (the kernel's limit) and from 2 epsilon on (the plain dipole), bit for bit. Between them `smoothed` is
  // set and the result is not the contribution. Every value is computed and one selected, without branches, so
  // that a loop over points runs in vector registers.
  __host__ __device__ __forceinline__ float contributionUnsmoothed(Vec3 const& q, float inv_epsilon,
                                                                   bool& smoothed) const {
    Vec3 const d = position - q;
    float const r2 = d.dot(d);
    float const r = sqrtf(r2);
    float const x = inv_epsilon * r;
    DipoleBand const band = dipole_band(r2, x);
    smoothed = band.smoothed;
    float const k = band.far ? dipole_kernel_far(r2, r) : dipole_kernel_limit(inv_epsilon);
    return band.guarded ? 0.0f : contribution_of_kernel(d, k);
  }

 private:
  __host__ __device__ __forceinline__ float contribution_of_kernel(Vec3 const& d, float k) const {
    float const dn = fmaf(d.z, normal.z, fmaf(d.y, normal.y, d.x * normal.x));
    return k * (dn * geometry_constants::kInvFourPi);
  }
};
static_assert(sizeof(PointNormal) == 24 && alignof(PointNormal) == 4);
