// Reordering of the caller's primitives into Morton order and structure-of-arrays layout.
#pragma once

#include "platform/cuda_platform.h"

__global__ void gather_triangles_aos_to_soa_kernel(float const* triangles, unsigned const* indices, float* out,
                                                   unsigned n);
__global__ void gather_point_normals_soa_kernel(float const* points, float const* normals, unsigned const* indices,
                                                float* out, unsigned n);

void gather_triangles_soa(float const* triangles, unsigned const* indices, float* out, unsigned n,
                          cudaStream_t const& stream);
void gather_point_normals_soa(float const* points, float const* normals, unsigned const* indices, float* out,
                              unsigned n, cudaStream_t const& stream);
