// The hierarchy an engine builds: structure, radii and coefficients against independent host sums, the dump
// documents, and builds that fail part-way (a missing temporary, no cooperative launch) leaving nothing behind.
#include <cpu_device/test_controls.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_path_scope.h"
#include "bvh8.h"
#include "device_memory.h"
#include "geometry.h"
#include "tailor_coefficients.h"
#include "test_meshes.h"
#include "vortan_cuda/vortan_backend.h"

namespace {

class HierarchyBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cudaSetDevice(0);
    baseline_ = cpu_device::memory_in_use(0);
  }
  void TearDown() override {
    cpu_device::set_cooperative_launch(0, true);
    cudaSetDevice(0);
    EXPECT_EQ(cpu_device::memory_in_use(0), baseline_) << "device memory leaked";
  }

 private:
  std::uint64_t baseline_ = 0;
};

using D3 = std::array<double, 3>;

// The primitives of an engine in Morton order, read back from the device.
struct Ordered {
  std::uint64_t n;
  std::vector<float> soa;
  float at(unsigned k, std::uint64_t i) const { return soa[k * n + i]; }
};

template <typename T>
Ordered ordered_of(VortanBackend<T> const& backend) {
  constexpr unsigned floats = sizeof(T) / sizeof(float);
  std::uint64_t const n = backend.point_count();
  return {n, to_host(backend.ordered_primitives(), floats * n)};
}

// Host copy of the hierarchy.
struct HostHierarchy {
  unsigned leaves;
  std::vector<AABB> boxes;
  std::vector<BVH8Node> nodes;
  std::vector<LeafPointers> pointers;
  std::vector<TailorCoefficientsF16> node_records;
  std::vector<TailorCoefficientsF16> leaf_records;
  AABB const& leaf_box(unsigned k) const { return boxes[leaves - 1 + k]; }
};

template <typename T>
HostHierarchy host_hierarchy(VortanBackend<T> const& backend) {
  auto const h = backend.hierarchy();
  auto const leaves = static_cast<unsigned>((backend.point_count() + 31) / 32);
  return {leaves,
          to_host(h.node_aabbs, 2 * leaves - 1),
          to_host(h.nodes, h.node_count),
          to_host(h.leaf_pointers, h.node_count),
          to_host(h.node_coefficients, h.node_count),
          to_host(h.leaf_coefficients, leaves)};
}

std::vector<float> random_floats(std::size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(lo, hi);
  std::vector<float> values(n);
  for (float& v : values) v = uniform(generator);
  return values;
}

// The leaf clusters below a node, and a check that every node and leaf is reached exactly once.
struct Walk {
  std::vector<std::vector<unsigned>> leaves_below;  // per node
  std::vector<int> node_seen;
  std::vector<int> leaf_seen;
};

Walk walk(HostHierarchy const& h) {
  Walk w{std::vector<std::vector<unsigned>>(h.nodes.size()), std::vector<int>(h.nodes.size(), 0),
         std::vector<int>(h.leaves, 0)};
  // Breadth-first numbering: children come after their parents, so a backward sweep completes subtrees.
  if (!h.nodes.empty()) w.node_seen[0] = 1;
  for (std::size_t x = 0; x < h.nodes.size(); ++x) {
    unsigned internal = 0;
    for (unsigned s = 0; s < 8; ++s) {
      ChildType const type = h.nodes[x].getChildMeta(s);
      if (type == ChildType::Internal) {
        unsigned const y = h.nodes[x].child_base + internal++;
        EXPECT_GT(y, x);
        EXPECT_LT(y, h.nodes.size());
        if (y < h.nodes.size()) ++w.node_seen[y];
      } else if (type == ChildType::Leaf) {
        unsigned const k = h.pointers[x].leaf_index[s];
        EXPECT_LT(k, h.leaves);
        if (k < h.leaves) ++w.leaf_seen[k];
      } else {
        EXPECT_EQ(h.pointers[x].leaf_index[s], kNoNode);
      }
    }
  }
  for (std::size_t x = h.nodes.size(); x-- > 0;) {
    unsigned internal = 0;
    for (unsigned s = 0; s < 8; ++s) {
      ChildType const type = h.nodes[x].getChildMeta(s);
      if (type == ChildType::Internal) {
        unsigned const y = h.nodes[x].child_base + internal++;
        if (y < h.nodes.size()) {
          auto const& below = w.leaves_below[y];
          w.leaves_below[x].insert(w.leaves_below[x].end(), below.begin(), below.end());
        }
      } else if (type == ChildType::Leaf) {
        w.leaves_below[x].push_back(h.pointers[x].leaf_index[s]);
      }
    }
  }
  return w;
}

