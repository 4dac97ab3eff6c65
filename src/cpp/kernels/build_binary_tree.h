// Reordering of the caller's primitives into Morton order and structure-of-arrays layout, the binary radix
// tree over the leaf-cluster keys, and the leaf expansions with the bottom-up boxes of the binary tree. Each
// launcher enqueues its work and returns the first failure of its launches (after its error line).
#pragma once

#include <cstdint>

#include "binary_node.h"
#include "frame.h"
#include "geometry.h"
#include "platform/cuda_platform.h"
#include "tailor_coefficients.h"

// The gathers write the primitives in `frame`: positions (x - origin) * scale, scaled normals (areas) times
// scale squared.
cudaError_t gather_triangles_soa(float const* triangles, unsigned const* indices, float* out, unsigned n,
                                 cudaStream_t const& stream, Frame const& frame = {});
cudaError_t gather_point_normals_soa(float const* points, float const* normals, unsigned const* indices, float* out,
                                     unsigned n, cudaStream_t const& stream, Frame const& frame = {});

// Common prefix length of keys i and j, extended by the leaf index when the keys are equal; -1 outside 0 … n-1.
__device__ int delta_with_tiebreaker(int i, int j, std::uint64_t const* keys, int n);
// Internal node `index` (0 … n-2) of the radix tree over n sorted keys: its two children.
__device__ BinaryNode radix_tree_node(unsigned index, std::uint64_t const* keys, unsigned n);

// The radix tree over n sorted leaf keys: L - 1 internal nodes and the parent of every node (root: kNoNode).
cudaError_t build_binary_topology(std::uint64_t const* keys, BinaryNode* nodes, unsigned* parents, unsigned n,
                                  cudaStream_t const& stream);

// One warp per leaf cluster: its box, centre, radius and coefficients; then the boxes of all binary nodes
// bottom-up. `arrival_weights` (L - 1 floats) must be zero.
template <typename T>
cudaError_t populate_binary_tree_aabb_and_leaf_coefficients(float const* primitives,
                                                            TailorCoefficientsF16* leaf_coefficients,
                                                            unsigned leaf_count, BinaryNode const* binary_nodes,
                                                            AABB* node_aabbs, unsigned const* binary_parents,
                                                            float* arrival_weights, unsigned count,
                                                            cudaStream_t const& stream);

// A point cloud's leaf coefficients again after its normals changed: one warp per leaf cluster, about the centre
// its box holds (a point weighs 1, so the centres do not depend on the normals).
cudaError_t refit_point_leaf_coefficients(float const* primitives, TailorCoefficientsF16* leaf_coefficients,
                                          unsigned leaf_count, AABB const* node_aabbs, unsigned count,
                                          cudaStream_t const& stream);
