// The boundary term's cost on one core: the plain strip sum over four loops of 40 edges, and the boundary
// hierarchy over 512 loops of 8, at queries in the padded unit box; with the edges per query that float64 takes
// and the largest difference from the float64 sum of every edge's strip. The edges float32 does not resolve are
// counted over all edges: the plain sum takes each of them in float64, the hierarchy those of its opened leaves.
//   build/cpu/benchmarks/bench_strip_sum   (pin it to a core: taskset -c N)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "host/boundary_edges.h"
#include "host/boundary_hierarchy.h"
#include "kernels/antipodal_walk.h"
#include "platform/host_vector_isa.h"
#include "platform/host_vector_math.h"

namespace {

using antipodal::Double3;

// Rows of BoundaryEdgesView for `loops` planar polygons of `sides` edges.
struct Loops {
  std::vector<float> rows;
  unsigned count = 0;

  Loops(unsigned loops, unsigned sides, float radius, bool scattered) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> centre(0.05f, 0.95f);
    std::vector<float> columns[vortan::host::kBoundaryEdgeRows];
    for (unsigned l = 0; l < loops; ++l) {
      float const cx = scattered ? centre(rng) : 0.5f;
      float const cy = scattered ? centre(rng) : 0.5f;
      float const cz = scattered ? centre(rng) : 0.2f + 0.2f * static_cast<float>(l);
      float const r = scattered ? radius : radius * static_cast<float>(l + 1);
      for (unsigned k = 0; k < sides; ++k) {
        float const t0 = 6.2831853f * static_cast<float>(k) / static_cast<float>(sides);
        float const t1 = 6.2831853f * static_cast<float>(k + 1) / static_cast<float>(sides);
        float const edge[] = {
            cx + r * std::cos(t0), cy + r * std::sin(t0), cz, cx + r * std::cos(t1), cy + r * std::sin(t1), cz, 1.0f};
        for (unsigned row = 0; row < vortan::host::kBoundaryEdgeRows; ++row) columns[row].push_back(edge[row]);
      }
    }
    count = static_cast<unsigned>(columns[0].size());
    for (auto const& column : columns) rows.insert(rows.end(), column.begin(), column.end());
  }
  BoundaryEdgesView view() const { return {rows.data(), count}; }
  Vec3 end(unsigned k, unsigned first_row) const {
    return {rows[first_row * count + k], rows[(first_row + 1) * count + k], rows[(first_row + 2) * count + k]};
  }
};

VORTAN_HOST_WIDEST double plain_sums(Loops const& loops, std::vector<Vec3> const& queries, Double3 const& towards) {
  double total = 0.0;
  bool grazing = false;
  for (Vec3 const& q : queries) {
    total += antipodal::strip_sum(loops.rows.data(), loops.count, 0, loops.count, q, towards, false, grazing);
  }
  return total;
}

VORTAN_HOST_WIDEST double hierarchy_sums(vortan::host::BoundaryHierarchy const& hierarchy,
                                         std::vector<Vec3> const& queries, Double3 const& towards) {
  double total = 0.0;
  bool grazing = false;
  for (Vec3 const& q : queries) total += hierarchy.strips(q, towards, false, grazing);
  return total;
}

template <typename Sums>
double fastest_ns(Sums const& sums) {
  double best = INFINITY;
  for (int round = 0; round < 5; ++round) {
    auto const start = std::chrono::steady_clock::now();
    volatile double const sink = sums();
    (void)sink;
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Edges per query that float32 does not resolve (the float32 pass's test) and the largest difference from the
// float64 sum.
template <typename Sum>
void accuracy(Loops const& loops, std::vector<Vec3> const& queries, Double3 const& towards, Sum const& sum) {
  Vec3 const c{static_cast<float>(towards.x), static_cast<float>(towards.y), static_cast<float>(towards.z)};
  double largest = 0.0;
  unsigned long in_float64 = 0;
  for (Vec3 const& q : queries) {
    bool grazing = false;
    double expected = 0.0;
    for (unsigned k = 0; k < loops.count; ++k) {
      expected += antipodal::strip_term(loops.end(k, 0), loops.end(k, 3), q, towards, grazing);
      Vec3 const a = loops.end(k, 0) - q;
      Vec3 const b = loops.end(k, 3) - q;
      float const la = a.length();
      float const lb = b.length();
      float const det = a.dot(Vec3::cross(b, c));
      float const den = la * lb + a.dot(b) + lb * a.dot(c) + la * b.dot(c);
      in_float64 += std::fabs(det) + std::fabs(den) < antipodal::kResolvedInFloat * (la * lb) ||
                    (den < 0.0f && std::fabs(det) < antipodal::kNearTheRay * (la * lb));
    }
    largest = std::max(largest, std::fabs(sum(q) - expected));
  }
  std::printf("   edges per query float32 does not resolve %.2f of %u, largest difference from float64 %.2e\n",
              static_cast<double>(in_float64) / static_cast<double>(queries.size()), loops.count, largest);
}

}  // namespace

int main() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> coordinate(-0.05f, 1.05f);
  std::vector<Vec3> queries(20000);
  for (Vec3& q : queries) q = {coordinate(rng), coordinate(rng), coordinate(rng)};
  Double3 const towards = antipodal::towards_strips_of(antipodal::ray_direction(0));

  Loops const plain(4, 40, 0.1f, false);
  double const plain_ns = fastest_ns([&] { return plain_sums(plain, queries, towards); });
  std::printf("plain sum, %u edges: %.3f ns per edge per query\n", plain.count,
              plain_ns / (static_cast<double>(queries.size()) * plain.count));
  accuracy(plain, queries, towards, [&](Vec3 const& q) {
    bool grazing = false;
    return antipodal::strip_sum(plain.rows.data(), plain.count, 0, plain.count, q, towards, false, grazing);
  });

  Loops const scattered(512, 8, 0.02f, true);
  vortan::host::BoundaryHierarchy const hierarchy(scattered.view());
  std::vector<Vec3> const few(queries.begin(), queries.begin() + 4000);
  double const hierarchy_ns = fastest_ns([&] { return hierarchy_sums(hierarchy, few, towards); });
  std::printf("hierarchy, %u edges: %.1f ns per query\n", scattered.count,
              hierarchy_ns / static_cast<double>(few.size()));
  accuracy(scattered, few, towards, [&](Vec3 const& q) {
    bool grazing = false;
    return hierarchy.strips(q, towards, false, grazing);
  });
}