// The points a cluster's radius must cover: every vertex (triangles) or position (points).
template <typename T>
std::vector<D3> covered_points(Ordered const& o, std::uint64_t i) {
  if constexpr (std::is_same_v<T, Triangle>) {
    return {D3{o.at(0, i), o.at(1, i), o.at(2, i)}, D3{o.at(3, i), o.at(4, i), o.at(5, i)},
            D3{o.at(6, i), o.at(7, i), o.at(8, i)}};
  } else {
    return {D3{o.at(0, i), o.at(1, i), o.at(2, i)}};
  }
}

double distance(D3 const& p, Vec3 const& c) {
  return std::sqrt((p[0] - c.x) * (p[0] - c.x) + (p[1] - c.y) * (p[1] - c.y) + (p[2] - c.z) * (p[2] - c.z));
}

// The structural invariants and the radii of a built hierarchy.
template <typename T>
void expect_sound_hierarchy(VortanBackend<T> const& backend) {
  HostHierarchy const h = host_hierarchy(backend);
  Ordered const o = ordered_of(backend);
  ASSERT_LE(h.nodes.size(), std::max(1u, h.leaves) - 1);
  if (h.leaves == 1) {
    EXPECT_TRUE(h.nodes.empty());
    return;
  }
  ASSERT_FALSE(h.nodes.empty());
  Walk const w = walk(h);
  unsigned slots = 0;
  for (auto const& node : h.nodes) {
    unsigned count = 0;
    while (count < 8 && node.getChildMeta(count) != ChildType::Empty) ++count;
    for (unsigned s = count; s < 8; ++s) EXPECT_EQ(node.getChildMeta(s), ChildType::Empty) << "occupied slots first";
    EXPECT_GE(count, 1u);
    slots += count;
  }
  EXPECT_EQ(slots, h.nodes.size() - 1 + h.leaves) << "every node but the root and every leaf fills one slot";
  for (std::size_t x = 0; x < h.nodes.size(); ++x) EXPECT_EQ(w.node_seen[x], 1) << "node " << x;
  for (unsigned k = 0; k < h.leaves; ++k) EXPECT_EQ(w.leaf_seen[k], 1) << "leaf " << k;

  // Every primitive lies within its leaf's and every ancestor's radius, up to half rounding of the radius.
  auto const within = [&](Vec3 const& com, __half radius, std::vector<unsigned> const& leaves, char const* what) {
    double const r = __half2float(radius);
    double worst = 0.0;
    for (unsigned k : leaves) {
      for (std::uint64_t i = 32ull * k; i < std::min<std::uint64_t>(o.n, 32ull * k + 32); ++i) {
        for (D3 const& p : covered_points<T>(o, i)) worst = std::max(worst, distance(p, com));
      }
    }
    EXPECT_LE(worst, r * (1.0 + 1.0 / 1024) + 1e-6) << what;
    EXPECT_GE(worst, r * (1.0 - 1.0 / 1024) - 1e-6) << what << ": the radius is the largest distance";
  };
  for (unsigned k = 0; k < h.leaves; ++k) within(h.leaf_box(k).com, h.leaf_box(k).radius, {k}, "leaf");
  for (std::size_t x = 0; x < h.nodes.size(); ++x) within(h.nodes[x].com, h.nodes[x].radius, w.leaves_below[x], "node");
}

