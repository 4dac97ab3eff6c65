// Hierarchical queries end to end: an engine built from triangles or points answers `compute`, checked against
// its own `brute_force` on closed surfaces, on a few primitives, on a chain of clusters deep enough to need
// more than the smallest traversal stack, and on a sphere whose expansions overflow half precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bvh8.h"
#include "device_memory.h"
#include "geometry.h"
#include "kernels/traversal.h"
#include "test_meshes.h"
#include "vortan_cuda/vortan_backend.h"

namespace {

constexpr float kDefault = -1.0f;  // beta or epsilon: the engine's default

template <typename T>
std::vector<float> run_compute(VortanBackend<T> const& engine, std::vector<Vec3> const& queries, float beta,
                               float epsilon = kDefault) {
  DeviceCopy<Vec3> d_queries(queries);
  DeviceArray const result =
      engine.compute(reinterpret_cast<float const*>(d_queries.get()), queries.size(), beta, epsilon, 0);
  return to_host(result.get(), queries.size());
}

template <typename T>
std::vector<float> run_brute_force(VortanBackend<T> const& engine, std::vector<Vec3> const& queries,
                                   float epsilon = kDefault) {
  DeviceCopy<Vec3> d_queries(queries);
  DeviceArray const result =
      engine.brute_force(reinterpret_cast<float const*>(d_queries.get()), queries.size(), epsilon, 0);
  return to_host(result.get(), queries.size());
}

// A closed triangle mesh: vertices and counter-clockwise (seen from outside) index triples.

// An icosahedron subdivided `levels` times, projected onto the sphere of `radius`: 20 * 4^levels triangles.
Mesh icosphere(int levels, float radius) {
  float const t = (1.0f + std::sqrt(5.0f)) / 2.0f;
  Mesh mesh;
  mesh.vertices = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                   {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
  mesh.indices = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4,  11, 10, 2,  10, 7, 6, 7, 1, 8,
                  3, 9,  4, 3, 4, 2, 3, 2, 6, 3, 6, 8,  3, 8,  9,  4, 9, 5, 2, 4,  11, 6,  2,  10, 8,  6, 7, 9, 8, 1};
  for (int level = 0; level < levels; ++level) {
    std::map<std::pair<unsigned, unsigned>, unsigned> midpoints;
    auto const midpoint = [&mesh, &midpoints](unsigned a, unsigned b) {
      auto const key = std::minmax(a, b);
      auto const found = midpoints.find(key);
      if (found != midpoints.end()) return found->second;
      mesh.vertices.push_back((mesh.vertices[a] + mesh.vertices[b]) * 0.5f);
      return midpoints[key] = static_cast<unsigned>(mesh.vertices.size() - 1);
    };
    std::vector<unsigned> finer;
    for (std::size_t f = 0; f < mesh.indices.size(); f += 3) {
      unsigned const a = mesh.indices[f], b = mesh.indices[f + 1], c = mesh.indices[f + 2];
      unsigned const ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
      finer.insert(finer.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
    }
    mesh.indices = std::move(finer);
  }
  for (Vec3& v : mesh.vertices) v = v * (radius / std::sqrt(v.dot(v)));
  return mesh;
}

// `count` points spread evenly over the sphere of `radius`, with outward normals scaled by their share of
// the area.
void fibonacci_sphere(unsigned count, float radius, std::vector<float>& points, std::vector<float>& normals) {
  float const golden_angle = static_cast<float>(M_PI) * (3.0f - std::sqrt(5.0f));
  float const area = 4.0f * static_cast<float>(M_PI) * radius * radius / count;
  for (unsigned i = 0; i < count; ++i) {
    float const z = 1.0f - 2.0f * (i + 0.5f) / count;
    float const ring = std::sqrt(1.0f - z * z);
    Vec3 const direction{ring * std::cos(golden_angle * i), ring * std::sin(golden_angle * i), z};
    Vec3 const p = direction * radius;
    Vec3 const n = direction * area;
    points.insert(points.end(), {p.x, p.y, p.z});
    normals.insert(normals.end(), {n.x, n.y, n.z});
  }
}

// Queries inside and outside a sphere of `radius` about the origin, none within 10 % of its surface.
std::vector<Vec3> queries_around(float radius, unsigned count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<Vec3> queries;
  while (queries.size() < count) {
    Vec3 const q = Vec3{uniform(generator), uniform(generator), uniform(generator)} * (3.0f * radius);
    float const r = std::sqrt(q.dot(q));
    if (std::abs(r - radius) > 0.1f * radius) queries.push_back(q);
  }
  return queries;
}

std::unique_ptr<VortanBackend<Triangle>> triangle_engine(std::vector<float> const& soup) {
  DeviceCopy<float> d_soup(soup);
  return VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), soup.size() / 9, 0);
}

