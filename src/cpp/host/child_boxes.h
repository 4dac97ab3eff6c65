// The boxes of each 8-wide node's children in float32, slot by slot (structure of arrays), for the host's
// nearest-first walks: an opened node's eight distance bounds then take one pass of vector registers instead of
// 48 conversions from half. Each corner is the kernels' widened corner (closest_point.h), so a bound from these
// boxes is the very bound the kernels compute. Made on first use after each build or refit; the GPU's records and
// kernels know nothing of them.
#pragma once

#include <mutex>
#include <vector>

#include "kernels/nearest_walk.h"

namespace vortan::host {

// Per node: slot s's widened box and what it holds (an 8-wide node, or a leaf cluster with kLeafReference set),
// kNoChild for an Empty slot (whose box is empty: +inf below, -inf above).
struct alignas(32) ChildBoxes {
  static constexpr unsigned kSlots = 8;
  static constexpr unsigned kNoChild = 0xFFFFFFFFu;
  float low[3][kSlots];
  float high[3][kSlots];
  unsigned reference[kSlots];
};

// The child boxes of a hierarchy's nodes, made when first asked for and made again after invalidate().
// Thread-safe.
class ChildBoxesCache {
 public:
  // The boxes of the `node_count` nodes of `hierarchy` (none when it has no nodes). The pointer stays valid until
  // the next invalidate().
  template <typename T>
  ChildBoxes const* boxes(NearestHierarchy<T> const& hierarchy, unsigned node_count, int threads) {
    return boxes(hierarchy.nodes, hierarchy.leaf_pointers, hierarchy.leaf_aabbs, node_count, threads);
  }
  void invalidate();

 private:
  ChildBoxes const* boxes(BVH8Node const* nodes, LeafPointers const* leaf_pointers, AABB const* leaf_aabbs,
                          unsigned node_count, int threads);

  std::mutex mutex_;
  bool current_ = false;
  std::vector<ChildBoxes> boxes_;
};

// The children of a node as the host's nearest-first walk reads them (a children reader of kernels/nearest_walk.h).
struct FloatBoxChildren {
  ChildBoxes const* boxes;
  BVH8Node const* nodes;

  float root_bound_sq(Vec3 const& query) const {
    return box_distance_sq_lower_bound(nodes[0].min, nodes[0].max, query);
  }
  template <typename F>
  __host__ __forceinline__ void for_each_child(unsigned node, Vec3 const& query, F const& f) const {
    ChildBoxes const& children = boxes[node];
    float bound_sq[ChildBoxes::kSlots];
    for (unsigned slot = 0; slot < ChildBoxes::kSlots; ++slot) {
      bound_sq[slot] = lowered_distance_sq(gap_outside(children.low[0][slot], children.high[0][slot], query.x),
                                           gap_outside(children.low[1][slot], children.high[1][slot], query.y),
                                           gap_outside(children.low[2][slot], children.high[2][slot], query.z));
    }
    for (unsigned slot = 0; slot < ChildBoxes::kSlots; ++slot) {
      if (children.reference[slot] != ChildBoxes::kNoChild)
        f(NearestStackEntry{children.reference[slot], bound_sq[slot]});
    }
  }
};

}  // namespace vortan::host
