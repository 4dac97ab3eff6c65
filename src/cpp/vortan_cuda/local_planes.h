// The noise of a point cloud across its surface, from the plane through each point and its nearest neighbours:
// how far the neighbours spread across the plane, against how far along it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/thrust_platform.h"
#include "utils.h"

// Neighbours per plane: the point and its 15 nearest.
inline constexpr unsigned kPlaneNeighbours = 16;

// Writes the kPlaneNeighbours nearest points of the cloud to its points first .. first + n - 1 (each itself among
// them) into n rows of `distance` and `index` (padded with inf and 0xFFFFFFFF), in order on the stream the estimate
// runs on.
using NeighbourSearch = std::function<void(std::uint64_t first, std::uint64_t n, float* distance, unsigned* index)>;

// The noise's standard deviation across the surface of the `count` points (caller order, 3 floats a point): the
// lower quartile of the spread across the local planes, corrected for the share of the noise that a plane through
// the same points follows, which grows as the noise nears the spacing.
float cloud_noise(vortan::platform::ThrustPolicy const& policy, float const* points, std::uint64_t count,
                  NeighbourSearch const& search, cudaStream_t stream);
