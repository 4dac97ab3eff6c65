// The boundary's hierarchy against float64 sums of its edges' strips: every cluster's expansion and spokes where
// the walk would take them, and the whole walk at queries in the box and where the ray passes next to a cluster,
// on closed loops, one long loop cut into pieces, and loops of multiplicity 2 beside a figure of eight and an open
// chain; and the one-atan2 sum of the float64 strips' angles.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "host/boundary_edges.h"
#include "host/boundary_hierarchy.h"

namespace {

using vortan::host::BoundaryCluster;
using vortan::host::BoundaryHierarchy;
using Edge = std::array<float, vortan::host::kBoundaryEdgeRows>;

struct EdgeSet {
  std::vector<Edge> edges;
  std::vector<float> soa;

  BoundaryEdgesView view() {
    soa.assign(edges.size() * vortan::host::kBoundaryEdgeRows, 0.0f);
    for (std::size_t e = 0; e < edges.size(); ++e) {
      for (unsigned row = 0; row < vortan::host::kBoundaryEdgeRows; ++row) {
        soa[row * edges.size() + e] = edges[e][row];
      }
    }
    return {soa.data(), static_cast<unsigned>(edges.size())};
  }
};

using Point = std::array<double, 3>;

// The closed curve centre + radius (cos t e1 + sin t e2) + wobble sin(3 t) e3 through `sides` corners, in a random
// frame; with `open`, its last edge left out.
void add_curve(EdgeSet& set, std::mt19937& rng, Point centre, double radius, unsigned sides, float multiplicity,
               double wobble = 0.0, bool open = false) {
  std::normal_distribution<double> normal;
  Point e1{normal(rng), normal(rng), normal(rng)};
  double const l1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
  for (double& v : e1) v /= l1;
  Point e2{normal(rng), normal(rng), normal(rng)};
  double const along = e2[0] * e1[0] + e2[1] * e1[1] + e2[2] * e1[2];
  for (int k = 0; k < 3; ++k) e2[k] -= along * e1[k];
  double const l2 = std::sqrt(e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]);
  for (double& v : e2) v /= l2;
  Point const e3{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  auto const corner = [&](unsigned k) {
    double const t = 2.0 * M_PI * (k % sides) / sides;
    std::array<float, 3> p;
    for (int axis = 0; axis < 3; ++axis) {
      p[axis] = static_cast<float>(centre[axis] + radius * (std::cos(t) * e1[axis] + std::sin(t) * e2[axis]) +
                                   wobble * std::sin(3.0 * t) * e3[axis]);
    }
    return p;
  };
  for (unsigned k = 0; k < (open ? sides - 1 : sides); ++k) {
    std::array<float, 3> const a = corner(k);
    std::array<float, 3> const b = corner(k + 1);
    set.edges.push_back({a[0], a[1], a[2], b[0], b[1], b[2], multiplicity});
  }
}

Point random_point(std::mt19937& rng, double low, double high) {
  std::uniform_real_distribution<double> uniform(low, high);
  return {uniform(rng), uniform(rng), uniform(rng)};
}

struct Case {
  std::string name;
  EdgeSet set;
};

std::vector<Case> cases() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> radius(0.02, 0.1);
  std::vector<Case> all;
  Case loops{"closed loops", {}};
  for (int k = 0; k < 48; ++k) add_curve(loops.set, rng, random_point(rng, 0.1, 0.9), radius(rng), 8, 1.0f);
  all.push_back(std::move(loops));
  Case long_loop{"one long loop", {}};
  add_curve(long_loop.set, rng, {0.5, 0.5, 0.5}, 0.4, 500, 1.0f, 0.05);
  all.push_back(std::move(long_loop));
  Case mixed{"multiplicities, a figure of eight, an open chain", {}};
  for (int k = 0; k < 24; ++k) add_curve(mixed.set, rng, random_point(rng, 0.1, 0.9), radius(rng), 10, 2.0f);
  // Two loops through one vertex: (0.5, 0.5, 0.5) lies on both.
  for (double side : {-1.0, 1.0}) {
    Point const centre{0.5 + 0.1 * side, 0.5, 0.5};
    unsigned const sides = 16;
    for (unsigned k = 0; k < sides; ++k) {
      double const t0 = M_PI * (1.0 + side) / 2.0 + 2.0 * M_PI * k / sides;
      double const t1 = t0 + 2.0 * M_PI / sides;
      auto const at = [&](double t) {
        return std::array<float, 3>{static_cast<float>(centre[0] + 0.1 * std::cos(t)),
                                    static_cast<float>(centre[1] + 0.1 * std::sin(t)), 0.5f};
      };
      std::array<float, 3> const a = at(t0);
      std::array<float, 3> b = at(t1);
      if (k + 1 == sides) b = at(M_PI * (1.0 + side) / 2.0);  // closes exactly at its first corner
      mixed.set.edges.push_back({a[0], a[1], a[2], b[0], b[1], b[2], 1.0f});
    }
  }
  add_curve(mixed.set, rng, {0.5, 0.4, 0.6}, 0.3, 120, 1.0f, 0.04, true);
  all.push_back(std::move(mixed));
  return all;
}

