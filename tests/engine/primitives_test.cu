// Records shared by device and host: boxes in half precision, sentinel loads, Morton codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "aabb.h"
#include "device_memory.h"
#include "geometry.h"
#include "kernels/common.h"
#include "vortan_cuda/scene.h"

namespace {

AABB box(Vec3 lo, Vec3 hi) {
  return {Vec3_f16::from_float(lo), Vec3_f16::from_float(hi), {0, 0, 0}, __float2half_rn(0.0f)};
}

TEST(AabbTest, RadiusSqIsComputedInHalf) {
  float const inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(box({0, 0, 0}, {2, 2, 2}).radius_sq(), 3.0f);
  EXPECT_EQ(box({1, 2, 3}, {1, 2, 3}).radius_sq(), 0.0f);
  // 300^2 overflows half: the size measure saturates instead of reading 22500.
  EXPECT_EQ(box({0, 0, 0}, {300, 0, 0}).radius_sq(), inf);
  EXPECT_EQ(box({-70000, 0, 0}, {70000, 0, 0}).radius_sq(), inf);
  EXPECT_TRUE(std::isnan(box({70000, 0, 0}, {80000, 0, 0}).radius_sq()));
}

TEST(AabbTest, PointBoxAndTriangleBox) {
  AABB const point = Vec3{1.5f, -2.0f, 65519.0f}.get_aabb();
  EXPECT_EQ(__half2float(point.min.z), 65504.0f);
  EXPECT_EQ(__half2float(point.max.x), 1.5f);
  EXPECT_EQ(__half2float(point.radius), 0.0f);
  EXPECT_EQ(point.com.z, 65519.0f);

  Triangle const t{{0, 0, 0}, {3, 0, 0}, {0, 3, 0}};
  AABB const b = t.get_aabb();
  EXPECT_EQ(__half2float(b.min.x), 0.0f);
  EXPECT_EQ(__half2float(b.max.y), 3.0f);
  EXPECT_FLOAT_EQ(b.com.x, 1.0f);
  EXPECT_NEAR(__half2float(b.radius), std::sqrt(5.0f), 2e-3);
  EXPECT_EQ(__half2float(AABB::merge_weighted(b, point, 0.0f, 0.0f).min.y), -2.0f);
}

TEST(AabbTest, MergesWeighCentres) {
  AABB a = box({0, 0, 0}, {1, 1, 1});
  AABB b = box({2, -1, 0}, {3, 0, 5});
  a.com = {0, 0, 0};
  b.com = {4, 8, 12};
  AABB const plain = AABB::merge_weighted(a, b, 0.0f, 0.0f);
  EXPECT_EQ(plain.com.x, 2.0f);
  EXPECT_EQ(plain.com.z, 6.0f);
  AABB const weighted = AABB::merge_weighted(a, b, 3.0f, 1.0f);
  EXPECT_FLOAT_EQ(weighted.com.y, 2.0f);
  EXPECT_EQ(__half2float(weighted.min.y), -1.0f);
  EXPECT_EQ(__half2float(weighted.max.z), 5.0f);
  AABB const counted = AABB::merge(a, b, 1, 1);
  EXPECT_EQ(counted.com.y, 4.0f);
}

TEST(PrimitiveTest, LoadsPastTheEndGiveSentinelsWithoutReading) {
  SoAView<Triangle> const triangles{nullptr, 5};
  Triangle const t = Triangle::load(triangles, 5, 5);
  EXPECT_EQ(t.v2.z, 1e38f);
  EXPECT_EQ(t.get_weight(), 0.0f);
  SoAView<PointNormal> const points{nullptr, 5};
  PointNormal const p = PointNormal::load(points, 7, 5);
  EXPECT_EQ(p.position.x, 1e38f);
  EXPECT_EQ(p.normal.length2(), 0.0f);

  std::vector<float> data(18);
  for (int i = 0; i < 18; ++i) data[i] = static_cast<float>(i);
  Triangle const second = Triangle::load({data.data(), 2}, 1, 2);  // component k of primitive 1 at 2k + 1
  EXPECT_EQ(second.v0.x, 1.0f);
  EXPECT_EQ(second.v1.y, 9.0f);
  EXPECT_EQ(second.v2.z, 17.0f);
}

TEST(PrimitiveTest, DegenerateTriangleHasNoArea) {
  Triangle const line{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}};
  EXPECT_EQ(line.get_weight(), 0.0f);
  Vec3 const n = line.get_scaled_normal();
  EXPECT_EQ(n.length2(), 0.0f);
  Triangle const t{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
  EXPECT_EQ(t.get_scaled_normal().z, 2.0f);
  EXPECT_FLOAT_EQ(t.get_weight(), 2.0f);
}

TEST(MortonTest, Interleaving) {
  EXPECT_EQ(morton3D_63bit(1, 2, 3), 0x35u);
  EXPECT_EQ(splitBy3(0xFFFFFFFFu), 0x1249249249249249ull);  // bits above 20 are dropped
  EXPECT_EQ(morton3D_63bit(0x1FFFFF, 0x1FFFFF, 0x1FFFFF), 0x7FFFFFFFFFFFFFFFull);
}

std::vector<std::uint64_t> codes_of(std::vector<Vec3> const& points) {
  DeviceCopy<Vec3> input(points);
  DeviceCopy<std::uint64_t> codes(std::vector<std::uint64_t>(points.size()));
  cudaStream_t stream = nullptr;
  cudaStreamCreate(&stream);
  auto const policy = vortan::platform::thrust_policy_on(stream);
  SceneBox const box = reduce_scene_box(policy, input.get(), points.size());
  Frame const frame = choose_frame(box);
  compute_morton_codes(policy, input.get(), points.size(), morton_box_of(box, frame), frame, codes.get());
  cudaStreamDestroy(stream);
  return to_host(codes.get(), points.size());
}

TEST(MortonTest, CodesInsideTheSceneBox) {
  std::vector<std::uint64_t> const codes = codes_of({{0, 0, 0}, {1, 1, 1}, {0.5f, 0.25f, 1.0f}});
  EXPECT_EQ(codes[0], 0u);
  EXPECT_EQ(codes[1], 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(codes[2], 0x4BFFFFFFFFFFFFFFull);
}

// Each scene's codes come from its own box: building another scene in between (which once republished a box shared
// by the whole device) changes nothing.
TEST(MortonTest, CodesFollowTheirOwnSceneWhateverWasBuiltSince) {
  std::vector<Vec3> const points{{0, 0, 0}, {1, 1, 1}, {0.5f, 0.25f, 1.0f}};
  DeviceCopy<Vec3> input(points);
  DeviceCopy<std::uint64_t> codes(std::vector<std::uint64_t>(points.size()));
  auto const policy = vortan::platform::thrust_policy_on(nullptr);
  SceneBox const box = reduce_scene_box(policy, input.get(), points.size());
  Frame const frame = choose_frame(box);
  MortonBox const own = morton_box_of(box, frame);
  EXPECT_EQ(codes_of({{-3, 5, 2}, {7, 9, 4}}).size(), 2u);  // another scene, another box
  compute_morton_codes(policy, input.get(), points.size(), own, frame, codes.get());
  EXPECT_EQ(to_host(codes.get(), points.size()), codes_of(points));
  EXPECT_EQ(to_host(codes.get(), points.size())[2], 0x4BFFFFFFFFFFFFFFull);
}

TEST(MortonTest, FlatScenesGiveZeroCodes) {
  for (std::uint64_t code : codes_of({{2, 2, 2}, {2, 2, 2}, {2, 2, 2}})) EXPECT_EQ(code, 0u);
  for (std::uint64_t code : codes_of({{3e5f, -7e4f, 1e9f}, {3e5f, -7e4f, 1e9f}})) EXPECT_EQ(code, 0u);
}

// Coordinates beyond half's range are quantised in the scene's frame: a scene far larger than 65504 orders
// along its longest axis, and one far from the origin orders as it would at the origin.
TEST(MortonTest, LargeAndFarScenesAreCodedInTheirFrame) {
  std::vector<std::uint64_t> const large = codes_of({{0, 0, 0}, {1e6f, 0, 0}, {0.5f, 0.5f, 0.5f}});
  EXPECT_EQ(large[0], 0u);
  EXPECT_EQ(large[1], 0x1249249249249249ull);  // x at its largest, y and z at 0
  EXPECT_GT(large[2], 0u);
  EXPECT_LT(large[2], 64u);
  std::vector<std::uint64_t> const far =
      codes_of({{1e6f, 1e6f, 1e6f}, {1e6f + 1, 1e6f + 1, 1e6f + 1}, {1e6f + 0.5f, 1e6f + 0.25f, 1e6f + 1}});
  EXPECT_EQ(far, codes_of({{0, 0, 0}, {1, 1, 1}, {0.5f, 0.25f, 1.0f}}));
}

TEST(FrameTest, ScaleAndOriginFollowTheSceneBox) {
  struct Case {
    Vec3 lo, hi;
    float scale;
    Vec3 origin;
  };
  Case const cases[] = {
      {{-1, -1, -1}, {1, 1, 1}, 1.0f, {0, 0, 0}},                // within the kept range: the identity
      {{0, 12, -3}, {5, 18, 0}, 1.0f, {0, 0, 0}},                // up to 4 sides from the origin: kept
      {{0, 0, 0}, {0x1p-30f, 0x1p-31f, 0}, 0x1p33f, {0, 0, 0}},  // tiny: largest side becomes 8
      {{0, 0, 0}, {1000, 1, 1}, 0x1p-6f, {0, 0, 0}},             // large: 1000 / 64 = 15.6
      {{1e6f, -2, 1}, {1e6f + 2, 1, 2}, 1.0f, {1e6f, 0, 0}},     // far on one axis: only that one moves
      {{-5e3f, -5e3f, -5e3f}, {-4e3f, -4e3f, -4e3f}, 0x1p-6f, {-5e3f, -5e3f, -5e3f}},
      {{7, 7, 7}, {7, 7, 7}, 1.0f, {7, 7, 7}},                // one point: moved, not scaled
      {{0, 0, 0}, {0x1p-149f, 0, 0}, 0x1p127f, {0, 0, 0}},    // a subnormal side: the largest float scale
      {{-3e38f, 0, 0}, {3e38f, 0, 0}, 0x1p-125f, {0, 0, 0}},  // a side of 6e38, beyond float32 itself
  };
  for (Case const& c : cases) {
    Frame const frame = choose_frame({c.lo, c.hi, 0u});
    EXPECT_EQ(frame.scale, c.scale) << c.hi.x;
    EXPECT_EQ(frame.origin.x, c.origin.x) << c.hi.x;
    EXPECT_EQ(frame.origin.y, c.origin.y) << c.hi.x;
    EXPECT_EQ(frame.origin.z, c.origin.z) << c.hi.x;
  }
  Frame const empty = choose_frame({{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}, 0u});
  EXPECT_EQ(empty.scale, 1.0f);
  EXPECT_EQ(empty.origin.x, 0.0f);
}

TEST(SceneTest, InverseExtentUsesTheLongestHalfSide) {
  EXPECT_EQ(scene_inv_extent(box({0, 0, 0}, {4, 2, 1})), 0.25f);
  EXPECT_EQ(scene_inv_extent(box({1, 1, 1}, {1, 1, 1})), 0.0f);
  EXPECT_EQ(scene_inv_extent(scene_box_identity()), 0.0f);
}

}  // namespace
