// Scene bounds and Morton codes. The scene parameters live in one device constant per device;
// every kernel and functor that reads it is compiled in scene.cu.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aabb.h"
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

// Reduces the scene box of `input`, publishes it to the device constant on `stream` and writes the
// Morton code of every primitive into `codes`; returns when the codes are written.
template <typename U>
void compute_morton_codes(vortan::platform::ThrustPolicy const& policy, U const* input, std::uint64_t n,
                          std::uint64_t* codes, cudaStream_t stream);

// Morton codes of query points inside the scene box of the latest build on the device; returns when written.
void compute_query_morton_codes(vortan::platform::ThrustPolicy const& policy, Vec3 const* queries, std::uint64_t n,
                                std::uint64_t* codes);

// The Morton code of a primitive's centroid inside the published scene box.
template <typename U>
struct GeometryToMorton {
  __device__ std::uint64_t operator()(U const& primitive) const;
};
