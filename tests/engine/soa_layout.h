// Test helper: primitives in the structure-of-arrays layout of the ordered primitives.
#pragma once

#include <vector>

#include "geometry.h"

// Component k of primitive i at k·N + i.
inline std::vector<float> to_soa(std::vector<Triangle> const& triangles) {
  std::size_t const n = triangles.size();
  std::vector<float> soa(9 * n);
  for (std::size_t i = 0; i < n; ++i) {
    Vec3 const v[3] = {triangles[i].v0, triangles[i].v1, triangles[i].v2};
    // Vertex k fills components 3k to 3k + 2: with n = 2, the y of v1 in triangle 1 lands at 4 * 2
    // + 1 = 9.
    for (int k = 0; k < 3; ++k) {
      soa[(3 * k) * n + i] = v[k].x;
      soa[(3 * k + 1) * n + i] = v[k].y;
      soa[(3 * k + 2) * n + i] = v[k].z;
    }
  }
  return soa;
}

inline std::vector<float> to_soa(std::vector<PointNormal> const& points) {
  std::size_t const n = points.size();
  std::vector<float> soa(6 * n);
  for (std::size_t i = 0; i < n; ++i) {
    float const values[6] = {points[i].position.x, points[i].position.y, points[i].position.z,
                             points[i].normal.x,   points[i].normal.y,   points[i].normal.z};
    // Position takes components 0 to 2 and normal 3 to 5: with n = 4, normal.x of point 2 goes to
    // 3 * 4 + 2 = 14.
    for (int k = 0; k < 6; ++k) soa[k * n + i] = values[k];
  }
  return soa;
}
