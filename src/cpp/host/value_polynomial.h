// A cluster's expansion value as the host's value walks evaluate it: the three orders
//   (A·u)/r² + (tr M − 3 uᵀMu)/r³ + (15 C − 6 P − 3 Q)/r⁴, over 4π, u the unit vector from the query to the centre,
// folded once per record into homogeneous polynomials in u (|u|² = 1 lifts the constant tr M to a quadratic and the
// linear P and Q to cubics): a linear one of 3 coefficients, a quadratic of 6 and a cubic of 10, so that with
// s = 1/r the value is s³ L(d) + s⁵ Q(d) + s⁷ C(d) in the distance vector d = r u.
// 19 coefficients and about 40 operations a cluster against the record's 30 and about 90: the same expansion, its
// roundings those of float32 coefficients folded in double.
#pragma once

#include <cmath>

#include "expansion/layout.h"
#include "tailor_coefficients.h"
#include "vec3.h"

namespace vortan::host {

// L: x y z; Q: xx xy xz yy yz zz; C: xxx xxy xxz xyy xyz xzz yyy yyz yzz zzz.
inline constexpr unsigned kLinearAt = 0;
inline constexpr unsigned kQuadraticAt = 3;
inline constexpr unsigned kCubicAt = 9;
inline constexpr unsigned kValueTerms = 19;

// Where the cubic's monomial u_a u_b u_c (in any order) sits among C's coefficients.
__host__ inline constexpr unsigned cubic_monomial(unsigned a, unsigned b, unsigned c) {
  unsigned const low = a < b ? (a < c ? a : c) : (b < c ? b : c);
  unsigned const high = a > b ? (a > c ? a : c) : (b > c ? b : c);
  unsigned const middle = a + b + c - low - high;
  constexpr unsigned first_of_low[3] = {0, 6, 9};  // x…, y…, z…
  return first_of_low[low] + tensor3_pair(middle, high) - tensor3_pair(low, low);
}

// The coefficients of `c`'s value polynomial.
__host__ inline void fold_value_terms(TailorCoefficients const& c, float (&terms)[kValueTerms]) {
  double const scale = 0.25 / 3.14159265358979323846;  // 1/4π
  double const a[3] = {c.zero_order.x, c.zero_order.y, c.zero_order.z};
  double linear[3];
  for (unsigned i = 0; i < 3; ++i) linear[i] = a[i];
  // tr M − 3 uᵀMu with tr M (xx + yy + zz).
  float const* m = c.first_order.m;
  double const trace = double{m[0]} + m[4] + m[8];
  double quadratic[6] = {};
  for (unsigned i = 0; i < 3; ++i) {
    for (unsigned j = 0; j < 3; ++j) quadratic[tensor3_pair(i, j)] -= 3.0 * m[3 * i + j];
    quadratic[tensor3_pair(i, i)] += trace;
  }
  // 15 C − 6 P − 3 Q, with P = p·u and Q = q·u times (xx + yy + zz); T(a, b, i) stored once per pair (a, b).
  float const* t = c.second_order.t;
  double cubic[10] = {};
  double p[3] = {};
  double q[3] = {};
  for (unsigned a = 0; a < 3; ++a) {
    for (unsigned b = 0; b < 3; ++b) {
      for (unsigned i = 0; i < 3; ++i) {
        double const value = t[3 * tensor3_pair(a, b) + i];
        cubic[cubic_monomial(a, b, i)] += 15.0 * value;
        if (b == i) p[a] += value;
        if (a == b) q[i] += value;
      }
    }
  }
  for (unsigned i = 0; i < 3; ++i) {
    for (unsigned b = 0; b < 3; ++b) cubic[cubic_monomial(i, b, b)] -= 6.0 * p[i] + 3.0 * q[i];
  }
  for (unsigned k = 0; k < 3; ++k) terms[kLinearAt + k] = static_cast<float>(scale * linear[k]);
  for (unsigned k = 0; k < 6; ++k) terms[kQuadraticAt + k] = static_cast<float>(scale * quadratic[k]);
  for (unsigned k = 0; k < 10; ++k) terms[kCubicAt + k] = static_cast<float>(scale * cubic[k]);
}

// The value polynomial at distance vector d = centre − query, |d|² = distance_sq, reading coefficient k at
// terms[k · stride]; infinite or NaN where the expansion's value is beyond float32 (or the query at the centre).
// Evaluated in d rather than u, as s³ (L(d) + s² (Q(d) + s² C(d))): the polynomials need not wait for the square
// root and the division, which run side by side (s = √|d|² / |d|²). An opened node's eight slots fill one vector,
// so the chain's latency is the loop's: hence also the balanced sums.
__host__ __forceinline__ float value_polynomial(float const* terms, unsigned stride, Vec3 const& d, float distance_sq) {
  auto const t = [terms, stride](unsigned k) { return terms[k * stride]; };
  float const inverse_sq = 1.0f / distance_sq;
  float const s = sqrtf(distance_sq) * inverse_sq;
  float const xx = d.x * d.x;
  float const xy = d.x * d.y;
  float const xz = d.x * d.z;
  float const yy = d.y * d.y;
  float const yz = d.y * d.z;
  float const zz = d.z * d.z;
  float const linear = fmaf(t(kLinearAt + 2), d.z, fmaf(t(kLinearAt + 1), d.y, t(kLinearAt) * d.x));
  float const quadratic =
      (fmaf(t(kQuadraticAt + 1), xy, t(kQuadraticAt) * xx) + fmaf(t(kQuadraticAt + 3), yy, t(kQuadraticAt + 2) * xz)) +
      fmaf(t(kQuadraticAt + 5), zz, t(kQuadraticAt + 4) * yz);
  float const by_x = (fmaf(t(kCubicAt + 1), xy, t(kCubicAt) * xx) + fmaf(t(kCubicAt + 3), yy, t(kCubicAt + 2) * xz)) +
                     fmaf(t(kCubicAt + 5), zz, t(kCubicAt + 4) * yz);
  float const by_y = fmaf(t(kCubicAt + 7), yz, t(kCubicAt + 6) * yy) + t(kCubicAt + 8) * zz;
  float const cubic = fmaf(by_x, d.x, fmaf(by_y, d.y, (t(kCubicAt + 9) * zz) * d.z));
  return (s * inverse_sq) * fmaf(inverse_sq, fmaf(inverse_sq, cubic, quadratic), linear);
}

}  // namespace vortan::host
