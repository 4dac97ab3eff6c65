// Far field of a cluster: the acceptance test and the second-order expansion of its winding-number
// contribution about the cluster's centre, in mixed precision. Distances and scale factors are float32,
// the zero- and first-order terms half arithmetic on packed pairs, the second-order term bfloat16 on packed
// pairs (float32 from the widened values on devices without bfloat16 arithmetic: platform/bf16_arithmetic.h).
// Every step's rounding is part of the result, so the order of the operations below is deliberate:
// products that feed a sum use the `_rn` forms, which nvcc never contracts into a fused multiply-add.
#pragma once

#include "aabb.h"
#include "geometry.h"
#include "platform/bf16_arithmetic.h"
#include "platform/bf16_fma.h"
#include "platform/cuda_platform.h"
#include "platform/half_fma.h"
#include "tailor_coefficients.h"

// A cluster is approximated when the query lies strictly farther than beta radii from its centre and, where a
// point kernel is smoothed, farther than `smoothing_reach` (2 epsilon: the edge of the smoothing) from every point
// of the cluster: the expansion approximates the unsmoothed kernel, and only beyond that edge is the smoothed one
// the same. The margin of 2^-10 covers the stored radius (rounded to nearest half, up to 2^-11 short) and
// the rounding of the kernel's own test at the edge. A reach of 0 (triangles, epsilon 0) leaves beta to decide
// alone. NaN on either side, and a query at the centre of a cluster of radius 0, are never accepted.
__host__ __device__ __forceinline__ bool should_be_approximated(Vec3 const& query, Vec3 const& centre, float radius,
                                                                float beta_sq, float smoothing_reach) {
  Vec3 const d = query - centre;
  float const distance_sq = fmaf(d.z, d.z, fmaf(d.y, d.y, d.x * d.x));
  float const clearance = (radius + smoothing_reach) * 1.0009765625f;
  // Branch-free, so that the host's slot loop stays in vector registers.
  bool const beyond_beta = distance_sq > beta_sq * (radius * radius);
  bool const beyond_smoothing = (smoothing_reach == 0.0f) | (distance_sq > clearance * clearance);
  return beyond_beta & beyond_smoothing;
}

__host__ __device__ __forceinline__ bool should_node_be_approximated(Vec3 const& query, AABB const& box, float beta_sq,
                                                                     float smoothing_reach) {
  return should_be_approximated(query, box.com, __half2float(box.radius), beta_sq, smoothing_reach);
}

// A · u, summed as (A.z·u.z + A.x·u.x) + A.y·u.y in half.
__host__ __device__ __forceinline__ float computeZeroOrderContribution(Vec3_f16 const& zero_order, Vec3_f16 const& u) {
  using vortan::platform::fma_half2;
  __half const zero = __float2half_rn(0.0f);
  __half2 pair = __hmul2(__halves2half2(zero_order.x, zero_order.y), __halves2half2(u.x, u.y));
  pair = fma_half2(__halves2half2(zero_order.z, zero), __halves2half2(u.z, zero), pair);
  return __half2float(__hadd(__low2half(pair), __high2half(pair)));
}

// tr M − 3 uᵀM u in half; the off-diagonal pairs of M enter as their symmetric sums.
__host__ __device__ __forceinline__ float computeFirstOrderContribution(Mat3x3_f16 const& first_order,
                                                                        Vec3_f16 const& u) {
  using vortan::platform::fma_half2;
  __half const* m = first_order.m;
  __half const trace = __hadd(__hadd(m[0], m[4]), m[8]);
  __half const s01 = __hadd(m[1], m[3]);
  __half const s02 = __hadd(m[2], m[6]);
  __half const s12 = __hadd(m[5], m[7]);
  __half2 const xx_yy = __hmul2(__halves2half2(u.x, u.y), __halves2half2(u.x, u.y));
  __half2 const zz_xy = __hmul2(__halves2half2(u.z, u.x), __halves2half2(u.z, u.y));
  __half2 const xz_yz = __hmul2(__halves2half2(u.x, u.y), __halves2half2(u.z, u.z));
  __half2 form = __float2half2_rn(0.0f);
  form = fma_half2(__halves2half2(m[0], m[4]), xx_yy, form);
  form = fma_half2(__halves2half2(m[8], s01), zz_xy, form);
  form = fma_half2(__halves2half2(s02, s12), xz_yz, form);
  __half const quadratic = __hadd(__low2half(form), __high2half(form));
  return __half2float(__hsub(trace, __hmul_rn(quadratic, __float2half_rn(3.0f))));
}

