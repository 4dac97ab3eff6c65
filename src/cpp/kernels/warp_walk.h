// The warp-cooperative walk of the 8-wide hierarchy, apart from what is summed on the way: one warp walks
// for 32 queries with one stack, fetching each node, leaf table and expansion record once per warp into
// its shared caches. A visitor supplies the maths:
//   bool far(query, centre, record, accepts, cluster, tally)  called by every lane when some lane accepts
//        the cluster; returns whether the lane used the cluster's expansion (a lane whose expansion is not
//        finite opens the cluster instead);
//   void exact(primitive, has_primitive, primitive_index, exact_mask, query, tally)  called by every lane
//        for a leaf that the lanes in `exact_mask` evaluate exactly; lane j holds the leaf's j-th primitive.
// `tally` counts the walk's work (work_counts.h): the walk counts its own steps, a visitor what it adds.
// A lane takes part in a node's visit only if a walk for its own query alone would visit it, so what a
// visitor sums for a lane does not depend on the other lanes.
#pragma once

#include <cstdint>
#include <cstring>

#include "bvh8.h"
#include "expansion/evaluation.h"
#include "frame.h"
#include "geometry.h"
#include "kernels/work_counts.h"
#include "platform/cuda_platform.h"
#include "platform/sass_marker.h"
#include "tailor_coefficients.h"

namespace warp_walk {

inline constexpr unsigned kFullWarp = 0xFFFFFFFFu;
// Skip depths: a lane takes part in the visit of a node popped at stack size S while S <= its skip depth.
inline constexpr int kFollowsWalk = 2147483647;
inline constexpr int kNoQuery = -1;

// The hierarchy as a walk reads it.
template <typename T>
struct Hierarchy {
  BVH8Node const* nodes;
  LeafPointers const* leaf_pointers;
  TailorCoefficientsF16 const* node_coefficients;
  TailorCoefficientsF16 const* leaf_coefficients;
  AABB const* leaf_aabbs;
  SoAView<T> primitives;
  unsigned num_primitives;
  float beta_sq;
  float smoothing_reach;  // of the call's WalkSettings, in the frame's units
};

// The cluster an expansion belongs to: an 8-wide node, or a leaf cluster.
struct Cluster {
  unsigned index;
  bool is_leaf;
};

// This warp's entries of the block's shared caches.
struct WarpCaches {
  BVH8Node* node;
  TailorCoefficientsF16* coefficients;
  LeafPointers* leaf_pointers;
  unsigned* stack;
};

// The query in the hierarchy's frame.
__device__ __forceinline__ Vec3 load_query(Vec3 const* queries, unsigned index, Frame const& frame) {
  return frame.to_frame({__ldg(&queries[index].x), __ldg(&queries[index].y), __ldg(&queries[index].z)});
}

// The expansion centre and radius of a leaf cluster; its corners play no part in the acceptance test.
__device__ __forceinline__ AABB load_leaf_sphere(AABB const* leaf_aabbs, unsigned leaf) {
  AABB box{};
  box.com = {__ldg(&leaf_aabbs[leaf].com.x), __ldg(&leaf_aabbs[leaf].com.y), __ldg(&leaf_aabbs[leaf].com.z)};
  box.radius = __ldg(&leaf_aabbs[leaf].radius);
  return box;
}

}  // namespace warp_walk

// Lane j copies the j-th 4-byte word of the record through the read-only path.
template <typename T>
__device__ __forceinline__ void load_shared_cooperative(T* destination, T const* source, unsigned lane) {
  static_assert(sizeof(T) % sizeof(unsigned) == 0);
  if (lane < sizeof(T) / sizeof(unsigned)) {
    unsigned const word = __ldg(reinterpret_cast<unsigned const*>(source) + lane);
    memcpy(reinterpret_cast<unsigned char*>(destination) + lane * sizeof(unsigned), &word, sizeof(unsigned));
  }
}

// Butterfly sum over the warp. Every lane adds the same two values at every step, so all lanes end with the
// same bits; the additions must stay separate from the products that produced `value`, or a lane's sum would
// depend on its position.
__device__ __forceinline__ float warp_reduce_add_xor(float value) {
  for (int offset = 16; offset > 0; offset >>= 1) {
    value = __fadd_rn(value, __shfl_xor_sync(warp_walk::kFullWarp, value, offset));
  }
  return value;
}