TEST_F(HierarchyBuildTest, RandomScenesGiveSoundHierarchies) {
  for (std::uint64_t n : {1u, 32u, 33u, 257u, 1000u, 5000u}) {
    SCOPED_TRACE(n);
    std::vector<float> const positions = random_floats(9 * n, 11 + n, -3.0f, 3.0f);
    std::vector<float> const normals = random_floats(3 * n, 12 + n);
    DeviceCopy<float> d_positions(positions), d_normals(normals);
    auto triangles = VortanBackend<Triangle>::CreateFromTriangles(d_positions.get(), n, 0);
    expect_sound_hierarchy(*triangles);
    auto points = VortanBackend<PointNormal>::CreateFromPoints(d_positions.get(), d_normals.get(), n, 0);
    expect_sound_hierarchy(*points);
  }
}

// A clustered scene: dense blobs far apart make uneven, deeper trees than uniform noise.
TEST_F(HierarchyBuildTest, ClusteredPointsGiveSoundHierarchies) {
  std::mt19937 generator(3);
  std::normal_distribution<float> spread(0.0f, 1e-3f);
  std::vector<float> positions;
  for (int blob = 0; blob < 40; ++blob) {
    float const cx = static_cast<float>(blob % 7) * 10.0f, cy = static_cast<float>(blob / 7) * 3.0f;
    for (int i = 0; i < 37 * (blob % 5 + 1); ++i) {
      positions.insert(positions.end(), {cx + spread(generator), cy + spread(generator), spread(generator)});
    }
  }
  std::uint64_t const n = positions.size() / 3;
  std::vector<float> const normals = random_floats(3 * n, 5);
  DeviceCopy<float> d_positions(positions), d_normals(normals);
  auto points = VortanBackend<PointNormal>::CreateFromPoints(d_positions.get(), d_normals.get(), n, 0);
  expect_sound_hierarchy(*points);
}

// Direct float64 sums of the expansion definitions over all primitives about a centre.
struct Moments {
  D3 a{};
  std::array<double, 9> m{};
  std::array<double, 18> t{};
  // Largest sum of absolute summands per order: what rounding of the parts scales with, also where a closed
  // surface makes the sums themselves cancel.
  double a_scale = 0, m_scale = 0, t_scale = 0;
  D3 a_abs{};
  std::array<double, 9> m_abs{};
  std::array<double, 18> t_abs{};
  void add(double& sum, double& absolute, double term) {
    sum += term;
    absolute += std::abs(term);
  }
  void finish() {
    for (double v : a_abs) a_scale = std::max(a_scale, v);
    for (double v : m_abs) m_scale = std::max(m_scale, v);
    for (double v : t_abs) t_scale = std::max(t_scale, v);
  }
};

constexpr unsigned kPairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};

