// The noise of a point cloud across its surface, from the plane through each point and its nearest neighbours:
// how far the neighbours spread across the plane, against how far along it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/thrust_platform.h"
#include "utils.h"

// Neighbours per plane: the point and its 15 nearest.
inline constexpr unsigned kPlaneNeighbours = 16;
// Pads a row of fewer neighbours.
inline constexpr unsigned kNoNeighbour = 0xFFFFFFFFu;

// Writes the kPlaneNeighbours nearest points of the cloud to its points first .. first + n - 1 (each itself among
// them) into n rows of `distance` and `index` (padded with inf and 0xFFFFFFFF), in order on the stream the estimate
// runs on.
using NeighbourSearch = std::function<void(std::uint64_t first, std::uint64_t n, float* distance, unsigned* index)>;

// Of each point (caller order): the variance of its neighbours across their plane and within it, and (when not
// null) the plane's unit normal, 3 floats a point (zero where the neighbours make no plane).
struct LocalPlanes {
  float* spread;
  float* extent;
  float* normal;
};

// The planes through each of the `count` points (caller order, 3 floats a point) and its neighbours, a batch of
// points at a time.
void fit_local_planes(vortan::platform::ThrustPolicy const& policy, float const* points, std::uint64_t count,
                      NeighbourSearch const& search, cudaStream_t stream, LocalPlanes const& planes);

// For each batch of the `count` points, their neighbours' rows (kPlaneNeighbours a point, as `search` writes them)
// handed to `use(first, n, index)` in stream order: the next batch's search runs after `use`'s work.
void each_neighbour_batch(std::uint64_t count, NeighbourSearch const& search, cudaStream_t stream,
                          std::function<void(std::uint64_t first, std::uint64_t n, unsigned const* index)> const& use);

// The value at `position` of `count` values once sorted (they are), read back to the host.
float sorted_value_at(vortan::platform::ThrustPolicy const& policy, float* values, std::uint64_t count,
                      std::uint64_t position, cudaStream_t stream);

// The noise's standard deviation across the surface of the `count` points, from their planes (whose spread and
// extent it reorders): the lower quartile of the spread across the local planes, corrected for the share of the
// noise that a plane through the same points follows, which grows as the noise nears the spacing.
float cloud_noise(vortan::platform::ThrustPolicy const& policy, LocalPlanes const& planes, std::uint64_t count,
                  cudaStream_t stream);