std::unique_ptr<VortanBackend<PointNormal>> point_engine(std::vector<float> const& points,
                                                         std::vector<float> const& normals) {
  DeviceCopy<float> d_points(points), d_normals(normals);
  return VortanBackend<PointNormal>::CreateFromPoints(d_points.get(), d_normals.get(), points.size() / 3, 0);
}

// Huge beta opens every cluster: the exact sum reached through the tree, which differs from the brute force
// only in the order of the additions. The default beta approximates far clusters.
template <typename T>
void expect_close_to_brute_force(VortanBackend<T> const& engine, std::vector<Vec3> const& queries, char const* label) {
  std::vector<float> const exact = run_brute_force(engine, queries);
  std::vector<float> const opened = run_compute(engine, queries, 1e10f);
  std::vector<float> const approximated = run_compute(engine, queries, kDefault);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_NEAR(opened[i], exact[i], 2e-5f) << label << ", query " << i;
    EXPECT_NEAR(approximated[i], exact[i], 5e-3f) << label << ", query " << i;
  }
}

TEST(TraversalEngine, ClosedSurfacesAgreeWithTheBruteForce) {
  std::vector<Vec3> const queries = queries_around(1.0f, 150, 1);
  auto const triangles = triangle_engine(icosphere(3, 1.0f).soup());
  expect_close_to_brute_force(*triangles, queries, "icosphere");
  std::vector<float> points, normals;
  fibonacci_sphere(3000, 1.0f, points, normals);
  auto const cloud = point_engine(points, normals);
  expect_close_to_brute_force(*cloud, queries, "point sphere");
  // The surfaces are closed and outward: about 1 inside, 0 outside.
  std::vector<float> const winding = run_compute(*triangles, queries, kDefault);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    float const expected = queries[i].dot(queries[i]) < 1.0f ? 1.0f : 0.0f;
    EXPECT_NEAR(winding[i], expected, 1e-3f) << "query " << i;
  }
}

TEST(TraversalEngine, AtMostThirtyTwoPrimitivesAreSummedExactly) {
  // An icosahedron and 32 points: one leaf cluster, so not even a beta of 10^-3 approximates.
  auto const icosahedron = triangle_engine(icosphere(0, 1.0f).soup());
  std::vector<float> points, normals;
  fibonacci_sphere(32, 1.0f, points, normals);
  auto const cloud = point_engine(points, normals);
  std::vector<Vec3> const queries = queries_around(1.0f, 70, 2);
  for (float beta : {1e-3f, kDefault, 1e10f}) {
    std::vector<float> const triangles_computed = run_compute(*icosahedron, queries, beta);
    std::vector<float> const triangles_exact = run_brute_force(*icosahedron, queries);
    std::vector<float> const points_computed = run_compute(*cloud, queries, beta);
    std::vector<float> const points_exact = run_brute_force(*cloud, queries);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_NEAR(triangles_computed[i], triangles_exact[i], 1e-6f) << "beta " << beta << ", query " << i;
      EXPECT_NEAR(points_computed[i], points_exact[i], 1e-6f) << "beta " << beta << ", query " << i;
    }
  }
}

