// The plane through each point of a cloud and its nearest neighbours, and how far the neighbours spread across it
// and along it: what the cloud's noise follows from.
#pragma once

#include <cstdint>

#include "platform/thrust_platform.h"

struct LocalPlanes {
  // Of each point (caller order): the variance of its neighbours across their plane, and within it.
  float* spread;
  float* extent;
};

// Fills `planes` for the `count` points from `first` on of the cloud `points` (caller order, 3 floats a point);
// `neighbours`: their k nearest points of the cloud (each itself among them), rows of k indices padded with
// 0xFFFFFFFF.
void fit_local_planes(vortan::platform::ThrustPolicy const& policy, float const* points, std::uint64_t first,
                      std::uint64_t count, unsigned const* neighbours, unsigned k, LocalPlanes planes);

// The noise's standard deviation across the surface: the median spread of the local planes, corrected for the
// share that fitting the plane to the same points removes, which grows as the noise nears the spacing (told by
// the spread against the extent). The planes' values are reordered.
float cloud_noise(vortan::platform::ThrustPolicy const& policy, LocalPlanes planes, std::uint64_t count,
                  cudaStream_t stream);
