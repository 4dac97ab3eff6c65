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

// The query's projection onto the triangle's plane, by barycentric coordinates.
struct FaceProjection {
  Vec3 ab;
  Vec3 ac;
  float area;  // the squared area vector's length, times 4
  float v;     // the coordinates of v1 and v2, times `area`
  float w;
  bool inside;  // the projection falls inside a triangle with area

  __host__ __device__ __forceinline__ FaceProjection(Triangle const& t, Vec3 const& q)
      : ab(t.v1 - t.v0), ac(t.v2 - t.v0) {
    Vec3 const ap = q - t.v0;
    float const d00 = ab.dot(ab);
    float const d01 = ab.dot(ac);
    float const d11 = ac.dot(ac);
    float const d1 = ab.dot(ap);
    float const d2 = ac.dot(ap);
    area = d00 * d11 - d01 * d01;
    v = d11 * d1 - d01 * d2;
    w = d00 * d2 - d01 * d1;
    // All four tests taken (&, not &&): a short circuit is a branch, which keeps host compilers from vectorising.
    inside = (area > 0.0f) & (v >= 0.0f) & (w >= 0.0f) & (v + w <= area);
  }
  __host__ __device__ __forceinline__ float inverse_area() const { return 1.0f / (area > 0.0f ? area : 1.0f); }
};

}  // namespace closest_point_detail

// The nearest point of the triangle: the query's projection onto the face where it falls inside (by its
// barycentric coordinates), else the nearest of the three edges' nearest points. Every case is computed and one
// selected, without branches, so that host compilers evaluate a leaf's triangles in vector registers and the lanes
// of a warp do not part; a triangle without area in float32 answers with its nearest edge point.
__host__ __device__ __forceinline__ ClosestPoint closest_point(Triangle const& t, Vec3 const& q) {
  using closest_point_detail::at;
  using closest_point_detail::nearer;
  using closest_point_detail::on_segment;
  closest_point_detail::FaceProjection const projection(t, q);
  float const inv_area = projection.inverse_area();
  ClosestPoint const face =
      at(t.v0 + projection.ab * (projection.v * inv_area) + projection.ac * (projection.w * inv_area), q);
  ClosestPoint const edge =
      nearer(nearer(on_segment(t.v0, t.v1, q), on_segment(t.v1, t.v2, q)), on_segment(t.v2, t.v0, q));
  bool const inside = projection.inside;
  return {Vec3::select(inside, face.point, edge.point), inside ? face.distance_sq : edge.distance_sq};
}

__host__ __device__ __forceinline__ ClosestPoint closest_point(PointNormal const& p, Vec3 const& q) {
  return closest_point_detail::at(p.position, q);
}

// The weights of the corners v0, v1, v2 in closest_point(t, q)'s point, its case chosen as there. The point is the
// nearest of the triangle's, so the distance's derivative with respect to corner c is -weight_c times the unit
// direction from the point to the query (the weights' own change moves the point along the triangle, across
// which the distance has no slope).
__host__ __device__ __forceinline__ Vec3 closest_point_weights(Triangle const& t, Vec3 const& q) {
  using closest_point_detail::clamped_ratio;
  closest_point_detail::FaceProjection const face(t, q);
  if (face.inside) {
    float const inv_area = face.inverse_area();
    return {1.0f - face.v * inv_area - face.w * inv_area, face.v * inv_area, face.w * inv_area};
  }
  // The edges in closest_point's order, the later one taken only when strictly nearer.
  Vec3 const ab = face.ab;
  Vec3 const bc = t.v2 - t.v1;
  Vec3 const ca = t.v0 - t.v2;
  float const s01 = clamped_ratio((q - t.v0).dot(ab), ab.length2());
  float const s12 = clamped_ratio((q - t.v1).dot(bc), bc.length2());
  float const s20 = clamped_ratio((q - t.v2).dot(ca), ca.length2());
  float const e01 = (q - (t.v0 + ab * s01)).length2();
  float const e12 = (q - (t.v1 + bc * s12)).length2();
  float const e20 = (q - (t.v2 + ca * s20)).length2();
  Vec3 weights{1.0f - s01, s01, 0.0f};
  float nearest = e01;
  if (e12 < nearest) {
    weights = {0.0f, 1.0f - s12, s12};
    nearest = e12;
  }
  if (e20 < nearest) weights = {s20, 0.0f, 1.0f - s20};
  return weights;
}

// Lowers a squared distance of float32 roundings below any squared distance to what it bounds.
inline constexpr float kBoundRoundingShare = 1.0f - 0x1p-20f;

// A lower bound of the squared distance from q to what a stored box holds, in parts. The half corners were rounded to
// nearest from float32 coordinates, so the box is first widened by half a unit in the last place of each corner (taken
// as 2^-11 of its magnitude plus half the smallest subnormal, rounded outward by a full unit); the squared distance is
// then lowered by more than the roundings of a float32 squared distance can add.
namespace box_bound_detail {
inline constexpr float kHalfUlp = 0x1p-10f;  // a full unit of half's 11 significant bits, relative
inline constexpr float kHalfTiny = 0x1p-24f;
}  // namespace box_bound_detail

__host__ __device__ __forceinline__ float widened_low(__half low) {
  float const value = __half2float(low);
  return value - (fabsf(value) * box_bound_detail::kHalfUlp + box_bound_detail::kHalfTiny);
}
__host__ __device__ __forceinline__ float widened_high(__half high) {
  float const value = __half2float(high);
  return value + (fabsf(value) * box_bound_detail::kHalfUlp + box_bound_detail::kHalfTiny);
}

// How far x lies outside [low, high], 0 inside.
__host__ __device__ __forceinline__ float gap_outside(float low, float high, float x) {
  using vortan::platform::max_of_numbers;
  return max_of_numbers(max_of_numbers(low - x, x - high), 0.0f);
}

__host__ __device__ __forceinline__ float lowered_distance_sq(float dx, float dy, float dz) {
  return (dx * dx + dy * dy + dz * dz) * kBoundRoundingShare;
}

// A lower bound of the squared distance from q to anything inside a stored box.
__host__ __device__ __forceinline__ float box_distance_sq_lower_bound(Vec3_f16 const& min, Vec3_f16 const& max,
                                                                      Vec3 const& q) {
  float const dx = gap_outside(widened_low(min.x), widened_high(max.x), q.x);
  float const dy = gap_outside(widened_low(min.y), widened_high(max.y), q.y);
  float const dz = gap_outside(widened_low(min.z), widened_high(max.z), q.z);
  return lowered_distance_sq(dx, dy, dz);
}
