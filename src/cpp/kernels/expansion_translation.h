// The upward pass's expansion of a node from its children's (translated by expansion/translation.h), shared by the
// kernel and the host's build so that both store the same bits.
#pragma once

#include "aabb.h"
#include "bvh8.h"
#include "expansion/translation.h"
#include "platform/cuda_platform.h"
#include "tailor_coefficients.h"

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
