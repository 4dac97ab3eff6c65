// The upward translation of an expansion record from a child's centre to its parent's (the upward pass), and its
// transpose (the gradients' way down). Expansion centres are held fixed: the truncated expansion depends on its
// centre only through its truncation error.
#pragma once

#include "expansion/layout.h"
#include "platform/cuda_platform.h"
#include "tailor_coefficients.h"
#include "vec3.h"

// Translates the child's expansion (a, m, tau) from its centre to the node's, which lies at -offset from it,
// and adds it to the sums (translated + sum). The stored bits depend on the order of roundings: products that
// are fused appear as fmaf, the others are __fmul_rn / __fadd_rn so that the compiler cannot fuse them.
__device__ __forceinline__ void add_translated(TailorCoefficients const& child, Vec3 const& offset,
                                               TailorCoefficients& sum) {
  float const t[3] = {offset.x, offset.y, offset.z};
  float const a[3] = {child.zero_order.x, child.zero_order.y, child.zero_order.z};
  float const* const m = child.first_order.m;
  float const* const tau = child.second_order.t;

  sum.zero_order.x = __fadd_rn(a[0], sum.zero_order.x);
  sum.zero_order.y = __fadd_rn(a[1], sum.zero_order.y);
  sum.zero_order.z = __fadd_rn(a[2], sum.zero_order.z);

  // m(i, j) + t_i a_j
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      sum.first_order.m[3 * i + j] = __fadd_rn(fmaf(t[i], a[j], m[3 * i + j]), sum.first_order.m[3 * i + j]);
    }
  }

  // tau(uv, i) + ½ (t_u m(v, i) + t_v m(u, i)) + ½ t_u t_v a_i, for every pair u <= v
  for (unsigned u = 0; u < 3; ++u) {
    for (unsigned v = u; v < 3; ++v) {
      unsigned const k = tensor3_pair(u, v);
      for (unsigned i = 0; i < 3; ++i) {
        float translated;
        if (u == v) {
          float const half_square = __fmul_rn(t[u], __fmul_rn(t[u], 0.5f));
          translated = fmaf(a[i], half_square, fmaf(m[3 * u + i], t[u], tau[3 * k + i]));
        } else {
          float const mixed = fmaf(m[3 * v + i], t[u], __fmul_rn(m[3 * u + i], t[v]));
          float const with_tau = fmaf(mixed, 0.5f, tau[3 * k + i]);
          translated = fmaf(a[i], __fmul_rn(__fmul_rn(t[u], 0.5f), t[v]), with_tau);
        }
        sum.second_order.t[3 * k + i] = __fadd_rn(translated, sum.second_order.t[3 * k + i]);
      }
    }
  }
}

// adjoint(child) += Tᵀ adjoint(ancestor), T translating the child's record to the ancestor's centre, which
// lies at −offset from the child's.
__host__ __device__ __forceinline__ void add_translated_adjoint(TailorCoefficients const& ancestor, Vec3 const& offset,
                                                                TailorCoefficients& child) {
  float const t[3] = {offset.x, offset.y, offset.z};
  float const* const m = ancestor.first_order.m;
  float const* const tau = ancestor.second_order.t;
  float a[3] = {ancestor.zero_order.x, ancestor.zero_order.y, ancestor.zero_order.z};
  float mc[9];
  for (int k = 0; k < 9; ++k) mc[k] = m[k];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) a[j] += t[i] * m[3 * i + j];
  }
  for (int k = 0; k < 6; ++k) {
    int const u = tensor3_pair_first(k);
    int const v = tensor3_pair_second(k);
    float const half_tu = 0.5f * t[u];
    float const half_tv = 0.5f * t[v];
    for (int i = 0; i < 3; ++i) {
      float const bar = tau[3 * k + i];
      a[i] += half_tu * t[v] * bar;
      mc[3 * v + i] += half_tu * bar;
      mc[3 * u + i] += half_tv * bar;
      child.second_order.t[3 * k + i] += bar;
    }
  }
  child.zero_order += Vec3{a[0], a[1], a[2]};
  for (int k = 0; k < 9; ++k) child.first_order.m[k] += mc[k];
}
