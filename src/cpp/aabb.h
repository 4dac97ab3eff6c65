// The 28-byte box record of binary-tree nodes and leaf clusters: half corners rounded to
// nearest (not outward), a float32 centre of mass and a half radius.
#pragma once

#include <cstddef>

#include "vec3.h"

struct AABB {
  Vec3_f16 min;
  Vec3_f16 max;
  Vec3 com;
  __half radius;

  __host__ __device__ __forceinline__ Vec3_f16 diagonal() const { return max - min; }

  // Squared half-diagonal, computed entirely in half: boxes with a diagonal of about 256 or more give +inf.
  __host__ __device__ __forceinline__ float radius_sq() const {
    return __half2float(__hmul(diagonal().length2(), __float2half_rn(0.25f)));
  }

  __host__ __device__ __forceinline__ static AABB merge(AABB const& a, AABB const& b, unsigned n_a, unsigned n_b) {
    float const total = static_cast<float>(n_a + n_b);
    float const w_a = static_cast<float>(n_a) / total;
    float const w_b = static_cast<float>(n_b) / total;
    return {union_min(a.min, b.min), union_max(a.max, b.max), a.com * w_a + b.com * w_b, __float2half_rn(0.0f)};
  }

  // Weight-averaged centre: fractions by fast approximate division (both 0.5 when the total weight is not
  // positive, NaN included), the left product fused onto the rounded right product. Device only, because the
  // stored centres depend on the hardware's approximate division. `radius` is not produced.
  __device__ __forceinline__ static AABB merge_weighted(AABB const& a, AABB const& b, float w_a, float w_b) {
    float const t = w_a + w_b;
    float f_a = 0.5f;
    float f_b = 0.5f;
    if (t > 0.0f) {
      f_a = __fdividef(w_a, t);
      f_b = __fdividef(w_b, t);
    }
    Vec3 const com{fmaf(f_a, a.com.x, __fmul_rn(f_b, b.com.x)), fmaf(f_a, a.com.y, __fmul_rn(f_b, b.com.y)),
                   fmaf(f_a, a.com.z, __fmul_rn(f_b, b.com.z))};
    return {union_min(a.min, b.min), union_max(a.max, b.max), com, __float2half_rn(0.0f)};
  }

 private:
  // Half minimum and maximum return the other operand when one is NaN.
  __host__ __device__ __forceinline__ static Vec3_f16 union_min(Vec3_f16 const& a, Vec3_f16 const& b) {
    return {__hmin(a.x, b.x), __hmin(a.y, b.y), __hmin(a.z, b.z)};
  }
  __host__ __device__ __forceinline__ static Vec3_f16 union_max(Vec3_f16 const& a, Vec3_f16 const& b) {
    return {__hmax(a.x, b.x), __hmax(a.y, b.y), __hmax(a.z, b.z)};
  }
};
static_assert(sizeof(AABB) == 28 && alignof(AABB) == 4);
static_assert(offsetof(AABB, min) == 0 && offsetof(AABB, max) == 6 && offsetof(AABB, com) == 12 &&
              offsetof(AABB, radius) == 24);

__host__ __device__ __forceinline__ AABB Vec3::get_aabb() const {
  Vec3_f16 const corner = Vec3_f16::from_float(*this);
  return {corner, corner, *this, __float2half_rn(0.0f)};
}