namespace warp_walk {

// Refills a warp cache: the first barrier orders the lanes' reads of the previous record before it is
// overwritten (shuffles and votes do not order memory), the second the copy before any lane reads it.
template <typename R>
__device__ __forceinline__ void refill(R* cache, R const* source, unsigned lane) {
  __syncwarp();
  load_shared_cooperative(cache, source, lane);
  __syncwarp();
}

// Calls f(point, requester) for each lane of `mask` in ascending order, every lane of the warp taking part
// with the requester's query point.
template <typename F>
__device__ __forceinline__ void for_each_requester(unsigned mask, Vec3 const& query, F&& f) {
  while (mask != 0) {
    VORTAN_SASS_MARK(VORTAN_MARK_EXACT_BEGIN);
    unsigned const requester = __ffs(static_cast<int>(mask)) - 1;
    mask &= mask - 1;
    Vec3 const point{__shfl_sync(kFullWarp, query.x, requester), __shfl_sync(kFullWarp, query.y, requester),
                     __shfl_sync(kFullWarp, query.z, requester)};
    f(point, requester);
    VORTAN_SASS_MARK(VORTAN_MARK_EXACT_END);
  }
}

// Lane 0 hands out the next 32 query positions; every lane receives the first. 64-bit, so that no count
// near 2^32 wraps the counter into positions handed out before.
__device__ __forceinline__ std::uint64_t next_batch(unsigned long long* work_counter, unsigned lane) {
  unsigned long long batch = 0;
  if (lane == 0) batch = atomicAdd(work_counter, 32ull);
  return __shfl_sync(kFullWarp, batch, 0);
}

// A lane's query of the warp's current batch: `has_query` is false past the end.
struct QuerySlot {
  bool has_query;
  unsigned index;  // into the caller's arrays
  Vec3 point;      // in the hierarchy's frame
};

// Hands the warp batches of 32 positions of the query order until none is left and calls f(slot) on every lane
// for each; lanes past the end take part with has_query false.
template <typename F>
__device__ __forceinline__ void for_each_query_batch(unsigned long long* work_counter, unsigned num_queries,
                                                     unsigned const* query_order, Vec3 const* queries,
                                                     Frame const& frame, unsigned lane, F&& f) {
  for (;;) {
    std::uint64_t const batch = next_batch(work_counter, lane);
    if (batch >= num_queries) return;
    std::uint64_t const position = batch + lane;
    bool const has_query = position < num_queries;
    unsigned const index = has_query ? __ldg(query_order + position) : 0u;
    Vec3 const point = has_query ? load_query(queries, index, frame) : Vec3{0.0f, 0.0f, 0.0f};
    f(QuerySlot{has_query, index, point});
  }
}

// One walk of the hierarchy for the warp's 32 queries. `has_query` is false for lanes past the end, which
// take part in every warp-wide step but in no visit.
template <typename T, typename Visitor>
__device__ __forceinline__ void walk(Hierarchy<T> const& tree, WarpCaches const& caches, unsigned lane,
                                     Vec3 const& query, bool has_query, Visitor& visitor) {
  BVH8Node const& node = *caches.node;
  TailorCoefficientsF16 const& coefficients = *caches.coefficients;
  LeafPointers const& leaf_ptrs = *caches.leaf_pointers;
  int skip_depth = has_query ? kFollowsWalk : kNoQuery;
  WorkTally tally;

  // Only lane 0 touches the stack; the size is the same on every lane.
  if (lane == 0) caches.stack[0] = 0;
  int stack_size = 1;
  while (__any_sync(kFullWarp, stack_size > 0)) {
    VORTAN_SASS_MARK(VORTAN_MARK_NODE_BEGIN);
    int const visit_size = stack_size;
    stack_size = visit_size - 1;
    unsigned node_index = 0;
    if (lane == 0) node_index = caches.stack[stack_size];
    node_index = __shfl_sync(kFullWarp, node_index, 0);
    refill(caches.node, tree.nodes + node_index, lane);
    bool const visits = visit_size <= skip_depth;
    tally.count(kStackPops, visits);
    tally.count(kNodeVisits, visits);
    tally.count(kNodeBytes, visits, sizeof(BVH8Node));

    bool accepts = false;
    if (visits) {
      skip_depth = kFollowsWalk;
      accepts = should_node_be_approximated(query, node.getAABB(), tree.beta_sq, tree.smoothing_reach);
    }
    if (__any_sync(kFullWarp, accepts)) {
      VORTAN_SASS_MARK(VORTAN_MARK_APPROXIMATION_BEGIN);
      refill(caches.coefficients, tree.node_coefficients + node_index, lane);
      if (visitor.far(query, node.com, coefficients, accepts, Cluster{node_index, false}, tally)) {
        skip_depth = visit_size - 1;  // masks the lane for the subtree pushed below
      }
      VORTAN_SASS_MARK(VORTAN_MARK_APPROXIMATION_END);
      tally.count(kApproximations, accepts);
      tally.count(kRecordBytes, accepts, sizeof(TailorCoefficientsF16));
    }
    bool const descends = skip_depth >= visit_size;
    if (!__any_sync(kFullWarp, descends)) continue;

    bool const leaf_slot = lane < 8 && node.getChildMeta(lane) == ChildType::Leaf;
    if (__any_sync(kFullWarp, leaf_slot)) {
      refill(caches.leaf_pointers, tree.leaf_pointers + node_index, lane);
      tally.count(kLeafPointerBytes, descends, sizeof(LeafPointers));
    }

    unsigned internal_children = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
      VORTAN_SASS_MARK(VORTAN_MARK_SLOT_BEGIN);
      tally.count(kChildSlots, descends);
      ChildType const type = node.getChildMeta(slot);
      if (type == ChildType::Internal) {
        if (lane == 0) caches.stack[stack_size] = node.child_base + internal_children;
        ++stack_size;
        ++internal_children;
        tally.count(kStackPushes, descends);
        continue;
      }
      if (type != ChildType::Leaf) continue;

      VORTAN_SASS_MARK(VORTAN_MARK_LEAF_BEGIN);
      tally.count(kLeafSlots, descends);
      unsigned const leaf = leaf_ptrs.leaf_index[slot];
      AABB const leaf_sphere = load_leaf_sphere(tree.leaf_aabbs, leaf);
      constexpr unsigned sphere_bytes = sizeof(leaf_sphere.com) + sizeof(leaf_sphere.radius);
      tally.count(kNodeBytes, descends, sphere_bytes);
      bool leaf_accepts =
          descends && should_node_be_approximated(query, leaf_sphere, tree.beta_sq, tree.smoothing_reach);
      if (__any_sync(kFullWarp, leaf_accepts)) {
        VORTAN_SASS_MARK(VORTAN_MARK_APPROXIMATION_BEGIN);
        refill(caches.coefficients, tree.leaf_coefficients + leaf, lane);
        tally.count(kApproximations, leaf_accepts);
        tally.count(kRecordBytes, leaf_accepts, sizeof(TailorCoefficientsF16));
        leaf_accepts = visitor.far(query, leaf_sphere.com, coefficients, leaf_accepts, Cluster{leaf, true}, tally);
        VORTAN_SASS_MARK(VORTAN_MARK_APPROXIMATION_END);
      }

      // The leaf's primitives stay one per lane; each requesting lane's query visits them in turn.
      unsigned const exact_mask = __ballot_sync(kFullWarp, descends && !leaf_accepts);
      if (exact_mask == 0) continue;
      unsigned const primitive_index = leaf * kLeafSize + lane;
      bool const has_primitive = primitive_index < tree.num_primitives;
      T const primitive = T::load(tree.primitives, primitive_index, tree.num_primitives);
      unsigned const leaf_rest = tree.num_primitives - leaf * kLeafSize;
      unsigned const leaf_bytes = sizeof(T) * (leaf_rest < kLeafSize ? leaf_rest : kLeafSize);
      tally.warp(kExactIterations, __popc(exact_mask));
      tally.query(kExactIterations, (exact_mask >> lane) & 1u);
      tally.count(kPrimitiveBytes, (exact_mask >> lane) & 1u, leaf_bytes);
      visitor.exact(primitive, has_primitive, primitive_index, exact_mask, query, tally);
      VORTAN_SASS_MARK(VORTAN_MARK_LEAF_END);
      VORTAN_SASS_MARK(VORTAN_MARK_SLOT_END);
    }
    VORTAN_SASS_MARK(VORTAN_MARK_NODE_END);
  }
  tally.flush(lane, has_query);
}

}  // namespace warp_walk
