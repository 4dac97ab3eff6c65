// Weak normals mended from their neighbours: where the solved field is weak (noise, a part about a spacing thin)
// a normal comes out short and may point off its surface or flip, while its neighbours' planes still tell the
// direction and their own solved normals the side.
#pragma once

#include <cstdint>

#include "platform/thrust_platform.h"
#include "vortan_cuda/local_planes.h"

// Each of the `count` normals (3 floats a point, caller order) shorter than half their median length takes, at its
// length, the direction of Σ_j w_j (n_j · ν_j) ν_j over its neighbours j (ν the points' unit plane normals, 3
// floats a point), w_j = 1 - (d̂_j · ν_i)² for the offset d_j to j: how far it lies in the point's plane, so that
// the wall across a thin part has less say. Every normal is read before any is written.
void mend_weak_normals(vortan::platform::ThrustPolicy const& policy, float const* points, std::uint64_t count,
                       float const* plane_normals, NeighbourSearch const& search, cudaStream_t stream, float* normals);
