// Exact node radii: the largest distance from each node's centre to any vertex or point below it, in half.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "bvh8_fixtures.h"
#include "soa_layout.h"

namespace {

using bvh8_fixtures::Bvh8;

// The points a radius must cover: every vertex of a triangle, the position of a point.
std::vector<Vec3> vertices(Triangle const& t) { return {t.v0, t.v1, t.v2}; }
std::vector<Vec3> vertices(PointNormal const& p) { return {p.position}; }

double distance(Vec3 a, Vec3 b) {
  double const dx = double{a.x} - b.x, dy = double{a.y} - b.y, dz = double{a.z} - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The largest distance from `centre` to a vertex of primitives [first, last).
template <typename T>
double farthest(std::vector<T> const& primitives, std::size_t first, std::size_t last, Vec3 centre) {
  double result = 0.0;
  for (std::size_t i = first; i < last; ++i) {
    for (Vec3 const& v : vertices(primitives[i])) result = std::max(result, distance(v, centre));
  }
  return result;
}

// The stored radius is the float distance rounded to nearest half: within half a unit in the last place of
// half (2^-11 relative) of the exact value, plus the float error of the approximate square root.
void expect_radius(__half radius, double exact, char const* what) {
  double const stored = __half2float(radius);
  EXPECT_NEAR(stored, exact, exact * (std::ldexp(1.0, -11) + 1e-6)) << what;
}

// Runs the radius kernels on copies of `bvh` and returns the nodes with their radii.
template <typename T>
std::vector<BVH8Node> radii_on_device(Bvh8 const& bvh, std::vector<T> const& primitives) {
  DeviceCopy<BVH8Node> nodes(bvh.nodes);
  DeviceCopy<float> soa(to_soa(primitives));
  DeviceCopy<unsigned> leaf_owner(bvh.leaf_owner), parents(bvh.parents);
  DeviceCopy<float> max_distances(std::vector<float>(bvh.node_count, 0.0f));
  compute_max_distances<T>(nodes.get(), soa.get(), leaf_owner.get(), parents.get(), max_distances.get(),
                           static_cast<unsigned>(primitives.size()), bvh.node_count, nullptr);
  return to_host(nodes.get(), bvh.node_count);
}

// A triangle with these corners, or a point at the first one.
template <typename T>
T make_primitive(Vec3 a, Vec3 b, Vec3 c) {
  if constexpr (std::is_same_v<T, Triangle>) {
    return {a, b, c};
  } else {
    return {a, {0.0f, 0.0f, 1.0f}};
  }
}

// Primitives of one kind, scattered in a unit-ish ball around `centre`.
template <typename T>
T random_primitive(std::mt19937& rng, Vec3 centre, float spread) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  auto jitter = [&] { return centre + Vec3{unit(rng), unit(rng), unit(rng)} * spread; };
  return make_primitive<T>(jitter(), jitter(), jitter());
}

template <typename T>
class NodeRadii : public ::testing::Test {};
using PrimitiveKinds = ::testing::Types<Triangle, PointNormal>;
TYPED_TEST_SUITE(NodeRadii, PrimitiveKinds);

// One node over two leaf clusters (33 primitives): every primitive counts, the lanes past the end do not.
TYPED_TEST(NodeRadii, OneNodeOverTwoLeafClusters) {
  using T = TypeParam;
  Bvh8 single;
  single.node_count = 1;
  BVH8Node root{};
  root.com = {0.5f, -0.25f, 1.0f};
  single.nodes = {root};
  single.parents = {kNoNode};
  single.leaf_owner = {0, 0};
  struct Case {
    char const* name;
    unsigned farthest_primitive;
  };
  for (Case const& c :
       {Case{"farthest in the first cluster", 7}, Case{"farthest alone in the short last cluster", 32}}) {
    std::mt19937 rng(11);
    std::vector<T> primitives;
    for (unsigned i = 0; i < 33; ++i) primitives.push_back(random_primitive<T>(rng, root.com, 2.0f));
    Vec3 const far = root.com + Vec3{3.0f, -4.0f, 12.0f};  // 13 units from the centre
    primitives[c.farthest_primitive] = make_primitive<T>(far, root.com, root.com);
    std::vector<BVH8Node> const nodes = radii_on_device(single, primitives);
    EXPECT_EQ(__half2float(nodes[0].radius), 13.0f) << c.name;
    expect_radius(nodes[0].radius, farthest(primitives, 0, 33, root.com), c.name);
  }
}

TYPED_TEST(NodeRadii, NoNodeLaunchesNothing) {
  using T = TypeParam;
  std::mt19937 rng(3);
  std::vector<T> primitives;
  for (unsigned i = 0; i < 32; ++i) primitives.push_back(random_primitive<T>(rng, {0, 0, 0}, 1.0f));
  BVH8Node marked;
  std::memset(&marked, 0xAB, sizeof(marked));
  DeviceCopy<BVH8Node> nodes(std::vector<BVH8Node>{marked});
  DeviceCopy<float> soa(to_soa(primitives));
  DeviceCopy<unsigned> leaf_owner(std::vector<unsigned>{kNoNode}), parents(std::vector<unsigned>{kNoNode});
  DeviceCopy<float> max_distances(std::vector<float>{7.0f});
  compute_max_distances<T>(nodes.get(), soa.get(), leaf_owner.get(), parents.get(), max_distances.get(), 32, 0,
                           nullptr);
  BVH8Node const after = to_host(nodes.get(), 1)[0];
  EXPECT_EQ(std::memcmp(&after, &marked, sizeof(marked)), 0);
  EXPECT_EQ(to_host(max_distances.get(), 1)[0], 7.0f);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Random hierarchies from the conversion, large enough for nodes past the 128 kept in shared memory: every
// node's radius against a float64 maximum over its subtree.
TYPED_TEST(NodeRadii, RandomHierarchiesMatchTheExactSubtreeMaximum) {
  using T = TypeParam;
  std::mt19937 rng(5);
  std::mt19937_64 key_rng(9);
  for (unsigned primitive_count : {32u * 37u + 5u, 32u * 700u - 31u}) {
    unsigned const leaf_count = (primitive_count + 31) / 32;
    // Leaf clusters in key order along a curve, so that subtrees are compact and radii differ.
    std::vector<T> primitives;
    for (unsigned i = 0; i < primitive_count; ++i) {
      float const s = static_cast<float>(i / 32) * 0.05f;
      primitives.push_back(random_primitive<T>(rng, {std::cos(s) * 20.0f, std::sin(s) * 20.0f, s}, 0.7f));
    }
    std::vector<AABB> leaves;
    for (unsigned k = 0; k < leaf_count; ++k) {
      Vec3 lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f}, sum{0, 0, 0};
      unsigned const last = std::min(primitive_count, 32 * k + 32);
      for (unsigned i = 32 * k; i < last; ++i) {
        for (Vec3 const& v : vertices(primitives[i])) {
          lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
          hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
          sum += v;
        }
      }
      float const vertex_count = static_cast<float>((last - 32 * k) * vertices(primitives[0]).size());
      leaves.push_back(bvh8_fixtures::box(lo, hi, sum * (1.0f / vertex_count)));
    }
    std::vector<std::uint64_t> keys(leaf_count);
    for (auto& key : keys) key = key_rng() >> 1;
    std::sort(keys.begin(), keys.end());
    bvh8_fixtures::BinaryTree const tree = bvh8_fixtures::radix_tree(keys);
    Bvh8 const bvh = bvh8_fixtures::convert(tree, bvh8_fixtures::boxes_bottom_up(tree, leaves));
    ASSERT_GE(bvh.node_count, 1u);
    ASSERT_EQ(bvh.nodes.size(), bvh.node_count);

    std::vector<BVH8Node> const nodes = radii_on_device(bvh, primitives);
    // Leaf clusters below each node, children before parents (children have larger indices).
    std::vector<std::vector<unsigned>> below(bvh.node_count);
    for (unsigned k = 0; k < leaf_count; ++k) below[bvh.leaf_owner[k]].push_back(k);
    for (unsigned n = bvh.node_count - 1; n > 0; --n) {
      below[bvh.parents[n]].insert(below[bvh.parents[n]].end(), below[n].begin(), below[n].end());
    }
    for (unsigned n = 0; n < bvh.node_count; ++n) {
      double exact = 0.0;
      for (unsigned k : below[n]) {
        exact = std::max(exact, farthest(primitives, 32 * k, std::min(primitive_count, 32 * k + 32), nodes[n].com));
      }
      SCOPED_TRACE(::testing::Message() << primitive_count << " primitives, node " << n);
      expect_radius(nodes[n].radius, exact, "radius");
    }
    if (primitive_count > 10000) {
      EXPECT_GT(bvh.node_count, 128u) << "no node past the shared-memory maxima";
    }
  }
}

}  // namespace
