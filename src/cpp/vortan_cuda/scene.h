// Scene bounds and Morton codes. The box that quantises the codes travels by value with each engine, so that
// another engine's build (on the same device, or concurrently from another host thread) cannot change the order of
// this engine's build or queries; the functors that read it are compiled in scene.cu.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aabb.h"
#include "frame.h"
#include "geometry.h"
#include "morton_box.h"
#include "platform/thrust_platform.h"

// Identity of the scene-box reduction: empty half box at the origin.
AABB scene_box_identity();

// The scale that maps the scene box onto the unit cube along its longest side (0 for a flat point).
float scene_inv_extent(AABB const& bounds);

// Float32 bounds of `input` in the caller's coordinates; returns when they are on the host.
template <typename U>
SceneBox reduce_scene_box(vortan::platform::ThrustPolicy const& policy, U const* input, std::uint64_t n);

// How many primitives of `input` have a NaN or infinite coordinate, and the index of the first of them (n when
// none has).
struct NonFinitePrimitives {
  std::uint64_t count;
  std::uint64_t first;
};
template <typename U>
NonFinitePrimitives find_non_finite(vortan::platform::ThrustPolicy const& policy, U const* input, std::uint64_t n);

// The quantisation box of the scene box `box` in `frame`: its half box, rounded outwards as the primitives' are.
MortonBox morton_box_of(SceneBox const& box, Frame const& frame);

// Writes the Morton code of every primitive, brought into `frame`, inside `box` into `codes`; returns when the
// codes are written.
template <typename U>
void compute_morton_codes(vortan::platform::ThrustPolicy const& policy, U const* input, std::uint64_t n,
                          MortonBox const& box, Frame const& frame, std::uint64_t* codes);

// The Morton code of a primitive's centroid, brought into the frame, inside the engine's box.
template <typename U>
struct GeometryToMorton {
  Frame frame;
  MortonBox box;
  __device__ std::uint64_t operator()(U const& primitive) const;
};
