// Hierarchical evaluation: one warp walks the 8-wide hierarchy for 32 queries at a time.
#pragma once

#include "bvh8.h"
#include "frame.h"
#include "geometry.h"
#include "kernels/work_counts.h"
#include "platform/cuda_platform.h"
#include "tailor_coefficients.h"

template <typename T>
struct ComputeWindingNumbersParams {
  Vec3 const* queries;
  unsigned int const* query_order;  // processing order: query indices by ascending Morton code
  BVH8Node const* nodes;
  LeafPointers const* leaf_pointers;
  TailorCoefficientsF16 const* node_coefficients;
  TailorCoefficientsF16 const* leaf_coefficients;
  AABB const* leaf_aabbs;
  SoAView<T> primitives;
  unsigned num_queries;
  unsigned num_primitives;
  float* output;                     // at the query's index in `queries`
  unsigned long long* work_counter;  // query positions handed out so far (64-bit: never wraps)
  float beta;
  float epsilon;
  // Entries of each warp's traversal stack: traversal_stack_capacity() of the hierarchy's depth. Values below
  // kMinTraversalStackCapacity (0 included) mean that minimum.
  unsigned stack_capacity;
  // The frame of the stored primitives and hierarchy: queries are brought into it as they are read, epsilon
  // (in the caller's units) is scaled with it.
  Frame frame;
};

// Every warp's stack holds at least this many entries (1024 bytes per block of four warps).
inline constexpr unsigned kMinTraversalStackCapacity = 64;

// Stack entries a walk can need when the deepest internal 8-wide node sits at `depth` (root 0): expanding a
// node at depth d leaves up to 7 unvisited siblings on each of the d levels above it and pushes up to 8.
__host__ __device__ __forceinline__ constexpr unsigned traversal_stack_capacity(unsigned depth) {
  unsigned const needed = 7 * depth + 8;
  return needed > kMinTraversalStackCapacity ? needed : kMinTraversalStackCapacity;
}

// Depth of the deepest 8-wide node that holds a leaf cluster: one thread per cluster climbs its owner chain.
// Zeroes `depth_word`, then writes into it the depth of the deepest internal node (root 0; 0 as well when no
// node exists, leaf_owner[0] = kNoNode). Returns the first failure, after its error line.
cudaError_t measure_bvh8_depth(unsigned const* leaf_owner, unsigned const* bvh8_parents, unsigned leaf_count,
                               unsigned* depth_word, cudaStream_t const& stream);

// Enqueues the evaluation on `stream` and returns without waiting: the single-leaf kernel for at most 32
// primitives, otherwise the persistent traversal grid. Nothing runs for zero queries. Returns the first failure
// (after its error line) of the counter reset or a launch, so that the caller can refuse the unwritten result.
template <typename T>
cudaError_t compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, int device,
                                    CUstream_st* const& stream);

#if defined(VORTAN_COUNT_WORK)
// What the value walks spent since the last call (a counting build's figure); clears the totals.
WorkCounts take_value_walk_counts();
#endif
