// Float vectors shared by device and host code: binary32 `Vec3` and the reduced-precision
// `Vec3_f16` (binary16) and `Vec3_bf16` (bfloat16) stored in boxes and expansion records.
#pragma once

#include "platform/cuda_platform.h"

struct Vec3_f16;
struct AABB;
struct Mat3x3;

struct Vec3 {
  float x, y, z;

  __host__ __device__ __forceinline__ Vec3 operator+(Vec3 const& v) const { return {x + v.x, y + v.y, z + v.z}; }
  __host__ __device__ __forceinline__ Vec3 operator-(Vec3 const& v) const { return {x - v.x, y - v.y, z - v.z}; }
  __host__ __device__ __forceinline__ Vec3& operator+=(Vec3 const& v) {
    x += v.x;
    y += v.y;
    z += v.z;
    return *this;
  }
  __host__ __device__ __forceinline__ Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
  // Division multiplies by one approximate reciprocal.
  __host__ __device__ __forceinline__ Vec3 operator/(float s) const {
    float const r = 1.0f / s;
    return {x * r, y * r, z * r};
  }
  __host__ __device__ __forceinline__ float dot(Vec3 const& v) const { return x * v.x + y * v.y + z * v.z; }
  __host__ __device__ __forceinline__ float length2() const { return x * x + y * y + z * z; }
  __host__ __device__ __forceinline__ float length() const { return sqrtf(length2()); }
  __host__ __device__ __forceinline__ float inv_length() const { return vortan::platform::rsqrt(length2()); }
  __host__ __device__ __forceinline__ static Vec3 cross(Vec3 const& a, Vec3 const& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  }
  // A point is its own centroid.
  __host__ __device__ __forceinline__ Vec3 centroid() const { return *this; }
  // `when` ? a : b, chosen component by component: a selection host compilers keep in vector registers.
  __host__ __device__ __forceinline__ static Vec3 select(bool when, Vec3 const& a, Vec3 const& b) {
    return {when ? a.x : b.x, when ? a.y : b.y, when ? a.z : b.z};
  }
  __host__ __device__ __forceinline__ static Vec3 from_f16(Vec3_f16 const& v);
  // Element (i, j) = this_i * v_j (defined with `Mat3x3`).
  __host__ __device__ __forceinline__ Mat3x3 outer_product(Vec3 const& v) const;
  // The box of a single point (defined with `AABB`).
  __host__ __device__ __forceinline__ AABB get_aabb() const;
};
static_assert(sizeof(Vec3) == 12 && alignof(Vec3) == 4);

struct Vec3_f16 {
  __half x, y, z;

  __host__ __device__ __forceinline__ static Vec3_f16 from_float(Vec3 const& v) {
    return {__float2half_rn(v.x), __float2half_rn(v.y), __float2half_rn(v.z)};
  }
  __host__ __device__ __forceinline__ Vec3_f16& operator=(Vec3 const& v) {
    *this = from_float(v);
    return *this;
  }
  // The _rn forms: plain half products and sums may be fused into half multiply-adds on the device.
  __host__ __device__ __forceinline__ Vec3_f16 operator-(Vec3_f16 const& v) const {
    return {__hsub_rn(x, v.x), __hsub_rn(y, v.y), __hsub_rn(z, v.z)};
  }
  // (x·x + y·y) + z·z with every product and sum rounded to half separately.
  __host__ __device__ __forceinline__ __half length2() const {
    return __hadd_rn(__hadd_rn(__hmul_rn(x, x), __hmul_rn(y, y)), __hmul_rn(z, z));
  }
};
static_assert(sizeof(Vec3_f16) == 6 && alignof(Vec3_f16) == 2);

struct Vec3_bf16 {
  __nv_bfloat16 x, y, z;

  // Each half rounded to bfloat16, nearest even; every half value is inside the bfloat16 range.
  __host__ __device__ __forceinline__ static Vec3_bf16 from_f16(Vec3_f16 const& v) {
    return {__float2bfloat16_rn(__half2float(v.x)), __float2bfloat16_rn(__half2float(v.y)),
            __float2bfloat16_rn(__half2float(v.z))};
  }
};
static_assert(sizeof(Vec3_bf16) == 6 && alignof(Vec3_bf16) == 2);

__host__ __device__ __forceinline__ Vec3 Vec3::from_f16(Vec3_f16 const& v) {
  return {__half2float(v.x), __half2float(v.y), __half2float(v.z)};
}