// 15 C − 6 P − 3 Q in float32 fused multiply-adds, T holding each off-diagonal pair (a, b) once:
// C = T(a,b,i) u_a u_b u_i over all a, b, i, P = Σ_a u_a Σ_b T(a,b,b), Q = Σ_i u_i Σ_a T(a,a,i).
__host__ __device__ __forceinline__ float second_order_contribution_f32(float const (&t)[18], Vec3 const& u) {
  float const p = fmaf(t[6] + t[13] + t[17], u.z, fmaf(t[3] + t[10] + t[14], u.y, (t[0] + t[4] + t[8]) * u.x));
  float const q = fmaf(t[2] + t[11] + t[17], u.z, fmaf(t[1] + t[10] + t[16], u.y, (t[0] + t[9] + t[15]) * u.x));
  // Pair k of the compressed tensor (xx, xy, xz, yy, yz, zz) as a monomial, off-diagonal pairs counted twice.
  float const pair[6] = {u.x * u.x, 2.0f * (u.x * u.y), 2.0f * (u.x * u.z), u.y * u.y, 2.0f * (u.y * u.z), u.z * u.z};
  float cubic = 0.0f;
  for (int k = 0; k < 6; ++k)
    cubic = fmaf(pair[k], fmaf(t[3 * k + 2], u.z, fmaf(t[3 * k + 1], u.y, t[3 * k] * u.x)), cubic);
  return fmaf(15.0f, cubic, fmaf(-6.0f, p, -3.0f * q));
}

// The same in bfloat16 arithmetic from the record's values, every product and sum rounded to bfloat16, the cubic
// form on packed pairs.
__host__ __device__ __forceinline__ float second_order_contribution_bf16(Tensor3_bf16_compressed const& second_order,
                                                                         Vec3_f16 const& u) {
  using vortan::platform::fma_bf16;
  using vortan::platform::fma_bf16x2;
  __nv_bfloat16 const* t = second_order.t;
  __nv_bfloat16 const two = __float2bfloat16_rn(2.0f);
  auto const sum3 = [](__nv_bfloat16 a, __nv_bfloat16 b, __nv_bfloat16 c) { return __hadd(__hadd(a, b), c); };
  Vec3_bf16 const m = Vec3_bf16::from_f16(u);
  auto const dot_m = [&m](__nv_bfloat16 x, __nv_bfloat16 y, __nv_bfloat16 z) {
    return __hadd(__hadd(__hmul_rn(x, m.x), __hmul_rn(y, m.y)), __hmul_rn(z, m.z));
  };
  __nv_bfloat16 const p = dot_m(sum3(t[0], t[4], t[8]), sum3(t[3], t[10], t[14]), sum3(t[6], t[13], t[17]));
  __nv_bfloat16 const q = dot_m(sum3(t[0], t[9], t[15]), sum3(t[1], t[10], t[16]), sum3(t[2], t[11], t[17]));

  __nv_bfloat16 const xx = __hmul(m.x, m.x);
  __nv_bfloat16 const yy = __hmul(m.y, m.y);
  __nv_bfloat16 const zz = __hmul(m.z, m.z);
  __nv_bfloat16 const xy = __hmul(m.x, m.y);
  __nv_bfloat16 const xz = __hmul(m.x, m.z);
  __nv_bfloat16 const yz = __hmul(m.y, m.z);
  // Monomials of the off-diagonal pairs count twice.
  auto const twice = [two](__nv_bfloat16 a, __nv_bfloat16 b) { return __hmul(__hmul(a, b), two); };
  auto const lanes = [](__nv_bfloat16 low, __nv_bfloat16 high) { return __halves2bfloat162(low, high); };
  __nv_bfloat162 cubic = __hmul2(lanes(t[0], t[1]), lanes(__hmul(xx, m.x), __hmul(xx, m.y)));
  cubic = fma_bf16x2(lanes(t[2], t[3]), lanes(__hmul(xx, m.z), twice(xy, m.x)), cubic);
  cubic = fma_bf16x2(lanes(t[4], t[5]), lanes(twice(xy, m.y), twice(xz, m.y)), cubic);
  cubic = fma_bf16x2(lanes(t[6], t[7]), lanes(twice(xz, m.x), twice(yz, m.x)), cubic);
  cubic = fma_bf16x2(lanes(t[8], t[9]), lanes(twice(xz, m.z), __hmul(yy, m.x)), cubic);
  cubic = fma_bf16x2(lanes(t[10], t[11]), lanes(__hmul(yy, m.y), __hmul(yy, m.z)), cubic);
  cubic = fma_bf16x2(lanes(t[12], t[13]), lanes(twice(yz, m.x), twice(yz, m.y)), cubic);
  cubic = fma_bf16x2(lanes(t[14], t[15]), lanes(twice(yz, m.z), __hmul(zz, m.x)), cubic);
  cubic = fma_bf16x2(lanes(t[16], t[17]), lanes(__hmul(zz, m.y), __hmul(zz, m.z)), cubic);
  __nv_bfloat16 const c = __hadd(__low2bfloat16(cubic), __high2bfloat16(cubic));

  __nv_bfloat16 const q_times_3 = __hmul_rn(q, __float2bfloat16_rn(3.0f));
  __nv_bfloat16 const p_and_q = fma_bf16(p, __float2bfloat16_rn(6.0f), q_times_3);
  return __bfloat162float(__hsub(__hmul_rn(c, __float2bfloat16_rn(15.0f)), p_and_q));
}

