// The upward pass's translation of a child's expansion to its parent's centre, shared by the kernel and the host's
// build so that both store the same bits.
#pragma once

#include "aabb.h"
#include "bvh8.h"
#include "platform/cuda_platform.h"
#include "tailor_coefficients.h"
#include "tensor3.h"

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

// A node's expansion: its children's, translated to its centre and summed in slot order. `internal_expansion(node)`
// gives an Internal child's binary32 expansion (the upward pass's scratch); a Leaf child's is its stored record.
template <typename InternalExpansion>
__device__ __forceinline__ TailorCoefficients node_expansion(BVH8Node const& record, LeafPointers const& leaves,
                                                             BVH8Node const* nodes, AABB const* leaf_aabbs,
                                                             TailorCoefficientsF16 const* leaf_coefficients,
                                                             InternalExpansion const& internal_expansion) {
  TailorCoefficients sum = {};
  unsigned internal_seen = 0;
  for (unsigned slot = 0; slot < 8; ++slot) {
    unsigned const type = (record.child_meta >> (2 * slot)) & 3u;
    if (type == static_cast<unsigned>(ChildType::Empty)) continue;
    Vec3 centre;
    TailorCoefficients child;
    if (type == static_cast<unsigned>(ChildType::Leaf)) {
      unsigned const leaf = leaves.leaf_index[slot];
      centre = leaf_aabbs[leaf].com;
      child = TailorCoefficients::from_f16(leaf_coefficients[leaf]);
    } else {
      unsigned const child_node = record.child_base + internal_seen++;
      centre = nodes[child_node].com;
      child = internal_expansion(child_node);
    }
    Vec3 const offset{__fsub_rn(centre.x, record.com.x), __fsub_rn(centre.y, record.com.y),
                      __fsub_rn(centre.z, record.com.z)};
    add_translated(child, offset, sum);
  }
  return sum;
}
