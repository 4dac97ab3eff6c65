// Exact gradients: every query against every primitive, the counterpart of the brute-force evaluation.
#pragma once

#include "frame.h"
#include "geometry.h"
#include "part_layout.h"
#include "platform/cuda_platform.h"

// gradients[3j + k] = weights[j] · ∂w(q_j)/∂q_k in the caller's units, summed over all primitives.
template <typename T>
cudaError_t compute_query_gradients_brute_force(Vec3 const* queries, float const* weights, float const* primitives,
                                                unsigned query_count, unsigned primitive_count, float* gradients,
                                                float epsilon, CUstream_st* stream, Frame const& frame);

// adjoints (laid out as the primitives' `part`, frame units) = Σ_j weights[j] · ∂w(q_j)/∂(the part), over all
// queries.
template <typename T>
cudaError_t compute_primitive_gradients_brute_force(Vec3 const* queries, float const* weights, float const* primitives,
                                                    unsigned query_count, unsigned primitive_count, PrimitivePart part,
                                                    float* adjoints, float epsilon, CUstream_st* stream,
                                                    Frame const& frame);