// The second-order term of a record: in bfloat16 arithmetic, or from its values widened to float32 (exact) where
// the device has no bfloat16 arithmetic. The two differ in the last bits; the float32 form rounds less.
template <vortan::platform::Bf16Arithmetic arithmetic = vortan::platform::bf16_arithmetic()>
__host__ __device__ __forceinline__ float computeSecondOrderContribution(Tensor3_bf16_compressed const& second_order,
                                                                         Vec3_f16 const& u) {
  if constexpr (arithmetic == vortan::platform::Bf16Arithmetic::kFloat32) {
    return second_order_contribution_f32(Tensor3_compressed::from_f16(second_order).t, Vec3::from_f16(u));
  } else {
    return second_order_contribution_bf16(second_order, u);
  }
}

// The cluster's contribution at `query`, already divided by 4π:
// (A·u)/r² + (tr M − 3 uᵀMu)/r³ + (15 C − 6 P − 3 Q)/r⁴, with u the unit vector from the query to the centre.
// A term beyond the half range makes the result infinite or NaN; the caller must not add such a value.
template <vortan::platform::Bf16Arithmetic arithmetic = vortan::platform::bf16_arithmetic()>
__host__ __device__ __forceinline__ float compute_node_approximation(Vec3 const& query, Vec3 const& center,
                                                                     Vec3_f16 const& zero_order,
                                                                     Mat3x3_f16 const& first_order,
                                                                     Tensor3_bf16_compressed const& second_order) {
  Vec3 const d = center - query;
  float const s = d.inv_length();
  Vec3_f16 const u = Vec3_f16::from_float(d * s);
  float const s2 = s * s;
  float const s3 = s * s2;
  float const s4 = s * s3;
  float const f0 = s2 * geometry_constants::kInvFourPi;
  float const f1 = s3 * geometry_constants::kInvFourPi;
  float const f2 = s4 * geometry_constants::kInvFourPi;
  float result = fmaf(f0, computeZeroOrderContribution(zero_order, u), 0.0f);
  result = fmaf(f1, computeFirstOrderContribution(first_order, u), result);
  result = fmaf(f2, computeSecondOrderContribution<arithmetic>(second_order, u), result);
  return result;
}

// The same expansion in float32 from float32 coefficients: the host walk's form, where half and bfloat16
// arithmetic has no instructions. Its terms follow the order above, without their roundings to half and
// bfloat16, so from a record's values converted exactly to float32 it differs from compute_node_approximation
// by those roundings (and is closer to the expansion's exact value).
__host__ __device__ __forceinline__ float compute_node_approximation_f32(Vec3 const& query, Vec3 const& center,
                                                                         TailorCoefficients const& c) {
  Vec3 const d = center - query;
  float const s = d.inv_length();
  Vec3 const u = d * s;
  float const* m = c.first_order.m;

  float const zero = fmaf(c.zero_order.y, u.y, fmaf(c.zero_order.x, u.x, c.zero_order.z * u.z));

  float const trace = (m[0] + m[4]) + m[8];
  float quadratic = m[0] * (u.x * u.x);
  quadratic = fmaf(m[4], u.y * u.y, quadratic);
  quadratic = fmaf(m[8], u.z * u.z, quadratic);
  quadratic = fmaf(m[1] + m[3], u.x * u.y, quadratic);
  quadratic = fmaf(m[2] + m[6], u.x * u.z, quadratic);
  quadratic = fmaf(m[5] + m[7], u.y * u.z, quadratic);
  float const first = fmaf(-3.0f, quadratic, trace);

  float const second = second_order_contribution_f32(c.second_order.t, u);

  float const s2 = s * s;
  float const f0 = s2 * geometry_constants::kInvFourPi;
  float const f1 = s * f0;
  float const f2 = s * f1;
  return fmaf(f2, second, fmaf(f1, first, f0 * zero));
}

// … from a half/bfloat16 record.
__host__ __device__ __forceinline__ float compute_node_approximation_f32(Vec3 const& query, Vec3 const& center,
                                                                         TailorCoefficientsF16 const& record) {
  return compute_node_approximation_f32(query, center, TailorCoefficients::from_f16(record));
}
