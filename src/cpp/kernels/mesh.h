// Expansion of an indexed triangle mesh into a triangle soup; the launcher returns its launch status.
#pragma once

#include "platform/cuda_platform.h"

cudaError_t gather_triangles(float const* vertices, unsigned const* indices, unsigned n, float* output,
                             cudaStream_t const& stream);
