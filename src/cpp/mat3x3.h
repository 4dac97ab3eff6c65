// 3x3 matrices of the first-order expansion term: binary32 `Mat3x3` (row-major, (i, j) at 3i + j),
// its binary16 storage form `Mat3x3_f16`, and the symmetric `SymMat3x3` of second moments.
#pragma once

#include "vec3.h"

struct Mat3x3_f16;

struct Mat3x3 {
  float m[9];

  __host__ __device__ __forceinline__ float operator()(unsigned i, unsigned j) const { return m[3 * i + j]; }
  __host__ __device__ __forceinline__ Mat3x3& operator+=(Mat3x3 const& o) {
    for (int k = 0; k < 9; ++k) m[k] += o.m[k];
    return *this;
  }
  __host__ __device__ __forceinline__ Mat3x3 operator+(Mat3x3 const& o) const {
    Mat3x3 sum = *this;
    sum += o;
    return sum;
  }
  __host__ __device__ __forceinline__ static Mat3x3 from_f16(Mat3x3_f16 const& h);
};
static_assert(sizeof(Mat3x3) == 36 && alignof(Mat3x3) == 4);

struct Mat3x3_f16 {
  __half m[9];

  __host__ __device__ __forceinline__ Mat3x3_f16& operator=(Mat3x3 const& f) {
    for (int k = 0; k < 9; ++k) m[k] = __float2half_rn(f.m[k]);
    return *this;
  }
};
static_assert(sizeof(Mat3x3_f16) == 18 && alignof(Mat3x3_f16) == 2);

__host__ __device__ __forceinline__ Mat3x3 Mat3x3::from_f16(Mat3x3_f16 const& h) {
  Mat3x3 f;
  for (int k = 0; k < 9; ++k) f.m[k] = __half2float(h.m[k]);
  return f;
}

// Element (i, j) = this_i * v_j, one rounding each.
__host__ __device__ __forceinline__ Mat3x3 Vec3::outer_product(Vec3 const& v) const {
  return {{x * v.x, x * v.y, x * v.z, y * v.x, y * v.y, y * v.z, z * v.x, z * v.y, z * v.z}};
}

// Components xx, xy, xz, yy, yz, zz.
struct SymMat3x3 {
  float m[6];

  __host__ __device__ __forceinline__ SymMat3x3 operator+(SymMat3x3 const& o) const {
    SymMat3x3 sum;
    for (int k = 0; k < 6; ++k) sum.m[k] = m[k] + o.m[k];
    return sum;
  }
  __host__ __device__ __forceinline__ SymMat3x3 operator*(float s) const {
    SymMat3x3 product;
    for (int k = 0; k < 6; ++k) product.m[k] = m[k] * s;
    return product;
  }
};
static_assert(sizeof(SymMat3x3) == 24 && alignof(SymMat3x3) == 4);
