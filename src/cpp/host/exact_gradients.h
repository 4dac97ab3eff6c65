// Query gradients of a run of consecutive primitives (a leaf cluster) at one query, through the primitives' own
// query_gradient, evaluated several primitives at a time in vector registers where the processor allows.
#pragma once

#include "bvh8.h"
#include "geometry.h"

namespace vortan::host {

// ∇_q of the contribution of each of primitives [first, first + count) into out[0 … count); `query` in the
// primitives' frame.
void exact_query_gradients(SoAView<Triangle> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon,
                           Vec3* out);
void exact_query_gradients(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query,
                           float inv_epsilon, Vec3* out);

// The vertex gradients of each of triangles [first, first + count), count ≤ kLeafSize: component c (3 · vertex +
// axis) of triangle k into out[c][k].
void exact_vertex_gradients(SoAView<Triangle> view, unsigned first, unsigned count, Vec3 const& query,
                            float (&out)[9][kLeafSize]);

}  // namespace vortan::host
