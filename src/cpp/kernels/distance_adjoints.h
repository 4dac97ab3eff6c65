// The derivative of signed distances with respect to the primitives' positions: each query's gradient with respect
// to itself, handed to the corners of its nearest primitive by their weights in its nearest point.
#pragma once

#include <cstdint>

#include "frame.h"
#include "geometry.h"
#include "platform/cuda_platform.h"

// adjoints[(3c + k) · count + i] += -weight_c(q_j) · grad_queries[3j + k] for each query j whose nearest primitive
// sits at Morton position i = nearest[j] (kNoPrimitive: none), corner c's weight in that primitive's nearest
// point (a point's only corner: 1). `adjoints` holds the primitives' position rows (9 floats of a triangle, 3 of a
// point) structure of arrays in Morton order, in the caller's units; `queries` are the caller's, `frame` the
// primitives'.
template <typename T>
cudaError_t scatter_distance_adjoints(SoAView<T> primitives, unsigned count, Frame const& frame, Vec3 const* queries,
                                      unsigned const* nearest, float const* grad_queries, unsigned num_queries,
                                      float* adjoints, cudaStream_t stream);
