// The backend's lifecycle on the CPU device: factories, device scope, ordering of the build,
// mesh expansion and the handling of failed allocations.
#include <cpu_device/test_controls.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_memory.h"
#include "frame.h"
#include "geometry.h"
#include "kernels/index_arithmetic.h"
#include "kernels/mesh.h"
#include "vortan_cuda/vortan_backend.h"

namespace {

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cudaSetDevice(0);
    baseline_ = cpu_device::memory_in_use(0);
  }
  void TearDown() override {
    cudaSetDevice(0);
    EXPECT_EQ(cpu_device::memory_in_use(0), baseline_) << "device memory leaked";
  }

 private:
  std::uint64_t baseline_ = 0;
};

std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(n);
  for (float& v : values) v = uniform(generator);
  return values;
}

// The gather writes the primitives in the engine's frame: the identity for a scene of unit size at the origin,
// an exact shift and power-of-two scale for a large one far away (a single point is moved onto the origin).
TEST_F(BackendTest, OrderedPrimitivesFollowTheSortedIndicesInTheFrame) {
  for (float const spread : {1.0f, 3000.0f}) {
    for (std::size_t n : {1u, 31u, 33u, 300u}) {
      std::vector<float> points = random_floats(3 * n, 7);
      if (spread != 1.0f) {
        for (float& p : points) p = p * spread + 1e6f;
      }
      std::vector<float> const normals = random_floats(3 * n, 8);
      DeviceCopy<float> d_points(points), d_normals(normals);
      auto backend = VortanBackend<PointNormal>::CreateFromPoints(d_points.get(), d_normals.get(), n, 0);
      EXPECT_EQ(backend->point_count(), n);
      Frame const frame = backend->primitive_frame();
      if (spread == 1.0f && n > 1) {
        EXPECT_EQ(frame.scale, 1.0f);
        EXPECT_EQ(frame.origin.x, 0.0f);
      } else if (n > 1) {
        EXPECT_EQ(frame.scale, 0x1p-9f);  // a largest side of about 6000 becomes about 12
        EXPECT_GT(frame.origin.x, 1e6f - spread);
      }
      std::vector<unsigned> const order = to_host(backend->sorted_primitive_indices(), n);
      std::vector<float> const ordered = to_host(backend->ordered_primitives(), 6 * n);
      std::vector<bool> seen(n, false);
      for (std::size_t i = 0; i < n; ++i) {
        unsigned const s = order[i];
        ASSERT_LT(s, n);
        EXPECT_FALSE(seen[s]);
        seen[s] = true;
        Vec3 const p = frame.to_frame({points[3 * s], points[3 * s + 1], points[3 * s + 2]});
        Vec3 const a = frame.area_to_frame({normals[3 * s], normals[3 * s + 1], normals[3 * s + 2]});
        float const expected[6] = {p.x, p.y, p.z, a.x, a.y, a.z};
        for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(ordered[k * n + i], expected[k]) << n << " " << k;
      }
    }
  }
}

TEST_F(BackendTest, NonFiniteCoordinatesAreRefusedWithTheirCountAndFirstIndex) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  float const inf = std::numeric_limits<float>::infinity();
  std::vector<float> points = random_floats(3 * 100, 3);
  points[3 * 41 + 1] = nan;
  points[3 * 77] = -inf;
  points[3 * 77 + 2] = nan;
  std::vector<float> const normals = random_floats(3 * 100, 4);
  DeviceCopy<float> d_points(points), d_normals(normals);
  try {
    VortanBackend<PointNormal>::CreateFromPoints(d_points.get(), d_normals.get(), 100, 0);
    FAIL() << "accepted";
  } catch (std::invalid_argument const& error) {
    EXPECT_STREQ(error.what(), "2 points have a NaN or infinite coordinate, the first at index 41.");
  }
  std::vector<float> triangles = random_floats(9 * 40, 5);
  triangles[9 * 39 + 8] = inf;
  DeviceCopy<float> d_triangles(triangles);
  try {
    VortanBackend<Triangle>::CreateFromTriangles(d_triangles.get(), 40, 0);
    FAIL() << "accepted";
  } catch (std::invalid_argument const& error) {
    EXPECT_STREQ(error.what(), "1 triangle has a NaN or infinite coordinate, the first at index 39.");
  }
}

