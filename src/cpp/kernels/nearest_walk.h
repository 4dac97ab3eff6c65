// One query's nearest-first walk over the 8-wide hierarchy, on one lane (a GPU thread, or a host core): the
// query keeps its own stack of boxes still to visit, each with a lower bound of its distance; an opened node
// pushes its children farthest first, so that the nearest is visited next, and a box whose bound exceeds the
// candidates' is skipped. The candidates decide what is kept (the nearest primitive, the k nearest points) and
// what bound prunes; a children reader and a leaf scan decide how the boxes and primitives are read (the kernels:
// the value walks' nodes, leaf boxes and primitives; the host: float32 copies of the child boxes, and a leaf's
// primitives in vector registers).
#pragma once

#include <cstdint>

#include "bvh8.h"
#include "closest_point.h"
#include "geometry.h"
#include "platform/cuda_platform.h"
#include "platform/sass_marker.h"

// What a nearest-first walk reads: the hierarchy (no nodes when one leaf cluster holds every primitive), the
// primitives in Morton order and each one's input index.
template <typename T>
struct NearestHierarchy {
  BVH8Node const* nodes;
  LeafPointers const* leaf_pointers;
  AABB const* leaf_aabbs;
  SoAView<T> primitives;
  unsigned const* input_index;  // of each Morton position
  unsigned num_primitives;
};

// A box still to visit: an 8-wide node, or a leaf cluster (kLeafReference set), and its distance bound.
struct NearestStackEntry {
  unsigned reference;
  float bound_sq;
};
static_assert(sizeof(NearestStackEntry) == 8);
inline constexpr unsigned kLeafReference = 0x80000000u;

// A lane's stack: entry k at base[k * stride], so that the lanes of a warp read and write adjacent entries.
struct NearestStack {
  NearestStackEntry* base;
  std::uint64_t stride;
  __host__ __device__ __forceinline__ NearestStackEntry& operator[](unsigned k) const { return base[k * stride]; }
};

// Candidates supply
//   float bound_sq() const;   nothing farther can enter
//   void offer(ClosestPoint const&, unsigned position, unsigned input_index);
//       the nearest point of the primitive at that Morton position
template <typename T, typename Candidates>
__host__ __device__ __forceinline__ void visit_leaf(NearestHierarchy<T> const& hierarchy, unsigned leaf,
                                                    Vec3 const& query, Candidates& candidates) {
  std::uint64_t const first = std::uint64_t{leaf} * kLeafSize;
  std::uint64_t const end =
      first + kLeafSize < hierarchy.num_primitives ? first + kLeafSize : std::uint64_t{hierarchy.num_primitives};
  for (std::uint64_t i = first; i < end; ++i) {
    auto const position = static_cast<unsigned>(i);
    VORTAN_SASS_MARK(VORTAN_MARK_EXACT_BEGIN);
    T const primitive = T::load(hierarchy.primitives, position, hierarchy.num_primitives);
    candidates.offer(closest_point(primitive, query), position, hierarchy.input_index[position]);
    VORTAN_SASS_MARK(VORTAN_MARK_EXACT_END);
  }
}

// A lane's scan of a leaf cluster: primitive after primitive.
struct LaneLeafScan {
  template <typename T, typename Candidates>
  __host__ __device__ __forceinline__ void operator()(NearestHierarchy<T> const& hierarchy, unsigned leaf,
                                                      Vec3 const& query, Candidates& candidates) const {
    visit_leaf(hierarchy, leaf, query, candidates);
  }
};

// An opened node's children to visit, in decreasing bound (by insertion), so that the nearest goes on the stack
// last.
struct NearestChildOrder {
  NearestStackEntry entries[8];
  unsigned count = 0;

  __host__ __device__ __forceinline__ void insert(NearestStackEntry const& child) {
    unsigned k = count++;
    for (; k > 0 && entries[k - 1].bound_sq < child.bound_sq; --k) entries[k] = entries[k - 1];
    entries[k] = child;
  }
};

// The children of an 8-wide node as the kernels read them: each slot's half box, its bound widened by the
// rounding. A children reader supplies
//   float root_bound_sq(Vec3 const& query) const;
//   void for_each_child(unsigned node, Vec3 const& query, F const& f) const;   f(NearestStackEntry) per child
template <typename T>
struct HalfBoxChildren {
  NearestHierarchy<T> const& hierarchy;