template <typename T>
Moments direct_moments(Ordered const& o, Vec3 const& centre) {
  Moments s;
  D3 const c{centre.x, centre.y, centre.z};
  for (std::uint64_t i = 0; i < o.n; ++i) {
    if constexpr (std::is_same_v<T, Triangle>) {
      D3 v[3];
      for (unsigned j = 0; j < 3; ++j)
        v[j] = {o.at(3 * j, i) - c[0], o.at(3 * j + 1, i) - c[1], o.at(3 * j + 2, i) - c[2]};
      D3 const e1{v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]};
      D3 const e2{v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]};
      D3 const n{0.5 * (e1[1] * e2[2] - e1[2] * e2[1]), 0.5 * (e1[2] * e2[0] - e1[0] * e2[2]),
                 0.5 * (e1[0] * e2[1] - e1[1] * e2[0])};
      D3 g;
      for (unsigned a = 0; a < 3; ++a) g[a] = (v[0][a] + v[1][a] + v[2][a]) / 3.0;
      // Mean of x_a x_b over the triangle by the edge-midpoint rule (exact for quadratics).
      auto mean2 = [&](unsigned a, unsigned b) {
        double sum = 0.0;
        for (unsigned j = 0; j < 3; ++j) {
          unsigned const k = (j + 1) % 3;
          sum += 0.25 * (v[j][a] + v[k][a]) * (v[j][b] + v[k][b]);
        }
        return sum / 3.0;
      };
      for (unsigned a = 0; a < 3; ++a) {
        s.add(s.a[a], s.a_abs[a], n[a]);
        for (unsigned j = 0; j < 3; ++j) s.add(s.m[3 * a + j], s.m_abs[3 * a + j], g[a] * n[j]);
      }
      for (unsigned k = 0; k < 6; ++k) {
        for (unsigned j = 0; j < 3; ++j) {
          s.add(s.t[3 * k + j], s.t_abs[3 * k + j], 0.5 * mean2(kPairs[k][0], kPairs[k][1]) * n[j]);
        }
      }
    } else {
      D3 const d{o.at(0, i) - c[0], o.at(1, i) - c[1], o.at(2, i) - c[2]};
      D3 const n{o.at(3, i), o.at(4, i), o.at(5, i)};
      for (unsigned a = 0; a < 3; ++a) {
        s.add(s.a[a], s.a_abs[a], n[a]);
        for (unsigned j = 0; j < 3; ++j) s.add(s.m[3 * a + j], s.m_abs[3 * a + j], d[a] * n[j]);
      }
      for (unsigned k = 0; k < 6; ++k) {
        for (unsigned j = 0; j < 3; ++j) {
          s.add(s.t[3 * k + j], s.t_abs[3 * k + j], 0.5 * d[kPairs[k][0]] * d[kPairs[k][1]] * n[j]);
        }
      }
    }
  }
  s.finish();
  return s;
}

// Stored values against exact sums: within the storage precision of each order times the size of its summands
// (the leaf records enter rounded, and a closed surface cancels them to about zero).
template <std::size_t N>
void expect_close(float const* stored, double const* exact, double relative, double scale, char const* what) {
  for (std::size_t i = 0; i < N; ++i) {
    EXPECT_NEAR(stored[i], exact[i], relative * scale + 1e-6) << what << " element " << i;
  }
}

template <typename T>
void expect_root_moments(VortanBackend<T> const& backend) {
  HostHierarchy const h = host_hierarchy(backend);
  ASSERT_FALSE(h.nodes.empty());
  Moments const exact = direct_moments<T>(ordered_of(backend), h.nodes[0].com);
  TailorCoefficients const root = TailorCoefficients::from_f16(h.node_records[0]);
  expect_close<3>(&root.zero_order.x, exact.a.data(), 1e-3, exact.a_scale, "zero order");
  expect_close<9>(root.first_order.m, exact.m.data(), 1e-3, exact.m_scale, "first order");
  expect_close<18>(root.second_order.t, exact.t.data(), 8e-3, exact.t_scale, "second order");
}

TEST_F(HierarchyBuildTest, RootCoefficientsEqualDirectSumsAboutTheRootCentre) {
  std::uint64_t const n = 3000;
  // Surfaces of one orientation: the moments do not cancel out.
  std::vector<float> triangles = random_floats(9 * n, 21, 0.0f, 2.0f);
  for (std::uint64_t i = 0; i < n; ++i)
    triangles[9 * i + 2] = triangles[9 * i + 5] = triangles[9 * i + 8] = triangles[9 * i];
  std::vector<float> const positions = random_floats(3 * n, 22, -1.0f, 3.0f);
  std::vector<float> normals = random_floats(3 * n, 23, 0.0f, 1.0f);
  DeviceCopy<float> d_triangles(triangles), d_positions(positions), d_normals(normals);
  expect_root_moments(*VortanBackend<Triangle>::CreateFromTriangles(d_triangles.get(), n, 0));
  expect_root_moments(*VortanBackend<PointNormal>::CreateFromPoints(d_positions.get(), d_normals.get(), n, 0));
}

TEST_F(HierarchyBuildTest, RealMeshesGiveSoundHierarchies) {
  for (char const* name : {"spot", "fandisk", "teapot"}) {
    SCOPED_TRACE(name);
    std::vector<float> const soup = test_mesh(name).soup();
    ASSERT_FALSE(soup.empty());
    DeviceCopy<float> d_soup(soup);
    auto backend = VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), soup.size() / 9, 0);
    expect_sound_hierarchy(*backend);
    expect_root_moments(*backend);
  }
}