// Omega(a - q, b - q, u) / 4 pi of every edge in [first, end) of `edges`, times its multiplicity, in float64.
double float64_strips(BoundaryEdgesView const& edges, unsigned first, unsigned end, Point const& q, Point const& u) {
  auto const row = [&](unsigned r, unsigned e) { return static_cast<double>(edges.data[r * edges.count + e]); };
  double sum = 0.0;
  for (unsigned e = first; e < end; ++e) {
    Point const a{row(0, e) - q[0], row(1, e) - q[1], row(2, e) - q[2]};
    Point const b{row(3, e) - q[0], row(4, e) - q[1], row(5, e) - q[2]};
    auto const dot = [](Point const& x, Point const& y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    Point const bu{b[1] * u[2] - b[2] * u[1], b[2] * u[0] - b[0] * u[2], b[0] * u[1] - b[1] * u[0]};
    double const la = std::sqrt(dot(a, a));
    double const lb = std::sqrt(dot(b, b));
    double const den = la * lb + dot(a, b) + lb * dot(a, u) + la * dot(b, u);
    sum += row(6, e) * std::atan2(dot(a, bu), den) / (2.0 * M_PI);
  }
  return sum;
}

Point towards_strips(unsigned direction) {
  antipodal::Double3 const u = antipodal::towards_strips_of(antipodal::ray_direction(direction));
  return {u.x, u.y, u.z};
}

Vec3 to_vec3(Point const& p) { return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])}; }

// Queries whose rays along -u pass the cluster's sphere at `clearance` radii from its centre, from twice beta radii.
std::vector<Point> rays_passing(BoundaryCluster const& cluster, Point const& u, double clearance, std::mt19937& rng) {
  std::normal_distribution<double> normal;
  std::vector<Point> queries;
  for (int k = 0; k < 4; ++k) {
    Point side{normal(rng), normal(rng), normal(rng)};
    double const along = side[0] * u[0] + side[1] * u[1] + side[2] * u[2];
    for (int axis = 0; axis < 3; ++axis) side[axis] -= along * u[axis];
    double const length = std::sqrt(side[0] * side[0] + side[1] * side[1] + side[2] * side[2]);
    double const r = cluster.radius;
    double const behind = 2.0 * BoundaryHierarchy::kBeta * r;
    Point const c{cluster.centre.x, cluster.centre.y, cluster.centre.z};
    queries.push_back({c[0] + behind * u[0] + clearance * r * side[0] / length,
                       c[1] + behind * u[1] + clearance * r * side[1] / length,
                       c[2] + behind * u[2] + clearance * r * side[2] / length});
  }
  return queries;
}

TEST(BoundaryHierarchy, FarClustersAreTheirEdges) {
  // Wherever the walk takes a cluster's expansion (from its family's lane) and spokes, they equal the float64 sum
  // of its edges' strips.
  for (Case& c : cases()) {
    BoundaryHierarchy const hierarchy(c.set.view());
    std::mt19937 rng(5);
    unsigned checked = 0;
    for (unsigned direction : {0u, 3u}) {
      Point const u = towards_strips(direction);
      antipodal::Double3 const towards{u[0], u[1], u[2]};
      Vec3 const along = to_vec3({-u[0], -u[1], -u[2]});
      for (vortan::host::ClusterFamily const& family : hierarchy.families()) {
        for (unsigned lane = 0; lane < family.count; ++lane) {
          BoundaryCluster const& cluster = hierarchy.clusters()[family.first + lane];
          if (!std::isfinite(cluster.radius)) continue;
          for (Point const& q : rays_passing(cluster, u, 1.5, rng)) {
            Vec3 const query = to_vec3(q);
            ASSERT_TRUE(vortan::host::ray_misses_sphere(query, along, cluster.centre, cluster.radius));
            bool grazing = false;
            double const far =
                vortan::host::fan_expansion(family, lane, query) +
                antipodal::strip_sum(hierarchy.spokes().data, hierarchy.spokes().count, cluster.first_spoke,
                                     cluster.spoke_end, query, towards, false, grazing);
            Point const q32{query.x, query.y, query.z};
            double const expected = float64_strips(hierarchy.edges(), cluster.first_edge, cluster.edge_end, q32, u);
            ASSERT_NEAR(far, expected, 2e-6)
                << c.name << ", edges " << cluster.first_edge << " to " << cluster.edge_end;
            EXPECT_FALSE(grazing);
            ++checked;
          }
        }
      }
    }
    EXPECT_GT(checked, 0u) << c.name;
  }
}