TEST(TraversalEngine, QueryResultDoesNotDependOnTheBatch) {
  // The batch is processed in Morton order, 32 queries per warp; each query alone, and the batch reversed,
  // must give the same bits. 77 queries leave the last warp partly empty.
  auto const engine = triangle_engine(icosphere(2, 1.0f).soup());
  std::vector<Vec3> const queries = queries_around(1.0f, 77, 3);
  std::vector<Vec3> const reversed(queries.rbegin(), queries.rend());
  std::vector<float> const batch = run_compute(*engine, queries, kDefault);
  std::vector<float> const batch_reversed = run_compute(*engine, reversed, kDefault);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::vector<float> const alone = run_compute(*engine, {queries[i]}, kDefault);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(batch[i]), std::bit_cast<std::uint32_t>(alone[0])) << "query " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(batch_reversed[queries.size() - 1 - i]),
              std::bit_cast<std::uint32_t>(alone[0]))
        << "query " << i;
  }
}

TEST(TraversalEngine, NoQueriesGiveAnEmptyResult) {
  auto const engine = triangle_engine(icosphere(2, 1.0f).soup());
  testing::internal::CaptureStderr();
  DeviceArray const result = engine->compute(nullptr, 0, kDefault, kDefault, 0);
  cudaDeviceSynchronize();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TraversalEngine, DeepChainOfClustersIsWalkedCompletely) {
  // The scene is the cube from (-2048, -2048, -2048) to the origin. Two clusters of 32 points sit on each of
  // the 63 Morton keys with a single bit cleared (quantised coordinates 2097151 on two axes and 2097151 - 2^j
  // on the third), two on key 0 at the lower corner and sixteen on the full key at the origin. The binary tree
  // is a chain of 63 levels that continues on the side of the larger keys, with a two-cluster node hanging off
  // each level and the sixteen clusters at its end; the 8-wide hierarchy gathers seven hanging nodes beside
  // the next level, nine levels deep, and splits the sixteen clusters into internal nodes one level further.
  // So the walk opens the levels one after the other while seven siblings per level wait on its stack, and
  // then pushes more. The engine keeps a cube of side 32 in its frame as it is; there the squared sizes of the
  // finest boxes underflow half, the collapse meets ties at the fine end of the chain, and the deepest stack
  // stays below the smallest capacity (the hand-made chain of the kernel tests goes beyond it). Huge beta
  // opens every cluster; the normals grow with the squared distance from the origin, so that every cluster
  // counts at the queries just beside it.
  float const side = 32.0f;
  float const cell = side / 2097151.0f;
  std::vector<Vec3> sites{{-side, -side, -side}, {0, 0, 0}};
  for (int j = 0; j < 21; ++j) {
    float const below = -(std::ldexp(1.0f, j) - 0.5f) * cell;  // the middle of the cell 2097151 - 2^j
    sites.insert(sites.end(), {{below, 0, 0}, {0, below, 0}, {0, 0, below}});
  }
  std::mt19937 generator(9);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> points, normals;
  for (Vec3 const& site : sites) {
    int const count = site.x == 0 && site.y == 0 && site.z == 0 ? 16 * 32 : 64;
    for (int i = 0; i < count; ++i) {
      // Jitter within a tenth of a cell keeps every point on its site's key. On the cube's faces it points
      // away from the inside: at 0 the quantisation clamps to 2097151 and the half-precision box still ends
      // at 0; at -2048 the first point fixes the lower corner.
      float jitter[3] = {uniform(generator), uniform(generator), uniform(generator)};
      float const site_coordinates[3] = {site.x, site.y, site.z};
      for (int k = 0; k < 3; ++k) {
        if (site_coordinates[k] == 0.0f) jitter[k] = std::abs(jitter[k]);
        if (site_coordinates[k] == -side) jitter[k] = i == 0 ? 0.0f : -std::abs(jitter[k]);
      }
      Vec3 const p = site + Vec3{jitter[0], jitter[1], jitter[2]} * (0.1f * cell);
      float const scale = std::max(p.dot(p), cell * cell);
      Vec3 const n = Vec3{uniform(generator), uniform(generator), 1.0f} * scale;
      points.insert(points.end(), {p.x, p.y, p.z});
      normals.insert(normals.end(), {n.x, n.y, n.z});
    }
  }
  auto const engine = point_engine(points, normals);
  // The walk that opens every node pushes the internal slots of each node in slot order and pops the last
  // one first; replayed on the host, it needs a deep stack, but no more than the capacity the build's depth
  // gives.
  auto const hierarchy = engine->hierarchy();
  std::vector<BVH8Node> const nodes = to_host(hierarchy.nodes, hierarchy.node_count);
  std::vector<unsigned> stack{0};
  std::size_t deepest_stack = 1;
  while (!stack.empty()) {
    BVH8Node const node = nodes[stack.back()];
    stack.pop_back();
    unsigned internal = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
      if (node.getChildMeta(slot) == ChildType::Internal) stack.push_back(node.child_base + internal++);
    }
    deepest_stack = std::max(deepest_stack, stack.size());
  }
  EXPECT_GT(deepest_stack, 48u);
  EXPECT_LE(deepest_stack, traversal_stack_capacity(hierarchy.depth));

  std::vector<Vec3> queries;
  for (int i = 0; i < 70; ++i) {
    queries.push_back(Vec3{1.5f, 1.5f, 1.5f} * cell +
                      Vec3{uniform(generator), uniform(generator), uniform(generator)} * (0.5f * cell));
  }
  // No smoothing: every point is many radii from every query.
  float const epsilon = 1e-12f;
  std::vector<float> const exact = run_brute_force(*engine, queries, epsilon);
  std::vector<float> const opened = run_compute(*engine, queries, 1e10f, epsilon);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    double scale = 0;  // sum of the magnitudes of the contributions
    for (std::size_t p = 0; p < points.size(); p += 3) {
      double const d[3] = {double(points[p]) - queries[i].x, double(points[p + 1]) - queries[i].y,
                           double(points[p + 2]) - queries[i].z};
      double const n[3] = {normals[p], normals[p + 1], normals[p + 2]};
      double const r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      scale += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) / (4 * M_PI * r2);
    }
    EXPECT_NEAR(opened[i], exact[i], 1e-5 * scale) << "query " << i;
  }
}

