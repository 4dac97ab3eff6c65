// Scene bounds and Morton codes. The scene parameters live in one device constant per device;
// every kernel and functor that reads it is compiled in scene.cu.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aabb.h"
#include "frame.h"
#include "geometry.h"
#include "platform/thrust_platform.h"

struct SceneParams {
  float inv_extent;  // 1 / (largest side of the scene box), or 0
  AABB bounds;       // only the lower corner is read by device code
};
static_assert(sizeof(SceneParams) == 32 && offsetof(SceneParams, bounds) == 4);

template <typename U>
struct GeometryToAABB {
  __host__ __device__ AABB operator()(U const& primitive) const { return primitive.get_aabb(); }
};

struct MergeAABB {
  __host__ __device__ AABB operator()(AABB const& a, AABB const& b) const { return AABB::merge(a, b, 1, 1); }
};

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

// Publishes the half box of `box` in `frame` to the device constant on `stream` and writes the Morton code of
// every primitive, brought into the frame, into `codes`; returns when the codes are written.
template <typename U>
void compute_morton_codes(vortan::platform::ThrustPolicy const& policy, U const* input, std::uint64_t n,
                          SceneBox const& box, Frame const& frame, std::uint64_t* codes, cudaStream_t stream);

// Morton codes of query points, brought into `frame`, inside the scene box of the latest build on the device
// (any engine's: it orders the queries, it does not change their results); returns when written.
void compute_query_morton_codes(vortan::platform::ThrustPolicy const& policy, Vec3 const* queries, std::uint64_t n,
                                Frame const& frame, std::uint64_t* codes);

// The Morton code of a primitive's centroid, brought into the frame, inside the published scene box.
template <typename U>
struct GeometryToMorton {
  Frame frame;
  __device__ std::uint64_t operator()(U const& primitive) const;
};
