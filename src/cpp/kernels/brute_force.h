// Exact winding numbers: every query sums the contributions of all primitives.
#pragma once

#include "frame.h"
#include "geometry.h"
#include "platform/cuda_platform.h"

// Enqueues the brute-force kernel on `stream` and returns without waiting; no launch for zero queries.
// `primitives` are stored in `frame`: every query is brought into it as it is read, and epsilon (a length in
// the caller's units) is scaled with it. Returns the launch status (a failure has written its error line).
template <typename T>
cudaError_t compute_brute_force(Vec3 const* queries, float const* primitives, unsigned query_count,
                                unsigned primitive_count, float* output, float epsilon, CUstream_st* stream,
                                Frame const& frame = {});