  __host__ __device__ __forceinline__ float root_bound_sq(Vec3 const& query) const {
    return box_distance_sq_lower_bound(hierarchy.nodes[0].min, hierarchy.nodes[0].max, query);
  }
  template <typename F>
  __host__ __device__ __forceinline__ void for_each_child(unsigned node_index, Vec3 const& query, F const& f) const {
    BVH8Node const& node = hierarchy.nodes[node_index];
    unsigned internal_children = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
      ChildType const type = node.getChildMeta(slot);
      if (type == ChildType::Empty) continue;
      VORTAN_SASS_MARK(VORTAN_MARK_SLOT_BEGIN);
      if (type == ChildType::Internal) {
        unsigned const index = node.child_base + internal_children++;
        BVH8Node const& box = hierarchy.nodes[index];
        f(NearestStackEntry{index, box_distance_sq_lower_bound(box.min, box.max, query)});
      } else {
        unsigned const leaf = hierarchy.leaf_pointers[node_index].leaf_index[slot];
        AABB const& box = hierarchy.leaf_aabbs[leaf];
        f(NearestStackEntry{leaf | kLeafReference, box_distance_sq_lower_bound(box.min, box.max, query)});
      }
      VORTAN_SASS_MARK(VORTAN_MARK_SLOT_END);
    }
  }
};

// `stack` holds traversal_stack_capacity(depth) entries; `query` is in the hierarchy's frame and not NaN. The host
// path passes a host-only scan and children reader.
VORTAN_HOST_DEVICE_TEMPLATE
template <typename T, typename Candidates, typename LeafScan, typename Children>
__host__ __device__ __forceinline__ void nearest_walk(NearestHierarchy<T> const& hierarchy, Vec3 const& query,
                                                      Candidates& candidates, NearestStack const& stack,
                                                      LeafScan const& scan, Children const& children) {
  if (hierarchy.num_primitives == 0) return;
  if (hierarchy.nodes == nullptr) {
    scan(hierarchy, 0, query, candidates);
    return;
  }
  stack[0] = {0, children.root_bound_sq(query)};
  unsigned size = 1;
  while (size > 0) {
    NearestStackEntry const entry = stack[--size];
    if (entry.bound_sq > candidates.bound_sq()) continue;
    if (entry.reference & kLeafReference) {
      VORTAN_SASS_MARK(VORTAN_MARK_LEAF_BEGIN);
      scan(hierarchy, entry.reference & ~kLeafReference, query, candidates);
      VORTAN_SASS_MARK(VORTAN_MARK_LEAF_END);
      continue;
    }
    VORTAN_SASS_MARK(VORTAN_MARK_NODE_BEGIN);
    NearestChildOrder order;
    children.for_each_child(entry.reference, query, [&](NearestStackEntry const& child) {
      if (child.bound_sq <= candidates.bound_sq()) order.insert(child);
    });
    for (unsigned k = 0; k < order.count; ++k) stack[size++] = order.entries[k];
    VORTAN_SASS_MARK(VORTAN_MARK_NODE_END);
  }
}

// The kernels' walk of a lane: primitive after primitive, children read from the half boxes. (The host path walks
// with readers of its own.)
struct LaneNearestWalk {
  VORTAN_HOST_DEVICE_TEMPLATE
  template <typename T, typename Candidates>
  __host__ __device__ __forceinline__ void operator()(NearestHierarchy<T> const& hierarchy, Vec3 const& query,
                                                      Candidates& candidates, NearestStack const& stack) const {
    nearest_walk(hierarchy, query, candidates, stack, LaneLeafScan{}, HalfBoxChildren<T>{hierarchy});
  }
};

// The nearest primitive within a bound: the smaller input index among equally near ones. Offering a primitive
// twice changes nothing, so a walk may start from any guess.
struct NearestCandidate {
  float best_sq;
  unsigned index = 0xFFFFFFFFu;
  unsigned position = 0xFFFFFFFFu;  // Morton position of `index`
  Vec3 point{0.0f, 0.0f, 0.0f};

  __host__ __device__ __forceinline__ float bound_sq() const { return best_sq; }
  __host__ __device__ __forceinline__ void offer(ClosestPoint const& candidate, unsigned morton_position,
                                                 unsigned input_index) {
    if (candidate.distance_sq < best_sq || (candidate.distance_sq == best_sq && input_index < index)) {
      best_sq = candidate.distance_sq;
      index = input_index;
      position = morton_position;
      point = candidate.point;
    }
  }
};

// The k nearest primitives, kept in a row of k (squared distance, input index) pairs sorted by distance, then
// index; free places hold (inf, 0xFFFFFFFF). The row may live in the output itself.
struct NearestRow {
  float* distance_sq;
  unsigned* index;
  unsigned k;

  __host__ __device__ __forceinline__ float bound_sq() const { return distance_sq[k - 1]; }
  __host__ __device__ __forceinline__ void offer(ClosestPoint const& candidate, unsigned, unsigned input_index) {
    float const d = candidate.distance_sq;
    auto const before = [&](unsigned slot) {
      return d < distance_sq[slot] || (d == distance_sq[slot] && input_index < index[slot]);
    };
    if (!before(k - 1)) return;
    unsigned slot = k - 1;
    for (; slot > 0 && before(slot - 1); --slot) {
      distance_sq[slot] = distance_sq[slot - 1];
      index[slot] = index[slot - 1];
    }
    distance_sq[slot] = d;
    index[slot] = input_index;
  }
};
