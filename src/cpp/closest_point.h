// The nearest point of a primitive to a query, and a lower bound of the distance from a query to what a stored
// box holds: the maths of the closest-point searches, shared by the kernels and the host path.
#pragma once

#include "geometry.h"

// A primitive's point nearest to a query and its squared distance from it.
struct ClosestPoint {
  Vec3 point;
  float distance_sq;
};

namespace closest_point_detail {

// n / d for 0 <= n <= d, 0 when d vanishes (a degenerate edge).
__host__ __device__ __forceinline__ float clamped_ratio(float n, float d) {
  return d > 0.0f ? fminf(n / d, 1.0f) : 0.0f;
}

__host__ __device__ __forceinline__ ClosestPoint at(Vec3 const& point, Vec3 const& query) {
  return {point, (query - point).length2()};
}

// The nearest point of the segment [a, b].
__host__ __device__ __forceinline__ ClosestPoint on_segment(Vec3 const& a, Vec3 const& b, Vec3 const& query) {
  Vec3 const ab = b - a;
  float const t = clamped_ratio(fmaxf((query - a).dot(ab), 0.0f), ab.length2());
  return at(a + ab * t, query);
}

__host__ __device__ __forceinline__ ClosestPoint nearer(ClosestPoint const& a, ClosestPoint const& b) {
  return b.distance_sq < a.distance_sq ? b : a;
}

}  // namespace closest_point_detail

// The nearest point of the triangle, found by the Voronoi region of the query: a vertex, an edge or the face. A
// triangle too thin for its face region to be decided (no positive area in float32) answers with its nearest
// edge point.
__host__ __device__ __forceinline__ ClosestPoint closest_point(Triangle const& t, Vec3 const& q) {
  using closest_point_detail::at;
  using closest_point_detail::clamped_ratio;
  Vec3 const ab = t.v1 - t.v0;
  Vec3 const ac = t.v2 - t.v0;
  Vec3 const ap = q - t.v0;
  float const d1 = ab.dot(ap);
  float const d2 = ac.dot(ap);
  if (d1 <= 0.0f && d2 <= 0.0f) return at(t.v0, q);
  Vec3 const bp = q - t.v1;
  float const d3 = ab.dot(bp);
  float const d4 = ac.dot(bp);
  if (d3 >= 0.0f && d4 <= d3) return at(t.v1, q);
  float const vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) return at(t.v0 + ab * clamped_ratio(d1, d1 - d3), q);
  Vec3 const cp = q - t.v2;
  float const d5 = ab.dot(cp);
  float const d6 = ac.dot(cp);
  if (d6 >= 0.0f && d5 <= d6) return at(t.v2, q);
  float const vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) return at(t.v0 + ac * clamped_ratio(d2, d2 - d6), q);
  float const va = d3 * d6 - d5 * d4;
  if (va <= 0.0f && d4 - d3 >= 0.0f && d5 - d6 >= 0.0f) {
    return at(t.v1 + (t.v2 - t.v1) * clamped_ratio(d4 - d3, (d4 - d3) + (d5 - d6)), q);
  }
  float const area = va + vb + vc;
  if (!(area > 0.0f)) {
    using closest_point_detail::nearer;
    using closest_point_detail::on_segment;
    return nearer(nearer(on_segment(t.v0, t.v1, q), on_segment(t.v1, t.v2, q)), on_segment(t.v2, t.v0, q));
  }
  float const inv_area = 1.0f / area;
  return at(t.v0 + ab * (vb * inv_area) + ac * (vc * inv_area), q);
}

__host__ __device__ __forceinline__ ClosestPoint closest_point(PointNormal const& p, Vec3 const& q) {
  return closest_point_detail::at(p.position, q);
}

// A lower bound of the squared distance from q to anything inside a stored box. The half corners were rounded
// to nearest from float32 coordinates, so the box is first widened by half a unit in the last place of each
// corner (taken as 2^-11 of its magnitude plus half the smallest subnormal, rounded outward by a full unit); the
// squared distance is then lowered by more than the roundings of a float32 squared distance can add.
__host__ __device__ __forceinline__ float box_distance_sq_lower_bound(Vec3_f16 const& min, Vec3_f16 const& max,
                                                                      Vec3 const& q) {
  constexpr float kHalfUlp = 0x1p-10f;  // a full unit of half's 11 significant bits, relative
  constexpr float kHalfTiny = 0x1p-24f;
  auto const gap = [](__half lo_h, __half hi_h, float x) {
    float const lo = __half2float(lo_h);
    float const hi = __half2float(hi_h);
    float const lo_widened = lo - (fabsf(lo) * kHalfUlp + kHalfTiny);
    float const hi_widened = hi + (fabsf(hi) * kHalfUlp + kHalfTiny);
    return fmaxf(fmaxf(lo_widened - x, x - hi_widened), 0.0f);
  };
  float const dx = gap(min.x, max.x, q.x);
  float const dy = gap(min.y, max.y, q.y);
  float const dz = gap(min.z, max.z, q.z);
  constexpr float kRoundingShare = 1.0f - 0x1p-20f;
  return (dx * dx + dy * dy + dz * dz) * kRoundingShare;
}
