// Per-primitive values kept in Morton order as structure of arrays, brought back into the caller's order.
#pragma once

#include <cstdint>

#include "platform/cuda_platform.h"

// out[input index of i][r] = soa[(first_row + r) · count + i] · factor for r < rows: one row of `rows` floats
// per primitive, at the primitive's input index (sorted_indices[i] for Morton position i).
cudaError_t scatter_soa_rows(float const* soa, unsigned first_row, unsigned rows, unsigned const* sorted_indices,
                             unsigned count, float factor, float* out, cudaStream_t stream);

// out[vertex] += soa rows 3c … 3c + 2 · factor for each corner c of each triangle, `indices` (3 per triangle, in
// input order) naming the corner's vertex; `out` holds 3 floats per vertex and must be zeroed.
cudaError_t accumulate_vertex_rows(float const* soa, unsigned const* sorted_indices, unsigned const* indices,
                                   unsigned count, float factor, float* out, cudaStream_t stream);
