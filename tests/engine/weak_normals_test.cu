// Weak normals mended from their neighbours' local planes, on a thin plate: two sheets of points a spacing apart
// sideways and 0.4 spacings apart across, the wall across within every point's nearest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "device_memory.h"
#include "platform/thrust_platform.h"
#include "vortan_cuda/local_planes.h"
#include "vortan_cuda/weak_normals.h"

namespace {

constexpr int kSide = 7;
constexpr float kThickness = 0.4f;

struct Plate {
  std::vector<float> points;   // the bottom sheet (outward normal -z), then the top one (+z)
  std::vector<float> normals;  // outward, of length 1
};

Plate thin_plate() {
  Plate plate;
  for (int sheet = 0; sheet < 2; ++sheet) {
    for (int i = 0; i < kSide * kSide; ++i) {
      plate.points.insert(plate.points.end(),
                          {static_cast<float>(i % kSide), static_cast<float>(i / kSide), sheet * kThickness});
      plate.normals.insert(plate.normals.end(), {0.0f, 0.0f, sheet == 0 ? -1.0f : 1.0f});
    }
  }
  return plate;
}

int centre(int sheet) { return sheet * kSide * kSide + (kSide / 2) * kSide + kSide / 2; }

// The nearest neighbours of each point by brute force, written as the walk writes them.
NeighbourSearch brute_force_search(std::vector<float> const& points) {
  return [points](std::uint64_t first, std::uint64_t n, float* distance, unsigned* index) {
    std::size_t const count = points.size() / 3;
    std::vector<float> distances;
    std::vector<unsigned> indices;
    for (std::uint64_t q = first; q < first + n; ++q) {
      std::vector<unsigned> order(count);
      std::iota(order.begin(), order.end(), 0u);
      auto const squared = [&](unsigned j) {
        float sum = 0.0f;
        for (int c = 0; c < 3; ++c)
          sum += (points[3 * j + c] - points[3 * q + c]) * (points[3 * j + c] - points[3 * q + c]);
        return sum;
      };
      std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return squared(a) < squared(b); });
      for (unsigned k = 0; k < kPlaneNeighbours; ++k) {
        indices.push_back(order[k]);
        distances.push_back(std::sqrt(squared(order[k])));
      }
    }
    cudaMemcpy(distance, distances.data(), sizeof(float) * distances.size(), cudaMemcpyHostToDevice);
    cudaMemcpy(index, indices.data(), sizeof(unsigned) * indices.size(), cudaMemcpyHostToDevice);
  };
}

}  // namespace

TEST(WeakNormalsTest, WeakOnesTakeTheirSheetsSideAndStrongOnesStay) {
  Plate plate = thin_plate();
  std::size_t const count = plate.points.size() / 3;
  auto const set_normal = [&](int point, std::vector<float> const& normal) {
    std::copy(normal.begin(), normal.end(), plate.normals.begin() + 3 * point);
  };
  set_normal(centre(0), {0.0f, 0.0f, 0.1f});      // weak and flipped: the other wall's side
  set_normal(centre(1), {0.3f, 0.0f, 0.1f});      // weak and off the surface
  set_normal(centre(0) + 2, {0.0f, 0.0f, 1.0f});  // wrong, but as long as the rest: kept
  std::vector<float> const given = plate.normals;

  DeviceCopy<float> const points(plate.points);
  DeviceCopy<float> const normals(plate.normals);
  DeviceCopy<float> const plane_normals(3 * count);
  DeviceCopy<float> const spread(count);
  DeviceCopy<float> const extent(count);
  auto const policy = vortan::platform::thrust_policy_on(nullptr);
  NeighbourSearch const search = brute_force_search(plate.points);
  fit_local_planes(policy, points.get(), count, search, nullptr, {spread.get(), extent.get(), plane_normals.get()});
  // Near the plate's edges and where ties among the nearest fall to one side, the planes tilt a little.
  std::vector<float> const planes = plane_normals.download();
  for (std::size_t i = 0; i < count; ++i) EXPECT_GT(std::fabs(planes[3 * i + 2]), 0.99f) << "plane of point " << i;
  mend_weak_normals(policy, points.get(), count, plane_normals.get(), search, nullptr, normals.get());

  std::vector<float> const mended = normals.download();
  for (int sheet = 0; sheet < 2; ++sheet) {
    int const weak = centre(sheet);
    float const* const n = mended.data() + 3 * weak;
    float const* const before = given.data() + 3 * weak;
    float const length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    EXPECT_NEAR(length, std::sqrt(before[0] * before[0] + before[1] * before[1] + before[2] * before[2]), 1e-6f);
    // The sheet's own side, though the wall across is as near as the sheet's own neighbours.
    EXPECT_GT((sheet == 0 ? -n[2] : n[2]) / length, 0.95f) << "sheet " << sheet;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i == static_cast<std::size_t>(centre(0)) || i == static_cast<std::size_t>(centre(1))) continue;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(mended[3 * i + c], given[3 * i + c]) << "point " << i;
  }
}
