// The scenes that bench_compute and bench_slice share: the torus meshes and bench_compute's random queries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "vec3.h"

// A closed torus (ring radius 1, tube 0.35) of about `count` triangles, counter-clockwise seen from outside.
inline std::vector<float> torus(std::size_t count) {
  auto const sides = static_cast<unsigned>(std::max(3.0, std::sqrt(count / 6.0)));
  auto const segments = static_cast<unsigned>(std::max<std::size_t>(3, count / (2 * sides)));
  auto const vertex = [&](unsigned i, unsigned j) {
    double const u = 2 * M_PI * (i % segments) / segments, v = 2 * M_PI * (j % sides) / sides;
    double const ring = 1.0 + 0.35 * std::cos(v);
    return Vec3{static_cast<float>(ring * std::cos(u)), static_cast<float>(ring * std::sin(u)),
                static_cast<float>(0.35 * std::sin(v))};
  };
  std::vector<float> soup;
  auto const put = [&](Vec3 a, Vec3 b, Vec3 c) {
    soup.insert(soup.end(), {a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z});
  };
  for (unsigned i = 0; i < segments; ++i) {
    for (unsigned j = 0; j < sides; ++j) {
      put(vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1));
      put(vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1));
    }
  }
  return soup;
}

// Queries in the box around the scene: half near the surface of the unit-sized shape, half anywhere.
inline std::vector<Vec3> queries_around(std::size_t count) {
  std::mt19937 generator(3);
  std::uniform_real_distribution<float> uniform(-1.6f, 1.6f);
  std::vector<Vec3> queries(count);
  for (Vec3& query : queries) query = {uniform(generator), uniform(generator), 0.5f * uniform(generator)};
  return queries;
}
