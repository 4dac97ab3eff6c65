// The build's gathers done by host code over the cores: a mesh's triangles from its vertices (kernels/mesh.h),
// and the primitives in Morton order, structure of arrays, in the engine's frame (kernels/build_binary_tree.h).
// Each value is a copy, or a subtraction and a product as the kernels compute it: the same bits.
#pragma once

#include "frame.h"

namespace vortan::host {

void expand_mesh(float const* vertices, unsigned const* indices, unsigned n, float* triangles, int threads);
void gather_triangles_soa(float const* triangles, unsigned const* order, float* out, unsigned n, Frame const& frame,
                          int threads);
void gather_point_normals_soa(float const* points, float const* normals, unsigned const* order, float* out, unsigned n,
                              Frame const& frame, int threads);

}  // namespace vortan::host
