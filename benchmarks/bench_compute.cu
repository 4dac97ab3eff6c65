// Work, error and throughput of hierarchical queries (`compute`) against exact sums (`brute_force`).
//
//     build/cpu/benchmarks/bench_compute [largest triangle count, default 1000000] [queries, default 256]
//
// For closed meshes of 10^3 … 10^6 triangles and for point clouds on a sphere: per query, the mean number of
// clusters approximated and of exact primitive contributions (counted by replaying each query's walk on the
// host over the built hierarchy: a lane visits exactly what a walk for its query alone visits), the error
// against brute_force (largest and mean), at the default beta and at beta = 1, 1.5, 2, 3, 4; and the
// throughput of compute beside brute_force on the same queries. Figures only; on the CPU device every kernel
// runs on the host's cores, so throughput says how the emulation performs, not how a GPU would.
//
// Then closest_points at the same queries (the distance walk), its throughput and mean distance.
//
// Built with VORTAN_COUNT_WORK, each line is followed by what the kernel's walks counted (benchmarks/gpu_model.py
// reads them; format in counted_lines.h). The kernels count: run it with VORTAN_CPU_QUERY_PATH=emulated, or the
// native host walk answers and the counts stay 0.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_scenes.h"
#include "bvh8.h"
#include "counted_lines.h"
#include "device_array_of.h"
#include "expansion/evaluation.h"
#include "geometry.h"
#include "kernels/closest_points.h"
#include "kernels/traversal.h"
#include "vortan_cuda/vortan_backend.h"
#include "walk_settings.h"

namespace {

template <typename T>
std::vector<T> to_host(T const* device, std::size_t count) {
  std::vector<T> host(count);
  cudaDeviceSynchronize();
  if (count > 0) cudaMemcpy(host.data(), device, sizeof(T) * count, cudaMemcpyDeviceToHost);
  return host;
}

// Points on the unit sphere with outward normals, each carrying an equal share of the area.
void sphere_cloud(std::size_t count, std::vector<float>& points, std::vector<float>& normals) {
  std::mt19937 generator(7);
  std::normal_distribution<double> normal;
  double const share = 4 * M_PI / count;
  for (std::size_t i = 0; i < count; ++i) {
    double x = normal(generator), y = normal(generator), z = normal(generator);
    double const r = std::sqrt(x * x + y * y + z * z);
    x /= r, y /= r, z /= r;
    points.insert(points.end(), {float(x), float(y), float(z)});
    normals.insert(normals.end(), {float(x * share), float(y * share), float(z * share)});
  }
}

struct Work {
  double approximated = 0;
  double exact = 0;
};

// The host copy of a hierarchy, enough to replay walks.
struct HostTree {
  std::vector<BVH8Node> nodes;
  std::vector<LeafPointers> pointers;
  std::vector<AABB> leaf_boxes;
  std::uint64_t primitives;

  template <typename T>
  static HostTree of(VortanBackend<T> const& engine) {
    auto const h = engine.hierarchy();
    std::uint64_t const leaves = (engine.point_count() + 31) / 32;
    std::vector<AABB> const boxes = to_host(h.node_aabbs, 2 * leaves - 1);
    return {to_host(h.nodes, h.node_count), to_host(h.leaf_pointers, h.node_count),
            std::vector<AABB>(boxes.begin() + (leaves - 1), boxes.end()), engine.point_count()};
  }

  std::uint64_t leaf_size(unsigned k) const { return std::min<std::uint64_t>(32, primitives - 32ull * k); }

