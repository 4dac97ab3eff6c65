// The exact part of the transpose walk for point clouds by their normals (the normal solver's transpose): one
// query's weighted gradients with respect to the normals of a run of consecutive points (an opened leaf),
// several points at a time in vector registers.
#pragma once

#include <cstdint>

#include "geometry.h"

namespace vortan::host {

// adjoints[k · stride + i] += weight · ∂(contribution of point i at `query`)/∂(normal k of point i) for i in
// [first, first + count), count ≤ 32; a gradient beyond float32 is left out. The same values as adding each
// point's primitive_gradient in turn. (The position part, with its second division, does not vectorise as
// written and stays with the scalar loop.)
void add_normal_adjoints(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query,
                         float inv_epsilon, float weight, float* adjoints, std::uint64_t stride);

}  // namespace vortan::host
