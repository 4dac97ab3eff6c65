// The walk's work over a dense slice beside its work over random queries, for benchmarks/gpu_model.py --slice.
//
//     build/count/benchmarks/bench_slice WIDTH HEIGHT EVERY QUERIES [triangle counts ..., default 100000 1000000]
//
// For each torus of about the given triangle count (bench_compute's meshes): the WIDTH x HEIGHT pixel centres of
// the torus's box in its middle plane (z = 0), in the walk's Morton order (the engine's codes of the queries,
// ties in pixel order), of which every EVERY-th warp of 32 is walked; and the first QUERIES of bench_compute's
// random queries in the box around the scene. Each sampled warp is one warp of the walk as it would run over the
// whole slice: the sample keeps the walk's order, so its warps are the slice's. Built with VORTAN_COUNT_WORK and
// run with VORTAN_CPU_QUERY_PATH=emulated, each is followed by what the kernels counted (counted_lines.h), at the
// default beta, as `counted slice ...` and `counted random ...`; then antipodal's walks (one lane per query) of
// the same queries, as `counted antipodal_slice ...` and `counted antipodal_random ...` (beta printed as 0).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "bench_scenes.h"
#include "counted_lines.h"
#include "device_array_of.h"
#include "geometry.h"
#include "kernels/antipodal.h"
#include "kernels/traversal.h"
#include "platform/thrust_platform.h"
#include "vortan_cuda/scene.h"
#include "vortan_cuda/vortan_backend.h"
#include "walk_settings.h"

namespace {

constexpr std::size_t kWarp = 32;

// The pixel centres of the soup's box in the plane through its middle, row by row.
std::vector<Vec3> slice_of(std::vector<float> const& soup, unsigned width, unsigned height) {
  Vec3 lower{soup[0], soup[1], soup[2]}, upper = lower;
  for (std::size_t k = 0; k < soup.size(); k += 3) {
    lower = {std::min(lower.x, soup[k]), std::min(lower.y, soup[k + 1]), std::min(lower.z, soup[k + 2])};
    upper = {std::max(upper.x, soup[k]), std::max(upper.y, soup[k + 1]), std::max(upper.z, soup[k + 2])};
  }
  float const z = 0.5f * (lower.z + upper.z);
  std::vector<Vec3> pixels;
  pixels.reserve(std::size_t{width} * height);
  for (unsigned row = 0; row < height; ++row) {
    for (unsigned column = 0; column < width; ++column) {
      pixels.push_back({lower.x + (column + 0.5f) * (upper.x - lower.x) / width,
                        lower.y + (row + 0.5f) * (upper.y - lower.y) / height, z});
    }
  }
  return pixels;
}

// Every `every`-th warp of the queries in the engine's Morton order, in that order.
// The codes are the engine's: its build's scene box of the same triangles, and its frame.
std::vector<Vec3> sampled_warps(std::vector<Vec3> const& queries, Triangle const* triangles, std::size_t count,
                                VortanBackend<Triangle> const& engine, std::size_t every) {
  auto const policy = vortan::platform::thrust_policy_on(cudaStreamLegacy);
  SceneBox const box = reduce_scene_box<Triangle>(policy, triangles, count);
  DeviceArrayOf<Vec3> const d_queries(queries);
  DeviceArrayOf<std::uint64_t> codes(std::vector<std::uint64_t>(queries.size()));
  compute_morton_codes<Vec3>(policy, d_queries.data, queries.size(), morton_box_of(box, engine.primitive_frame()),
                             engine.primitive_frame(), codes.data);
  std::vector<std::uint64_t> host_codes(queries.size());
  cudaMemcpy(host_codes.data(), codes.data, sizeof(std::uint64_t) * queries.size(), cudaMemcpyDeviceToHost);
  std::vector<unsigned> order(queries.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return host_codes[a] < host_codes[b]; });
  std::vector<Vec3> sample;
  for (std::size_t warp = 0; warp * kWarp < order.size(); warp += every) {
    for (std::size_t k = warp * kWarp; k < std::min(order.size(), (warp + 1) * kWarp); ++k) {
      sample.push_back(queries[order[k]]);
    }
  }
  return sample;
}

void count_walks(char const* workload, VortanBackend<Triangle> const& engine, std::vector<Vec3> const& queries) {
  DeviceArrayOf<Vec3> const d_queries(queries);
  float const beta = kDefaultBeta<Triangle>;
  DeviceArray const result =
      engine.compute(reinterpret_cast<float const*>(d_queries.data), queries.size(), beta, -1.0f, 0);
  cudaDeviceSynchronize();
#if defined(VORTAN_COUNT_WORK)
  print_counted(workload, engine.point_count(), beta, take_value_walk_counts());
#else
  std::printf("  %s: %zu queries walked (counts need a VORTAN_COUNT_WORK build)\n", workload, queries.size());
#endif
}

void count_antipodal(char const* workload, VortanBackend<Triangle> const& engine, std::vector<Vec3> const& queries) {
  DeviceArrayOf<Vec3> const d_queries(queries);
  DeviceArray const result = engine.antipodal(reinterpret_cast<float const*>(d_queries.data), queries.size(), 0);
  cudaDeviceSynchronize();
#if defined(VORTAN_COUNT_WORK)
  print_counted(workload, engine.point_count(), 0.0, take_antipodal_walk_counts());
#else
  std::printf("  %s: %zu queries walked (counts need a VORTAN_COUNT_WORK build)\n", workload, queries.size());
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT EVERY QUERIES [triangle counts ...]\n", argv[0]);
    return 2;
  }
  auto const width = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  auto const height = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  std::size_t const every = std::max<std::size_t>(1, std::strtoull(argv[3], nullptr, 10));
  std::vector<std::size_t> sizes;
  std::vector<Vec3> const random = queries_around(std::strtoull(argv[4], nullptr, 10));
  for (int k = 5; k < argc; ++k) sizes.push_back(std::strtoull(argv[k], nullptr, 10));
  if (sizes.empty()) sizes = {100000, 1000000};
  for (std::size_t size : sizes) {
    std::vector<float> const soup = torus(size);
    DeviceArrayOf<float> const d_soup(soup);
    auto const engine = VortanBackend<Triangle>::CreateFromTriangles(d_soup.data, soup.size() / 9, 0);
    std::vector<Vec3> const sample = sampled_warps(
        slice_of(soup, width, height), reinterpret_cast<Triangle const*>(d_soup.data), soup.size() / 9, *engine, every);
    std::size_t const warps = (std::size_t{width} * height + kWarp - 1) / kWarp;
    std::printf("  slice %ux%u of %llu triangles: %zu of %zu warps walked\n", width, height,
                static_cast<unsigned long long>(engine->point_count()), (warps + every - 1) / every, warps);
    std::fflush(stdout);
    count_walks("slice", *engine, sample);
    count_walks("random", *engine, random);
    count_antipodal("antipodal_slice", *engine, sample);
    count_antipodal("antipodal_random", *engine, random);
  }
}