  // The clusters one query approximates and the primitives it sums exactly (non-finite expansions aside).
  Work walk(Vec3 const& q, float beta, float smoothing_reach) const {
    Work work;
    if (nodes.empty()) {
      work.exact = static_cast<double>(primitives);
      return work;
    }
    float const beta_sq = beta * beta;
    std::vector<unsigned> stack{0};
    while (!stack.empty()) {
      unsigned const x = stack.back();
      stack.pop_back();
      if (should_node_be_approximated(q, nodes[x].getAABB(), beta_sq, smoothing_reach)) {
        ++work.approximated;
        continue;
      }
      unsigned internal = 0;
      for (unsigned s = 0; s < 8; ++s) {
        ChildType const type = nodes[x].getChildMeta(s);
        if (type == ChildType::Internal) {
          stack.push_back(nodes[x].child_base + internal++);
        } else if (type == ChildType::Leaf) {
          unsigned const k = pointers[x].leaf_index[s];
          if (should_node_be_approximated(q, leaf_boxes[k], beta_sq, smoothing_reach)) {
            ++work.approximated;
          } else {
            work.exact += static_cast<double>(leaf_size(k));
          }
        }
      }
    }
    return work;
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

#if defined(VORTAN_COUNT_WORK)
void print_counts(char const* kind, std::uint64_t count, double beta) {
  print_counted(kind, count, beta, take_value_walk_counts());
}
// The closest-point walk's counts, as kind "nearest_<kind>" (it takes no beta: printed as 0).
void print_nearest_counts(char const* kind, std::uint64_t count) {
  print_counted(("nearest_" + std::string(kind)).c_str(), count, 0.0, take_nearest_walk_counts());
}
#else
void print_counts(char const*, std::uint64_t, double) {}
void print_nearest_counts(char const*, std::uint64_t) {}
#endif

template <typename T>
void report(char const* kind, VortanBackend<T> const& engine, std::vector<Vec3> const& queries) {
  DeviceArrayOf<Vec3> const d_queries(queries);
  auto const* q = reinterpret_cast<float const*>(d_queries.data);
  std::size_t const n = queries.size();
  auto start = std::chrono::steady_clock::now();
  DeviceArray exact_result = engine.brute_force(q, n, -1.0f, 0);
  std::vector<float> const exact = to_host(exact_result.get(), n);
  double const brute_seconds = seconds_since(start);
  HostTree const tree = HostTree::of(engine);
  double const default_beta = std::is_same_v<T, Triangle> ? 2.3 : 2.0;
  float const smoothing_reach =
      std::is_same_v<T, Triangle> ? 0.0f : 2.0f * kDefaultEpsilon * engine.primitive_frame().scale;
  std::vector<double> betas{1.0, 1.5, 2.0, 3.0, 4.0};
  if (std::find(betas.begin(), betas.end(), default_beta) == betas.end()) betas.insert(betas.begin(), default_beta);
  for (double beta : betas) {
    start = std::chrono::steady_clock::now();
    DeviceArray result = engine.compute(q, n, static_cast<float>(beta), -1.0f, 0);
    std::vector<float> const approximate = to_host(result.get(), n);
    double const compute_seconds = seconds_since(start);
    double largest = 0, mean = 0, approximated = 0, contributions = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double const error = std::abs(static_cast<double>(approximate[i]) - exact[i]);
      largest = std::max(largest, error);
      mean += error / n;
      Work const work = tree.walk(queries[i], static_cast<float>(beta), smoothing_reach);
      approximated += work.approximated / n;
      contributions += work.exact / n;
    }
    std::printf(
        "  %-9s %9llu  beta %4.2f%s  %8.1f approximated %10.1f exact  error max %.2e mean %.2e  "
        "compute %9.3g q/s  brute_force %9.3g q/s\n",
        kind, static_cast<unsigned long long>(engine.point_count()), beta, beta == default_beta ? "*" : " ",
        approximated, contributions, largest, mean, n / compute_seconds, n / brute_seconds);
    print_counts(kind, engine.point_count(), beta);
  }
  start = std::chrono::steady_clock::now();
  auto const nearest = engine.closest_points(q, n, INFINITY, 0);
  std::vector<float> const distance = to_host(nearest.distance.get(), n);
  double const nearest_seconds = seconds_since(start);
  double mean_distance = 0;
  for (float const d : distance) mean_distance += d / n;
  std::printf("  %-9s %9llu  closest_points  mean distance %.3g  %9.3g q/s\n", kind,
              static_cast<unsigned long long>(engine.point_count()), mean_distance, n / nearest_seconds);
  print_nearest_counts(kind, engine.point_count());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::size_t const query_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  std::vector<Vec3> const queries = queries_around(query_count);
  std::printf("per query: clusters approximated, exact primitive contributions (* = default beta); %zu queries\n",
              query_count);
  for (std::size_t count = 1000; count <= largest; count *= 10) {
    std::vector<float> const soup = torus(count);
    DeviceArrayOf<float> const d_soup(soup);
    std::fflush(stdout);
    auto const triangles = VortanBackend<Triangle>::CreateFromTriangles(d_soup.data, soup.size() / 9, 0);
    report("triangles", *triangles, queries);
    std::vector<float> points, normals;
    sphere_cloud(count, points, normals);
    DeviceArrayOf<float> const d_points(points), d_normals(normals);
    auto const cloud = VortanBackend<PointNormal>::CreateFromPoints(d_points.data, d_normals.data, count, 0);
    report("points", *cloud, queries);
  }
}
