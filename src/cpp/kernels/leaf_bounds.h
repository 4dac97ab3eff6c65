// What each primitive of a leaf cluster contributes to the cluster's box, centre and radius: the terms the build's
// kernel reduces over a warp, and the host's build over the same 32 lanes in the same order.
#pragma once

#include "aabb.h"
#include "geometry.h"
#include "platform/cuda_platform.h"

// Climb weight of a leaf cluster without area: positive, so that a second arrival never reads back 0.
inline constexpr float kWeightlessClusterWeight = 1e-10f;

// What one lane contributes to its cluster's box and centre.
struct LaneBounds {
  Vec3_f16 min;
  Vec3_f16 max;
  Vec3 weighted_centroid;
  float weight;
};

// Which zero fminf and fmaxf return for +0 and -0 is left open, and compilers swap their operands (the kernel's and
// the host's build did, in the race-checked build): adding +0 makes either zero +0, the same corner.
__device__ __forceinline__ float corner_min(float a, float b, float c) { return fminf(a, fminf(b, c)) + 0.0f; }
__device__ __forceinline__ float corner_max(float a, float b, float c) { return fmaxf(a, fmaxf(b, c)) + 0.0f; }

__device__ __forceinline__ LaneBounds lane_bounds(Triangle const& t) {
  Vec3 const lo{corner_min(t.v0.x, t.v1.x, t.v2.x), corner_min(t.v0.y, t.v1.y, t.v2.y),
                corner_min(t.v0.z, t.v1.z, t.v2.z)};
  Vec3 const hi{corner_max(t.v0.x, t.v1.x, t.v2.x), corner_max(t.v0.y, t.v1.y, t.v2.y),
                corner_max(t.v0.z, t.v1.z, t.v2.z)};
  Vec3 const centroid = scale_rn((t.v0 + t.v1) + t.v2, geometry_constants::kOneThird);
  float const weight = __fmul_rn(sqrtf(length2_fused(t.edge_cross())), 0.5f);
  return {Vec3_f16::from_float(lo), Vec3_f16::from_float(hi), scale_rn(centroid, weight), weight};
}

// A point weighs 1.
__device__ __forceinline__ LaneBounds lane_bounds(PointNormal const& p) {
  Vec3_f16 const corner = Vec3_f16::from_float(p.position);
  return {corner, corner, p.position, 1.0f};
}

// Largest squared distance from c to any point of the primitive.
__device__ __forceinline__ float squared_reach(Triangle const& t, Vec3 const& c) {
  return fmaxf(length2_fused(t.v0 - c), fmaxf(length2_fused(t.v1 - c), length2_fused(t.v2 - c)));
}
__device__ __forceinline__ float squared_reach(PointNormal const& p, Vec3 const& c) {
  return length2_fused(p.position - c);
}

// Empty lanes: neutral box corners (the half conversions of ±1e38 are ±infinity) and no weight.
__device__ __forceinline__ LaneBounds empty_lane_bounds() {
  Vec3_f16 const lo = Vec3_f16::from_float(
      {geometry_constants::kSentinel, geometry_constants::kSentinel, geometry_constants::kSentinel});
  Vec3_f16 const hi = Vec3_f16::from_float(
      {-geometry_constants::kSentinel, -geometry_constants::kSentinel, -geometry_constants::kSentinel});
  return {lo, hi, {0.0f, 0.0f, 0.0f}, 0.0f};
}
