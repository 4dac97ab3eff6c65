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

// n / d clamped to [0, 1], 0 when d vanishes (a degenerate edge). Nothing here is NaN (queries holding one are
// answered before any walk), so the plain selections serve, which host compilers make vector instructions of.
__host__ __device__ __forceinline__ float clamped_ratio(float n, float d) {
  using vortan::platform::max_of_numbers;
  using vortan::platform::min_of_numbers;
  float const ratio = n / (d > 0.0f ? d : 1.0f);
  return d > 0.0f ? min_of_numbers(max_of_numbers(ratio, 0.0f), 1.0f) : 0.0f;
}

__host__ __device__ __forceinline__ ClosestPoint at(Vec3 const& point, Vec3 const& query) {
  return {point, (query - point).length2()};
}

// The nearest point of the segment [a, b].
__host__ __device__ __forceinline__ ClosestPoint on_segment(Vec3 const& a, Vec3 const& b, Vec3 const& query) {
  Vec3 const ab = b - a;
  float const t = clamped_ratio((query - a).dot(ab), ab.length2());
  return at(a + ab * t, query);
}

// The nearer of two, selected component by component.
__host__ __device__ __forceinline__ ClosestPoint nearer(ClosestPoint const& a, ClosestPoint const& b) {
  bool const second = b.distance_sq < a.distance_sq;
  return {Vec3::select(second, b.point, a.point), second ? b.distance_sq : a.distance_sq};
}

}  // namespace closest_point_detail

// The nearest point of the triangle: the query's projection onto the face where it falls inside (by its
// barycentric coordinates), else the nearest of the three edges' nearest points. Every case is computed and one
// selected, without branches, so that host compilers evaluate a leaf's triangles in vector registers and the lanes
// of a warp do not part; a triangle without area in float32 answers with its nearest edge point.
__host__ __device__ __forceinline__ ClosestPoint closest_point(Triangle const& t, Vec3 const& q) {
  using closest_point_detail::at;
  using closest_point_detail::nearer;
  using closest_point_detail::on_segment;
  Vec3 const ab = t.v1 - t.v0;
  Vec3 const ac = t.v2 - t.v0;
  Vec3 const ap = q - t.v0;
  float const d00 = ab.dot(ab);
  float const d01 = ab.dot(ac);
  float const d11 = ac.dot(ac);
  float const d1 = ab.dot(ap);
  float const d2 = ac.dot(ap);
  float const area = d00 * d11 - d01 * d01;  // the squared area vector's length, times 4
  float const v = d11 * d1 - d01 * d2;       // barycentric coordinates times `area`
  float const w = d00 * d2 - d01 * d1;
  bool const inside = area > 0.0f && v >= 0.0f && w >= 0.0f && v + w <= area;
  float const inv_area = 1.0f / (area > 0.0f ? area : 1.0f);
  ClosestPoint const face = at(t.v0 + ab * (v * inv_area) + ac * (w * inv_area), q);
  ClosestPoint const edge =
      nearer(nearer(on_segment(t.v0, t.v1, q), on_segment(t.v1, t.v2, q)), on_segment(t.v2, t.v0, q));
  return {Vec3::select(inside, face.point, edge.point), inside ? face.distance_sq : edge.distance_sq};
}

__host__ __device__ __forceinline__ ClosestPoint closest_point(PointNormal const& p, Vec3 const& q) {
  return closest_point_detail::at(p.position, q);
}

// Lowers a squared distance of float32 roundings below any squared distance to what it bounds.
inline constexpr float kBoundRoundingShare = 1.0f - 0x1p-20f;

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
    using vortan::platform::max_of_numbers;
    return max_of_numbers(max_of_numbers(lo_widened - x, x - hi_widened), 0.0f);
  };
  float const dx = gap(min.x, max.x, q.x);
  float const dy = gap(min.y, max.y, q.y);
  float const dz = gap(min.z, max.z, q.z);
  return (dx * dx + dy * dy + dz * dz) * kBoundRoundingShare;
}
