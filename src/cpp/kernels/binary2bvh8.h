// Collapse of the binary radix tree into the 8-wide hierarchy, and the exact radii of its nodes.
#pragma once

#include "bvh8.h"
#include "geometry.h"
#include "platform/cuda_platform.h"

// Cooperative conversion, one level per step with grid barriers between levels. Clears the node count first,
// then returns the status of the launch (a refused one has written its error line). Throws
// std::runtime_error("Device does not support Cooperative Launch") when L >= 2 and the device cannot.
cudaError_t convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params params, int device, cudaStream_t const& stream);

// Every node's radius: the largest distance from its centre to any vertex or point below it, rounded to
// half. `max_distances` (num_nodes floats) must be zero. Returns the first failure of its launches.
template <typename T>
cudaError_t compute_max_distances(BVH8Node* nodes, float const* primitives, unsigned const* leaf_owner,
                                  unsigned const* parents, float* max_distances, unsigned num_primitives,
                                  unsigned num_nodes, cudaStream_t const& stream);
