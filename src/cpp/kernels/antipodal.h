// Winding numbers of a triangle mesh as ray crossings plus boundary strips: one lane per query, its own stack.
#pragma once

#include "frame.h"
#include "kernels/antipodal_walk.h"
#include "kernels/work_counts.h"
#include "platform/cuda_platform.h"

// Enqueues the walk of `query_count` queries (caller coordinates) on `stream`; the launch status.
cudaError_t compute_antipodal(Vec3 const* queries, unsigned query_count, AntipodalView const& view, Frame const& frame,
                              float* output, CUstream_st* stream);

#if defined(VORTAN_COUNT_WORK)
// What the walks spent since the last call (a counting build's figure; per lane, the warp's steps those of its
// busiest lane); clears the totals.
WorkCounts take_antipodal_walk_counts();
#endif