TEST(TraversalEngine, SphereWhoseExpansionsOverflowHalfStaysFinite) {
  // Radius 25: the enclosed volume, about 65450, would be each diagonal entry of the root's first order, so
  // its trace would pass the half range; in the engine's frame the sphere is 4 times smaller and its
  // expansions stay finite, far queries included.
  float const radius = 25.0f;
  auto const engine = triangle_engine(icosphere(3, radius).soup());
  std::vector<Vec3> queries = queries_around(radius, 100, 4);
  for (float distance : {80.0f, 150.0f, 300.0f, 1000.0f})
    queries.push_back({distance, 0.3f * distance, -0.2f * distance});
  std::vector<float> const computed = run_compute(*engine, queries, kDefault);
  std::vector<float> const exact = run_brute_force(*engine, queries);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    ASSERT_TRUE(std::isfinite(computed[i])) << "query " << i;
    EXPECT_NEAR(computed[i], exact[i], 5e-3f) << "query " << i;
  }
}

TEST(TraversalEngine, RealMeshAgreesWithTheBruteForce) {
  Mesh const spot = test_mesh("spot");
  ASSERT_GT(spot.triangle_count(), 1000u);
  auto const engine = triangle_engine(spot.soup());
  Vec3 lo = spot.vertices[0], hi = spot.vertices[0];
  for (Vec3 const& v : spot.vertices) {
    lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
    hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
  }
  std::mt19937 generator(5);
  std::uniform_real_distribution<float> uniform(-0.2f, 1.2f);
  std::vector<Vec3> queries;
  for (int i = 0; i < 120; ++i) {
    queries.push_back({lo.x + uniform(generator) * (hi.x - lo.x), lo.y + uniform(generator) * (hi.y - lo.y),
                       lo.z + uniform(generator) * (hi.z - lo.z)});
  }
  expect_close_to_brute_force(*engine, queries, "spot");
}

}  // namespace
