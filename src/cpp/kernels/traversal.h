// Hierarchical evaluation: one warp walks the 8-wide hierarchy for 32 queries at a time.
#pragma once

#include "bvh8.h"
#include "geometry.h"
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
  float* output;  // at the query's index in `queries`
  unsigned int* work_counter;
  float beta;
  float epsilon;
};

// Evaluates every query of `params` on `stream` and returns without waiting; false when a launch failed
// (its error line is written).
template <typename T>
bool compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, int device, cudaStream_t const& stream);
