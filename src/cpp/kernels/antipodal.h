// Winding numbers of a triangle mesh as ray crossings plus boundary strips: one lane per query, its own stack.
#pragma once

#include "frame.h"
#include "kernels/antipodal_walk.h"
#include "platform/cuda_platform.h"

// Enqueues the walk of `query_count` queries (caller coordinates) on `stream`; the launch status.
cudaError_t compute_antipodal(Vec3 const* queries, unsigned query_count, AntipodalView const& view, Frame const& frame,
                              float* output, CUstream_st* stream);