// ---- builds that fail part-way ------------------------------------------------------------------------

TEST_F(HierarchyBuildTest, AFailedTemporaryRaisesAndReleasesEverything) {
  std::uint64_t const n = 200;
  std::vector<float> const data = random_floats(9 * n, 9);
  DeviceCopy<float> d_data(data);
  // The engine's 8 buffers come first; every later allocation is one of the build's temporaries.
  for (int skipped = 8; skipped < 8 + 20; ++skipped) {
    SCOPED_TRACE(skipped);
    std::uint64_t const before = cpu_device::memory_in_use(0);
    // Let `skipped` allocations pass, then fail the next one.
    cpu_device::fail_allocations_after(skipped, 1);
    testing::internal::CaptureStderr();
    bool threw = false;
    try {
      VortanBackend<Triangle>::CreateFromTriangles(d_data.get(), n, 0);
    } catch (std::bad_alloc const&) {
      threw = true;
    }
    std::string const log = testing::internal::GetCapturedStderr();
    cpu_device::fail_allocations_after(0, 0);
    EXPECT_EQ(cpu_device::memory_in_use(0), before);
    if (!threw) {
      EXPECT_TRUE(log.empty()) << log;
      break;  // past the last temporary: the build succeeded
    }
    // One error line for the failed allocation, and no kernel wrote through the missing buffer.
    EXPECT_EQ(log.rfind("CUDA Runtime Error: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

// The kernels' conversion needs a cooperative launch; the host build needs none.
TEST_F(HierarchyBuildTest, NoCooperativeLaunchRefusesTwoClustersButBuildsOne) {
  std::vector<float> const data = random_floats(9 * 33, 4);
  DeviceCopy<float> d_data(data);
  cpu_device::set_cooperative_launch(0, false);
  {
    BuildPathScope const native(cpu_device::BuildPath::Native);
    EXPECT_NO_THROW(VortanBackend<Triangle>::CreateFromTriangles(d_data.get(), 33, 0));
  }
  BuildPathScope const emulated(cpu_device::BuildPath::Emulated);
  EXPECT_NO_THROW(VortanBackend<Triangle>::CreateFromTriangles(d_data.get(), 32, 0));
  std::uint64_t const before = cpu_device::memory_in_use(0);
  try {
    VortanBackend<Triangle>::CreateFromTriangles(d_data.get(), 33, 0);
    ADD_FAILURE() << "no exception";
  } catch (std::runtime_error const& error) {
    EXPECT_STREQ(error.what(), "Device does not support Cooperative Launch");
  }
  EXPECT_EQ(cpu_device::memory_in_use(0), before);
}

// ---- the dump ------------------------------------------------------------------------------------------

std::string f(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string triple(D3 const& v, int digits) {
  return "(" + f(v[0], digits) + ", " + f(v[1], digits) + ", " + f(v[2], digits) + ")";
}

std::string cells(double a, double b, double c) {
  return "<TD>" + f(a, 4) + "</TD><TD>" + f(b, 4) + "</TD><TD>" + f(c, 4) + "</TD></TR>\n";
}

std::string const kHeader = "digraph BVH8 {\n  node [fontname=\"Arial\", fontsize=10];\n  rankdir=TB;\n\n";
std::string const kLeafTable =
    "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" BGCOLOR=\"#eaffea\">\n";

TEST_F(HierarchyBuildTest, DumpOfAnEmptyEngine) {
  auto backend = VortanBackend<PointNormal>::CreateFromPoints(nullptr, nullptr, 0, 0);
  EXPECT_EQ(backend->dump(), "digraph BVH8 {\n}\n");
}

TEST_F(HierarchyBuildTest, DumpOfARootLeaf) {
  // Two triangles: the root leaf lists both, in Morton order, with no coefficient rows and no edges.
  std::vector<float> const data{0, 0, 0, 1, 0, 0, 0, 1, 0, /**/ 4, 4, 4, 5, 4, 4, 4, 5.125f, 4};
  DeviceCopy<float> d_data(data);
  auto backend = VortanBackend<Triangle>::CreateFromTriangles(d_data.get(), 2, 0);
  // Weighted centre: both triangles have area 1/2 (the second slightly more).
  double const w0 = 0.5, w1 = 0.5 * 1.125;
  auto const g = [](double a, double b, double c) { return (a + b + c) / 3.0; };
  D3 const com{(w0 * g(0, 1, 0) + w1 * g(4, 5, 4)) / (w0 + w1), (w0 * g(0, 0, 1) + w1 * g(4, 4, 5.125)) / (w0 + w1),
               (w0 * 0 + w1 * 4) / (w0 + w1)};
  std::string const expected =
      kHeader + "  L0 [shape=none, label=<\n" + kLeafTable +
      "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF 0 (Root "
      "Leaf)</FONT></B></TD></TR>\n"
      "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: " +
      triple(com, 4) +
      "</I></TD></TR>\n"
      "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: (0.000, 0.000, 0.000)<BR/>AABB Max: (5.000, "
      "5.125, 4.000)</FONT></TD></TR>\n"
      "      <TR><TD>P0</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"9\">v0:(0.00, 0.00, 0.00) | "
      "v1:(1.00, 0.00, 0.00) | v2:(0.00, 1.00, 0.00)</FONT></TD></TR>\n"
      "      <TR><TD>P1</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"9\">v0:(4.00, 4.00, 4.00) | "
      "v1:(5.00, 4.00, 4.00) | v2:(4.00, 5.12, 4.00)</FONT></TD></TR>\n"
      "    </TABLE>>];\n}\n";
  EXPECT_EQ(backend->dump(), expected);
}

// 32 points at (1, 1, 1) and one at (3, 3, 3), normals (0, 0, 1) and (0, 0, 2): two leaves under one node.
TEST_F(HierarchyBuildTest, DumpOfTwoLeavesUnderOneNode) {
  std::vector<float> positions, normals;
  for (int i = 0; i < 32; ++i) positions.insert(positions.end(), {1, 1, 1}), normals.insert(normals.end(), {0, 0, 1});
  positions.insert(positions.end(), {3, 3, 3});
  normals.insert(normals.end(), {0, 0, 2});
  DeviceCopy<float> d_positions(positions), d_normals(normals);
  auto backend = VortanBackend<PointNormal>::CreateFromPoints(d_positions.get(), d_normals.get(), 33, 0);

  double const c = (32.0 * 1 + 3) / 33;  // points weigh 1
  D3 const com{c, c, c};
  // Translated to the node centre: A = (0, 0, 34), M(i, z) = Σ t_i n_z, T(uv, z) = ½ Σ t_u t_v n_z.
  double const t0 = 1 - c, t1 = 3 - c;
  // Stored as half (first order) and bfloat16 (second order).
  double const m = __half2float(__float2half_rn(static_cast<float>(t0 * 32 + t1 * 2)));
  double const tt = __bfloat162float(__float2bfloat16_rn(static_cast<float>(0.5 * (t0 * t0 * 32 + t1 * t1 * 2))));
  std::string node =
      "  N0 [shape=none, label=<\n"
      "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" "
      "BGCOLOR=\"#f0faff\">\n"
      "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#2196F3\"><B><FONT COLOR=\"white\">NODE "
      "0</FONT></B></TD></TR>\n"
      "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><I>CoM: " +
      triple(com, 4) +
      "</I></TD></TR>\n"
      "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: (1.000, 1.000, 1.000)<BR/>AABB "
      "Max: (3.000, 3.000, 3.000)</FONT></TD></TR>\n"
      "      <TR><TD BGCOLOR=\"#bbdefb\"><B>Zero Order</B></TD>" +
      cells(0, 0, 34) + "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"#bbdefb\"><B>1st Order</B></TD>\n";
  for (int r = 0; r < 3; ++r) node += "        " + cells(0, 0, m) + (r < 2 ? "      <TR>\n" : "");
  node += "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><B>2nd Order</B></TD></TR>\n";
  for (int a = 0; a < 3; ++a) {
    node += "      <TR><TD ROWSPAN=\"3\">Slice " + std::to_string(a) + "</TD>\n";
    for (int b = 0; b < 3; ++b) node += "        " + cells(0, 0, tt) + (b < 2 ? "      <TR>\n" : "");
  }
  node += "    </TABLE>>];\n";

  auto const leaf = [&](int k, D3 const& p, double nz, int count) {
    std::string text =
        "  L" + std::to_string(k) + " [shape=none, label=<\n" + kLeafTable +
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF " + std::to_string(k) +
        "</FONT></B></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: " +
        triple(p, 4) +
        "</I></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\" COLOR=\"#333333\">AABB Min: " +
        triple(p, 2) + " Max: " + triple(p, 2) +
        "</FONT></TD></TR>\n"
        "      <TR><TD BGCOLOR=\"#c8e6c9\"><B>Zero Order</B></TD>" +
        cells(0, 0, nz * count) + "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"#c8e6c9\"><B>1st Order</B></TD>\n";
    for (int r = 0; r < 3; ++r) text += "        " + cells(0, 0, 0) + (r < 2 ? "      <TR>\n" : "");
    text += "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>Geometry (Max 32 Packets)</I></TD></TR>\n";
    for (int i = 0; i < count; ++i) {
      text += "      <TR><TD>P" + std::to_string(i) +
              "</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">Pos:" + triple(p, 2) +
              " | Norm:" + triple({0, 0, nz}, 2) + "</FONT></TD></TR>\n";
    }
    return text + "    </TABLE>>];\n";
  };
  std::string expected = kHeader + node + leaf(0, {1, 1, 1}, 1, 32) +
                         "  N0 -> L0 [label=\"0\", color=\"#4CAF50\", penwidth=2];\n" + leaf(1, {3, 3, 3}, 2, 1) +
                         "  N0 -> L1 [label=\"1\", color=\"#4CAF50\", penwidth=2];\n";
  for (int e = 0; e < 6; ++e) {
    expected += "  E" + std::to_string(e) + " [label=\"\", shape=point, color=gray];\n  N0 -> E" + std::to_string(e) +
                " [style=dotted, color=gray, arrowhead=none];\n";
  }
  expected += "}\n";
  EXPECT_EQ(backend->dump(), expected);
}

// Empty-slot points are numbered across the document, and every node and leaf appears once.
TEST_F(HierarchyBuildTest, DumpOfALargerTreeNamesEveryNodeAndLeafOnce) {
  std::uint64_t const n = 2000;
  std::vector<float> const positions = random_floats(3 * n, 31);
  std::vector<float> const normals = random_floats(3 * n, 32);
  DeviceCopy<float> d_positions(positions), d_normals(normals);
  auto backend = VortanBackend<PointNormal>::CreateFromPoints(d_positions.get(), d_normals.get(), n, 0);
  std::string const document = backend->dump();
  HostHierarchy const h = host_hierarchy(*backend);
  auto occurrences = [&](std::string const& needle) {
    std::size_t count = 0;
    for (std::size_t at = document.find(needle); at != std::string::npos; at = document.find(needle, at + 1)) ++count;
    return count;
  };
  for (std::size_t x = 0; x < h.nodes.size(); ++x) EXPECT_EQ(occurrences("  N" + std::to_string(x) + " [shape"), 1u);
  for (unsigned k = 0; k < h.leaves; ++k) EXPECT_EQ(occurrences("  L" + std::to_string(k) + " [shape"), 1u);
  std::size_t const empty = 8 * h.nodes.size() - (h.nodes.size() - 1 + h.leaves);
  EXPECT_EQ(occurrences("shape=point"), empty);
  EXPECT_EQ(occurrences("  E" + std::to_string(empty - 1) + " [label"), 1u);
  EXPECT_EQ(occurrences("  E" + std::to_string(empty) + " [label"), 0u);
  EXPECT_EQ(document.substr(document.size() - 2), "}\n");
}

}  // namespace