TEST_F(BackendTest, EqualCodesKeepTheirInputOrder) {
  // Two clusters of coincident triangles: codes repeat, and the sort must be stable.
  std::vector<float> triangles;
  for (int i = 0; i < 40; ++i) {
    float const x = (i % 2 == 0) ? 1.0f : 0.0f;
    for (int v = 0; v < 3; ++v) triangles.insert(triangles.end(), {x + v, 0.0f, 0.0f});
  }
  DeviceCopy<float> d_triangles(triangles);
  auto backend = VortanBackend<Triangle>::CreateFromTriangles(d_triangles.get(), 40, 0);
  std::vector<unsigned> const order = to_host(backend->sorted_primitive_indices(), 40);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(order[i], 2u * i + 1) << i;
    EXPECT_EQ(order[20 + i], 2u * i) << i;
  }
}

TEST_F(BackendTest, FactoriesRestoreTheCallersDevice) {
  std::vector<float> const vertices{0, 0, 0, 1, 0, 0, 0, 1, 0};
  cudaSetDevice(1);
  DeviceCopy<float> d_vertices(vertices);
  DeviceCopy<unsigned> good(std::vector<unsigned>{0, 1, 2}), bad(std::vector<unsigned>{0, 1, 3});
  cudaSetDevice(0);
  auto backend = VortanBackend<Triangle>::CreateFromMesh(d_vertices.get(), 3, good.get(), 1, 1);
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(backend->device_id(), 1);
  EXPECT_THROW(VortanBackend<Triangle>::CreateFromMesh(d_vertices.get(), 3, bad.get(), 1, 1), std::runtime_error);
  cudaGetDevice(&current);
  EXPECT_EQ(current, 0);
}

TEST_F(BackendTest, CountsBeyondThirtyTwoBitsAreRejectedBeforeAnyWork) {
  std::uint64_t const too_many = std::uint64_t{1} << 32;
  cpu_device::reset_memory_peak(0);
  std::uint64_t const peak = cpu_device::memory_peak(0);
  EXPECT_THROW(VortanBackend<Triangle>::CreateFromTriangles(nullptr, too_many, 0), std::length_error);
  EXPECT_THROW(VortanBackend<PointNormal>::CreateFromPoints(nullptr, nullptr, too_many, 0), std::length_error);
  EXPECT_THROW(VortanBackend<Triangle>::CreateFromMesh(nullptr, 3, nullptr, too_many, 0), std::length_error);
  EXPECT_EQ(cpu_device::memory_peak(0), peak);

  // Queries stop short of 2^32: the traversal's batch counter runs past the count by 32 per resident warp.
  std::vector<float> const corners = random_floats(9 * 40, 21);
  DeviceCopy<float> d_triangles(corners);
  auto const backend = VortanBackend<Triangle>::CreateFromTriangles(d_triangles.get(), 40, 0);
  cpu_device::reset_memory_peak(0);
  std::uint64_t const built = cpu_device::memory_peak(0);
  for (std::uint64_t const queries : {kMaxQueryCount + 1, kMaxPrimitiveCount}) {
    try {
      backend->compute(nullptr, queries, -1.0f, -1.0f, 0);
      ADD_FAILURE() << "no exception for " << queries << " queries";
    } catch (std::length_error const& error) {
      EXPECT_EQ(std::string(error.what()),
                "Query count " + std::to_string(queries) + " exceeds the supported maximum of 4261412864.");
    }
    EXPECT_THROW(backend->brute_force(nullptr, queries, -1.0f, 0), std::length_error);
  }
  EXPECT_EQ(cpu_device::memory_peak(0), built);
}