TEST(BoundaryHierarchy, WalkMatchesFloat64) {
  // In the box, beyond it, and where the ray passes just outside (taken) or just inside (opened) a cluster's sphere.
  for (Case& c : cases()) {
    BoundaryHierarchy const hierarchy(c.set.view());
    BoundaryEdgesView const all = c.set.view();
    std::mt19937 rng(9);
    for (unsigned direction : {0u, 3u}) {
      Point const u = towards_strips(direction);
      antipodal::Double3 const towards{u[0], u[1], u[2]};
      std::vector<Point> queries;
      for (int k = 0; k < 150; ++k) queries.push_back(random_point(rng, -0.2, 1.2));
      for (int k = 0; k < 20; ++k) queries.push_back(random_point(rng, -6.0, 6.0));
      std::vector<BoundaryCluster> const& clusters = hierarchy.clusters();
      for (std::size_t k = 0; k < clusters.size(); k += clusters.size() / 16 + 1) {
        for (double clearance : {0.98, 1.02}) {
          for (Point const& q : rays_passing(clusters[k], u, clearance, rng)) queries.push_back(q);
        }
      }
      for (Point const& q : queries) {
        Vec3 const query = to_vec3(q);
        Point const q32{query.x, query.y, query.z};
        bool grazing = false;
        double const value = hierarchy.strips(query, towards, false, grazing);
        ASSERT_NEAR(value, float64_strips(all, 0, all.count, q32, u), 1e-5)
            << c.name << " at " << q32[0] << ", " << q32[1] << ", " << q32[2];
      }
    }
  }
}

TEST(BoundaryHierarchy, FewEdgesTakeThePlainSum) {
  std::mt19937 rng(3);
  EdgeSet set;
  for (int k = 0; k < 4; ++k) add_curve(set, rng, random_point(rng, 0.2, 0.8), 0.1, 12, 1.0f);
  ASSERT_LT(set.edges.size(), BoundaryHierarchy::kLeastEdges);
  BoundaryHierarchy const hierarchy(set.view());
  BoundaryEdgesView const all = set.view();
  Point const u = towards_strips(0);
  antipodal::Double3 const towards{u[0], u[1], u[2]};
  for (int k = 0; k < 50; ++k) {
    Vec3 const query = to_vec3(random_point(rng, -3.0, 3.0));
    bool grazing = false;
    double const plain = antipodal::strip_sum(all.data, all.count, 0, all.count, query, towards, false, grazing);
    EXPECT_NEAR(hierarchy.strips(query, towards, false, grazing), plain, 1e-12);
  }
}

TEST(BoundaryHierarchy, AngleSumCountsTurns) {
  // The float64 strips' angles summed through one product: runs that turn many times either way, angles of exactly
  // +-pi (the sign of a zero imaginary part), and magnitudes that would leave float64's range unrenormalised.
  struct Run {
    char const* name;
    std::vector<double> angles;
    double magnitude;
  };
  std::vector<Run> runs;
  runs.push_back({"just below pi", std::vector<double>(50, antipodal::kPi - 1e-3), 1.0});
  runs.push_back({"just above -pi", std::vector<double>(50, -antipodal::kPi + 1e-3), 1.0});
  runs.push_back({"alternating near pi", {3.0, -3.1, 3.1, 3.1, -3.0, 3.14, 3.14, 3.14, -0.5, 2.0}, 1.0});
  runs.push_back({"huge", {1.0, 2.0, 3.0, 2.5, 1.5, -0.5, 3.1, 3.1}, 1e200});
  runs.push_back({"tiny", {-1.0, -2.0, -3.0, -2.5, -1.5, 0.5, -3.1, -3.1}, 1e-200});
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> angle(-antipodal::kPi, antipodal::kPi);
  Run random{"random", {}, 1.0};
  for (int k = 0; k < 200; ++k) random.angles.push_back(angle(rng));
  runs.push_back(random);
  for (Run const& run : runs) {
    antipodal::AngleSum sum;
    double expected = 0.0;
    for (double a : run.angles) {
      antipodal::StripAngle const factor{run.magnitude * std::cos(a), run.magnitude * std::sin(a)};
      sum.add(factor);
      expected += std::atan2(factor.det, factor.den) * (0.5 / antipodal::kPi);
    }
    EXPECT_NEAR(sum.turns_summed(), expected, 1e-12) << run.name;
  }
  // A zero factor (the query at an edge's corner) leaves the others' sum: twice 3 pi / 4.
  antipodal::AngleSum with_zero;
  for (antipodal::StripAngle const factor : {antipodal::StripAngle{-1.0, 1.0}, {0.0, 0.0}, {-1.0, 1.0}}) {
    with_zero.add(factor);
  }
  EXPECT_NEAR(with_zero.turns_summed(), 0.75, 1e-15);
  // Angles of exactly pi and -pi as atan2 reads them from the zero's sign.
  for (double first_zero : {0.0, -0.0}) {
    for (double second_zero : {0.0, -0.0}) {
      antipodal::AngleSum sum;
      sum.add({-2.0, first_zero});
      sum.add({-0.5, second_zero});
      double const expected = (std::atan2(first_zero, -2.0) + std::atan2(second_zero, -0.5)) * (0.5 / antipodal::kPi);
      EXPECT_EQ(sum.turns_summed(), expected) << first_zero << ", " << second_zero;
    }
  }
}

}  // namespace