// Launch arithmetic at the counts where its 32-bit forms wrap.
TEST(IndexArithmetic, HoldsUpToTheLargestAcceptedCounts) {
  // The mesh gather's index words of a block starting at triangle 1.5e9 lie past 2^32.
  EXPECT_EQ(mesh_index_word(1'500'000'000u, 5, 2, 256), 4'500'000'517ull);
  // The brute-force tile loop ends for counts within a tile of 2^32 - 1 (t + 256 would wrap to 0 and start over).
  EXPECT_EQ(next_tile(0xFFFFFE00u, 0xFFFFFFFFu, 256), 0xFFFFFF00u);
  EXPECT_EQ(next_tile(0xFFFFFF00u, 0xFFFFFFFFu, 256), 0xFFFFFFFFu);
  EXPECT_EQ(next_tile(0, 100, 256), 100u);
  // The last batch a warp can take at the largest query count, plus its last lane, stays below 2^32.
  std::uint64_t const last_batch = (kMaxQueryCount + 31) / 32 * 32 + 32 * ((std::uint64_t{1} << 19) - 1);
  EXPECT_LT(last_batch + 31, std::uint64_t{1} << 32);
}

TEST_F(BackendTest, FailedBufferAllocationIsLoggedRaisedAndReleased) {
  std::vector<float> const points = random_floats(3 * 100, 3);
  std::vector<unsigned> const indices{0, 1, 2, 2, 1, 3};
  DeviceCopy<float> d_points(points);
  DeviceCopy<unsigned> d_indices(indices);
  using Triangles = VortanBackend<Triangle>;
  using Points = VortanBackend<PointNormal>;
  std::function<void()> const factories[] = {
      [&] { Triangles::CreateFromTriangles(d_points.get(), 30, 0); },
      [&] { Triangles::CreateFromMesh(d_points.get(), 100, d_indices.get(), 2, 0); },
      [&] { Points::CreateFromPoints(d_points.get(), d_points.get(), 100, 0); },
      [&] { Points::CreateForSolver(d_points.get(), 100, 0); },
  };
  for (auto const& factory : factories) {
    std::uint64_t const before = cpu_device::memory_in_use(0);
    testing::internal::CaptureStderr();
    cpu_device::fail_next_allocations(1);
    EXPECT_THROW(factory(), std::bad_alloc);
    std::string const log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("CUDA Runtime Error: src/cpp/vortan_cuda/backend_factories.cu:", 0), 0u) << log;
    EXPECT_NE(log.find(":2 = "), std::string::npos) << log;
    EXPECT_EQ(cpu_device::memory_in_use(0), before);
  }
}

TEST_F(BackendTest, MeshGatherUsesTwoBlocksForThreeHundredTriangles) {
  std::size_t const n = 300;
  std::vector<float> const vertices = random_floats(3 * 50, 11);
  std::vector<unsigned> indices(3 * n);
  std::mt19937 generator(5);
  for (unsigned& index : indices) index = generator() % 50;
  DeviceCopy<float> d_vertices(vertices);
  DeviceCopy<unsigned> d_indices(indices);
  std::vector<float> guard(9 * n + 9, -7.0f);
  DeviceCopy<float> soup(guard);
  gather_triangles(d_vertices.get(), d_indices.get(), n, soup.get(), nullptr);
  std::vector<float> const out = to_host(soup.get(), 9 * n + 9);
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t v = 0; v < 3; ++v) {
      for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(out[9 * t + 3 * v + c], vertices[3 * indices[3 * t + v] + c]);
    }
  }
  for (std::size_t i = 9 * n; i < 9 * n + 9; ++i) EXPECT_EQ(out[i], -7.0f) << "written past the soup";
}

}  // namespace
