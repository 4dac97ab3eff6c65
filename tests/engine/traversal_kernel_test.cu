// The traversal kernels on hierarchies laid out by hand: exact sums through the tree, the root's expansion
// alone, results that do not depend on the other queries of a warp, a chain deeper than the smallest stack, and
// expansions that overflow half precision, opened alike by the kernels and the host walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "device_memory.h"
#include "hand_hierarchy.h"
#include "host/host_queries.h"
#include "kernels/brute_force.h"
#include "kernels/node_approx.h"
#include "kernels/traversal.h"
#include "platform/launch_1d.h"

namespace {

float const kNan = std::numeric_limits<float>::quiet_NaN();

__global__ void root_expansion_kernel(Vec3 const* queries, unsigned n, BVH8Node const* nodes,
                                      TailorCoefficientsF16 const* coefficients, float* values) {
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  values[i] = compute_node_approximation(queries[i], nodes[0].com, coefficients[0].zero_order,
                                         coefficients[0].first_order, coefficients[0].second_order);
}

// A hand-made hierarchy in device memory, evaluated through the launcher.
class DeviceHierarchy {
 public:
  explicit DeviceHierarchy(HandHierarchy const& h)
      : host_(h),
        primitives_(h.soa()),
        nodes_(h.nodes),
        leaf_pointers_(h.leaf_pointers),
        node_coefficients_(h.node_coefficients),
        leaf_coefficients_(h.leaf_coefficients),
        leaf_aabbs_(h.leaf_aabbs),
        parents_(h.parents),
        leaf_owner_(h.leaf_owner),
        depth_word_(std::vector<unsigned>{12345u}) {}

  unsigned count() const { return static_cast<unsigned>(host_.positions.size()); }

  // Depth of the deepest internal node, as the build measures it.
  unsigned depth() const {
    EXPECT_EQ(measure_bvh8_depth(leaf_owner_.get(), parents_.get(), static_cast<unsigned>(host_.leaf_owner.size()),
                                 depth_word_.get(), nullptr),
              cudaSuccess);
    return to_host(depth_word_.get(), 1)[0];
  }

  // Results at the queries' own indices, processed in `order`; entries no query wrote stay NaN. The stack
  // capacity comes from the measured depth unless `stack_capacity` is given.
  std::vector<float> compute(std::vector<Vec3> const& queries, std::vector<unsigned> const& order, float beta,
                             unsigned stack_capacity = 0, bool* launched = nullptr, float epsilon = 0.004f) const {
    DeviceCopy<Vec3> d_queries(queries);
    DeviceCopy<unsigned> d_order(order);
    DeviceCopy<float> output(std::vector<float>(queries.size(), kNan));
    DeviceCopy<unsigned long long> counter(std::vector<unsigned long long>{777u});
    ComputeWindingNumbersParams<PointNormal> params{};
    params.queries = d_queries.get();
    params.query_order = d_order.get();
    params.nodes = nodes_.get();
    params.leaf_pointers = leaf_pointers_.get();
    params.node_coefficients = node_coefficients_.get();
    params.leaf_coefficients = leaf_coefficients_.get();
    params.leaf_aabbs = leaf_aabbs_.get();
    params.primitives = {primitives_.get(), count()};
    params.num_queries = static_cast<unsigned>(order.size());
    params.num_primitives = count();
    params.output = output.get();
    params.work_counter = counter.get();
    params.beta = beta;
    params.epsilon = epsilon;
    params.stack_capacity = stack_capacity != 0 ? stack_capacity : traversal_stack_capacity(depth());
    bool const ok = compute_winding_numbers(params, 0, nullptr) == cudaSuccess;
    if (launched != nullptr) *launched = ok;
    return to_host(output.get(), queries.size());
  }

  // The same walk natively on the host's cores (the CPU device's native query path), the caller's order.
  std::vector<float> host_compute(std::vector<Vec3> const& queries, float beta) const {
    DeviceCopy<Vec3> d_queries(queries);
    BuiltHierarchy<PointNormal> hierarchy;
    hierarchy.primitives = primitives_.get();
    hierarchy.count = count();
    hierarchy.nodes = nodes_.get();
    hierarchy.leaf_pointers = leaf_pointers_.get();
    hierarchy.node_coefficients = node_coefficients_.get();
    hierarchy.leaf_coefficients = leaf_coefficients_.get();
    hierarchy.leaf_aabbs = leaf_aabbs_.get();
    hierarchy.node_count = static_cast<unsigned>(host_.nodes.size());
    hierarchy.stack_capacity = traversal_stack_capacity(depth());
    std::vector<float> output(queries.size(), kNan);
    vortan::host::HostRecords host_records;
    WalkCall const call{d_queries.get(), static_cast<unsigned>(queries.size()), {beta, 0.004f, false}, nullptr};
    vortan::host::compute_winding_numbers(hierarchy, call, output.data(), host_records, 2);
    return output;
  }

  std::vector<float> compute_in_order(std::vector<Vec3> const& queries, float beta, float epsilon = 0.004f) const {
    std::vector<unsigned> order(queries.size());
    std::iota(order.begin(), order.end(), 0u);
    return compute(queries, order, beta, 0, nullptr, epsilon);
  }

  std::vector<float> brute_force(std::vector<Vec3> const& queries) const {
    DeviceCopy<Vec3> d_queries(queries);
    DeviceCopy<float> output(std::vector<float>(queries.size(), kNan));
    compute_brute_force<PointNormal>(d_queries.get(), primitives_.get(), static_cast<unsigned>(queries.size()), count(),
                                     output.get(), 0.004f, nullptr);
    return to_host(output.get(), queries.size());
  }

  std::vector<float> root_expansion(std::vector<Vec3> const& queries) const {
    DeviceCopy<Vec3> d_queries(queries);
    DeviceCopy<float> values(std::vector<float>(queries.size(), kNan));
    unsigned const n = static_cast<unsigned>(queries.size());
    EXPECT_TRUE(VORTAN_LAUNCH_1D(root_expansion_kernel, n, 64, 0, nullptr, d_queries.get(), n, nodes_.get(),
                                 node_coefficients_.get(), values.get()));
    return to_host(values.get(), queries.size());
  }

 private:
  HandHierarchy const& host_;
  DeviceCopy<float> primitives_;
  DeviceCopy<BVH8Node> nodes_;
  DeviceCopy<LeafPointers> leaf_pointers_;
  DeviceCopy<TailorCoefficientsF16> node_coefficients_;
  DeviceCopy<TailorCoefficientsF16> leaf_coefficients_;
  DeviceCopy<AABB> leaf_aabbs_;
  DeviceCopy<unsigned> parents_;
  DeviceCopy<unsigned> leaf_owner_;
  DeviceCopy<unsigned> depth_word_;
};

Vec3 random_in_ball(std::mt19937& generator, Vec3 center, float radius) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (;;) {
    Vec3 const v{uniform(generator), uniform(generator), uniform(generator)};
    if (v.dot(v) <= 1.0f) return center + v * radius;
  }
}

// `clusters` leaf clusters of 32 points (the last one `last_count`) around the given centres, random normals.
void fill_clusters(std::vector<Vec3> const& centers, float spread, unsigned last_count, float normal_scale,
                   unsigned seed, std::vector<Vec3>& positions, std::vector<Vec3>& normals) {
  std::mt19937 generator(seed);
  for (std::size_t k = 0; k < centers.size(); ++k) {
    unsigned const count = k + 1 == centers.size() ? last_count : 32;
    for (unsigned i = 0; i < count; ++i) {
      positions.push_back(random_in_ball(generator, centers[k], spread));
      normals.push_back(random_in_ball(generator, {0, 0, 0}, normal_scale));
    }
  }
}

// Ten clusters on a 3 x 2 x 2 grid of spacing 3, the last one with 20 points, under three levels of nodes.
HandHierarchy grid_hierarchy(float normal_scale = 0.05f) {
  std::vector<Vec3> centers;
  for (int k = 0; k < 10; ++k) centers.push_back({3.0f * (k % 3), 3.0f * ((k / 3) % 2), 3.0f * (k / 6)});
  std::vector<Vec3> positions, normals;
  fill_clusters(centers, 1.0f, 20, normal_scale, 11, positions, normals);
  using S = Sketch;
  S const root = S::node({S::node({S::cluster(0), S::cluster(1), S::cluster(2)}), S::cluster(3),
                          S::node({S::cluster(4), S::node({S::cluster(5), S::cluster(6)}), S::cluster(7)}),
                          S::node({S::cluster(8), S::cluster(9)})});
  return build_hand_hierarchy(root, std::move(positions), std::move(normals));
}

// Queries scattered over and around the clusters, one of them exactly on a point.
std::vector<Vec3> grid_queries(HandHierarchy const& h, unsigned n, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<Vec3> queries;
  for (unsigned i = 0; i + 1 < n; ++i) queries.push_back(random_in_ball(generator, {3, 1.5f, 1.5f}, 9.0f));
  queries.push_back(h.positions[40]);
  return queries;
}

// Sum of the magnitudes of the exact contributions: the scale of a summation-order difference.
std::vector<double> contribution_scales(HandHierarchy const& h, std::vector<Vec3> const& queries) {
  std::vector<double> scales;
  for (Vec3 const& q : queries) {
    double scale = 0;
    for (std::size_t p = 0; p < h.positions.size(); ++p) {
      Vec3 const d = h.positions[p] - q;
      double const r = std::sqrt(double(d.dot(d)));
      if (r > 0) scale += std::sqrt(double(h.normals[p].dot(h.normals[p]))) / (4 * M_PI * r * r);
    }
    scales.push_back(scale);
  }
  return scales;
}

TEST(TraversalKernel, HugeBetaSumsEveryPrimitiveExactlyThroughTheTree) {
  HandHierarchy const h = grid_hierarchy();
  DeviceHierarchy const device(h);
  std::vector<Vec3> const queries = grid_queries(h, 77, 5);
  std::vector<float> const traversed = device.compute_in_order(queries, 1e6f);
  std::vector<float> const exact = device.brute_force(queries);
  std::vector<double> const scales = contribution_scales(h, queries);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_NEAR(traversed[i], exact[i], 1e-6 * scales[i]) << "query " << i;
  }
}

TEST(TraversalKernel, BetaZeroTakesTheRootExpansionAlone) {
  // Unsmoothed: with a smoothing radius the root is refused where its points lie within 2 epsilon of the query.
  HandHierarchy const h = grid_hierarchy();
  DeviceHierarchy const device(h);
  std::vector<Vec3> const queries = grid_queries(h, 45, 6);
  std::vector<float> const traversed = device.compute_in_order(queries, 0.0f, 0.0f);
  std::vector<float> const root = device.root_expansion(queries);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(std::bit_cast<unsigned>(traversed[i]), std::bit_cast<unsigned>(root[i])) << "query " << i;
  }
}

TEST(TraversalKernel, ResultOfAQueryDoesNotDependOnItsWarpMates) {
  // At the default beta some lanes of a warp take a cluster's expansion while others open it; each query must
  // still get the bits of a walk of its own. 77 queries leave the last warp partly empty.
  HandHierarchy const h = grid_hierarchy();
  DeviceHierarchy const device(h);
  std::vector<Vec3> const queries = grid_queries(h, 77, 7);
  std::vector<unsigned> shuffled(queries.size());
  std::iota(shuffled.begin(), shuffled.end(), 0u);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  std::vector<float> const in_order = device.compute_in_order(queries, 2.3f);
  std::vector<float> const in_shuffled_order = device.compute(queries, shuffled, 2.3f);
  std::vector<float> const exact = device.brute_force(queries);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::vector<float> const alone = device.compute(queries, {static_cast<unsigned>(i)}, 2.3f);
    EXPECT_EQ(std::bit_cast<unsigned>(in_order[i]), std::bit_cast<unsigned>(alone[i])) << "query " << i;
    EXPECT_EQ(std::bit_cast<unsigned>(in_shuffled_order[i]), std::bit_cast<unsigned>(alone[i])) << "query " << i;
    EXPECT_NEAR(in_order[i], exact[i], 0.02) << "query " << i;
    for (std::size_t j = 0; j < queries.size(); ++j) {
      if (j != i) {
        ASSERT_TRUE(std::isnan(alone[j])) << "query " << i << " wrote result " << j;
      }
    }
  }
}

// The single-leaf path: no hierarchy, only the primitives.
template <typename T>
std::vector<float> single_leaf(std::vector<float> const& soa, unsigned count, std::vector<Vec3> const& queries,
                               std::vector<unsigned> const& order, float beta) {
  DeviceCopy<float> primitives(soa);
  DeviceCopy<Vec3> d_queries(queries);
  DeviceCopy<unsigned> d_order(order);
  DeviceCopy<float> output(std::vector<float>(queries.size(), kNan));
  ComputeWindingNumbersParams<T> params{};
  params.queries = d_queries.get();
  params.query_order = d_order.get();
  params.primitives = {primitives.get(), count};
  params.num_queries = static_cast<unsigned>(order.size());
  params.num_primitives = count;
  params.output = output.get();
  params.beta = beta;
  params.epsilon = 0.004f;
  EXPECT_EQ(compute_winding_numbers(params, 0, nullptr), cudaSuccess);
  return to_host(output.get(), queries.size());
}

template <typename T>
std::vector<float> brute_force(std::vector<float> const& soa, unsigned count, std::vector<Vec3> const& queries) {
  DeviceCopy<float> primitives(soa);
  DeviceCopy<Vec3> d_queries(queries);
  DeviceCopy<float> output(std::vector<float>(queries.size(), kNan));
  compute_brute_force<T>(d_queries.get(), primitives.get(), static_cast<unsigned>(queries.size()), count, output.get(),
                         0.004f, nullptr);
  return to_host(output.get(), queries.size());
}

template <typename T>
void expect_single_leaf_is_exact(unsigned count) {
  constexpr unsigned floats = sizeof(T) / sizeof(float);
  std::mt19937 generator(count);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> soa(floats * count);
  for (float& v : soa) v = uniform(generator);
  std::vector<Vec3> queries;
  for (int i = 0; i < 300; ++i) queries.push_back(random_in_ball(generator, {0, 0, 0}, 2.0f));
  std::vector<unsigned> shuffled(queries.size());
  std::iota(shuffled.begin(), shuffled.end(), 0u);
  std::shuffle(shuffled.begin(), shuffled.end(), generator);
  // Beta plays no part: nothing is approximated.
  std::vector<float> const far = single_leaf<T>(soa, count, queries, shuffled, 1e6f);
  std::vector<float> const near = single_leaf<T>(soa, count, queries, shuffled, 0.0f);
  std::vector<float> const exact = brute_force<T>(soa, count, queries);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(std::bit_cast<unsigned>(far[i]), std::bit_cast<unsigned>(near[i])) << count << ", query " << i;
    EXPECT_NEAR(far[i], exact[i], 1e-5f * (1.0f + std::abs(exact[i]))) << count << ", query " << i;
  }
}

TEST(TraversalKernel, AtMostThirtyTwoPrimitivesAreSummedExactly) {
  for (unsigned count : {0u, 1u, 17u, 32u}) {
    expect_single_leaf_is_exact<Triangle>(count);
    expect_single_leaf_is_exact<PointNormal>(count);
  }
}

TEST(TraversalKernel, ZeroQueriesLaunchNothing) {
  HandHierarchy const h = grid_hierarchy();
  DeviceHierarchy const device(h);
  bool launched = false;
  testing::internal::CaptureStderr();
  std::vector<float> const out = device.compute({{1, 2, 3}}, {}, 2.3f, 0, &launched);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(launched);
  EXPECT_TRUE(std::isnan(out[0]));
}

TEST(TraversalKernel, ChainDeeperThanTheSmallestStackIsWalkedCompletely) {
  // Every level of the chain holds seven single-leaf nodes and, in its last slot, the next level. The walk
  // visits the last slot first, so the seven siblings of every level wait on the stack: opening the last chain
  // node needs 7 * 19 + 8 = 141 entries, more than twice the smallest stack. Queries at the bottom open every
  // level and evaluate the bottom's eight leaves exactly; the siblings, far away, are taken by their
  // expansions, and their normals grow with the square of their distance so that each of them counts.
  constexpr unsigned kLevels = 20;
  std::vector<Vec3> sibling_centers;
  for (unsigned level = 0; level < kLevels; ++level) {
    for (unsigned s = 0; s < 7; ++s) {
      float const angle = 0.9f * s + 0.3f * level;
      float const distance = 40.0f + 10.0f * (kLevels - level);
      sibling_centers.push_back({distance * std::cos(angle), distance * std::sin(angle), 5.0f * s - 15.0f});
    }
  }
  std::vector<Vec3> positions, normals;
  fill_clusters(sibling_centers, 0.3f, 32, 1.0f, 17, positions, normals);
  for (std::size_t i = 0; i < positions.size(); ++i) normals[i] = normals[i] * (0.01f * positions[i].dot(positions[i]));
  std::vector<Vec3> bottom_centers;
  for (unsigned k = 0; k < 8; ++k) bottom_centers.push_back({0.5f * (k % 2), 0.5f * ((k / 2) % 2), 0.5f * (k / 4)});
  fill_clusters(bottom_centers, 1.0f, 32, 0.05f, 19, positions, normals);

  std::vector<Sketch> bottom;
  for (unsigned k = 0; k < 8; ++k) bottom.push_back(Sketch::cluster(7 * kLevels + k));
  Sketch chain = Sketch::node(std::move(bottom));
  for (unsigned level = kLevels; level-- > 0;) {
    std::vector<Sketch> children;
    for (unsigned s = 0; s < 7; ++s) children.push_back(Sketch::node({Sketch::cluster(7 * level + s)}));
    children.push_back(std::move(chain));
    chain = Sketch::node(std::move(children));
  }
  HandHierarchy const h = build_hand_hierarchy(chain, std::move(positions), std::move(normals));
  DeviceHierarchy const device(h);
  ASSERT_EQ(device.depth(), kLevels);
  EXPECT_EQ(traversal_stack_capacity(kLevels), 148u);

  // Enough queries for every warp of a block to walk the chain at the same time.
  std::mt19937 generator(23);
  std::vector<Vec3> queries;
  for (int i = 0; i < 4 * 32 + 5; ++i) queries.push_back(random_in_ball(generator, {0.25f, 0.25f, 0.25f}, 0.5f));
  std::vector<float> const traversed = device.compute_in_order(queries, 2.3f);
  std::vector<float> const exact = device.brute_force(queries);
  std::vector<double> const scales = contribution_scales(h, queries);
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_NEAR(traversed[i], exact[i], 1e-5 * scales[i]) << i;
}

TEST(TraversalKernel, ExpansionsBeyondTheHalfRangeAreOpenedInstead) {
  // Normals of length about `normal_length`, largely aligned with z. At 1500 a leaf's zero order stays below
  // 65504 but every node's passes it: queries open the nodes and take the leaves' expansions. At 2500 no
  // expansion is usable and every query, however far, reaches the primitives exactly.
  struct Row {
    float normal_length;
    bool leaves_overflow;
    double tolerance;  // relative to the sum of the magnitudes of the exact contributions
  };
  for (Row const row : {Row{1500.0f, false, 0.05}, Row{2500.0f, true, 1e-6}}) {
    std::vector<Vec3> centers;
    for (int k = 0; k < 4; ++k) centers.push_back({3.0f * k, 0.0f, 0.0f});
    std::vector<Vec3> positions, normals;
    fill_clusters(centers, 1.0f, 32, 1.0f, 29, positions, normals);
    for (Vec3& n : normals) n = Vec3{0.0f, 0.0f, row.normal_length} + n * 100.0f;
    using S = Sketch;
    HandHierarchy const h = build_hand_hierarchy(
        S::node({S::cluster(0), S::node({S::cluster(1), S::cluster(2)}), S::cluster(3)}), positions, normals);
    ASSERT_TRUE(__hisinf(h.node_coefficients[0].zero_order.z));
    ASSERT_TRUE(__hisinf(h.node_coefficients[1].zero_order.z));
    for (TailorCoefficientsF16 const& leaf : h.leaf_coefficients) {
      ASSERT_EQ(__hisinf(leaf.zero_order.z) != 0, row.leaves_overflow) << row.normal_length;
    }
    DeviceHierarchy const device(h);
    std::mt19937 generator(31);
    std::vector<Vec3> queries;
    for (int i = 0; i < 40; ++i) queries.push_back(random_in_ball(generator, {4.5f, 0.0f, 0.0f}, 100.0f));
    std::vector<float> const traversed = device.compute_in_order(queries, 2.3f);
    std::vector<float> const exact = device.brute_force(queries);
    std::vector<double> const scales = contribution_scales(h, queries);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      ASSERT_TRUE(std::isfinite(traversed[i])) << row.normal_length << ", query " << i;
      EXPECT_NEAR(traversed[i], exact[i], row.tolerance * scales[i]) << row.normal_length << ", query " << i;
    }
  }
}

TEST(TraversalKernel, BothQueryPathsOpenTheClustersWhoseHalfValueOverflows) {
  // The root's record is replaced by one whose every entry is finite in half but whose trace, formed in half,
  // passes 65504 in the `opens` row (26000 + 40000) and stays below it in the other (25408 + 40000). The kernels
  // read the half value, the host walk adds the float32 one (finite in both rows): both must take the root
  // alone where its half value is finite, and open it, as they open a NaN record, where it is not. Queries lie
  // far out in the plane z = 0, where the first-order term, about 27000 / r³, stands out.
  struct Row {
    float diagonal_xy;
    bool opens;
  };
  std::vector<Vec3> centers;
  for (int k = 0; k < 4; ++k) centers.push_back({3.0f * k, 0.0f, 0.0f});
  std::vector<Vec3> positions, normals;
  fill_clusters(centers, 1.0f, 32, 0.05f, 37, positions, normals);
  using S = Sketch;
  HandHierarchy const base =
      build_hand_hierarchy(S::node({S::cluster(0), S::cluster(1), S::cluster(2), S::cluster(3)}), positions, normals);
  std::mt19937 generator(41);
  std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
  std::vector<Vec3> queries;
  for (int i = 0; i < 37; ++i) {
    float const a = angle(generator);
    float const r = 50.0f + 4.0f * i;
    queries.push_back({4.5f + r * std::cos(a), r * std::sin(a), 0.0f});
  }
  auto const with_root_first_order = [&](float xx_yy, float zz) {
    HandHierarchy h = base;
    Mat3x3_f16& m = h.node_coefficients[0].first_order;
    for (__half& entry : m.m) entry = __float2half_rn(0.0f);
    m.m[0] = m.m[4] = __float2half_rn(xx_yy);
    m.m[8] = __float2half_rn(zz);
    return h;
  };
  HandHierarchy const nan_root = with_root_first_order(kNan, 40000.0f);
  DeviceHierarchy const nan_device(nan_root);
  std::vector<float> const opened_device = nan_device.compute_in_order(queries, 2.3f);
  std::vector<float> const opened_host = nan_device.host_compute(queries, 2.3f);
  for (Row const row : {Row{12704.0f, false}, Row{13000.0f, true}}) {
    HandHierarchy const h = with_root_first_order(row.diagonal_xy, 40000.0f);
    TailorCoefficientsF16 const& root = h.node_coefficients[0];
    DeviceHierarchy const device(h);
    std::vector<float> const on_device = device.compute_in_order(queries, 2.3f);
    std::vector<float> const on_host = device.host_compute(queries, 2.3f);
    std::vector<double> const scales = contribution_scales(h, queries);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      Vec3 const centre = h.nodes[0].com;
      float const half_value =
          compute_node_approximation(queries[i], centre, root.zero_order, root.first_order, root.second_order);
      float const float32_value = compute_node_approximation_f32(queries[i], centre, root);
      ASSERT_TRUE(std::isfinite(float32_value)) << i;
      ASSERT_EQ(std::isfinite(half_value), !row.opens) << i;
      if (row.opens) {
        EXPECT_EQ(on_device[i], opened_device[i]) << i;
        EXPECT_EQ(on_host[i], opened_host[i]) << i;
        EXPECT_GT(std::abs(float32_value - opened_host[i]), 1e-3f * std::abs(float32_value)) << i;
      } else {
        EXPECT_EQ(on_device[i], half_value) << i;
        EXPECT_EQ(on_host[i], float32_value) << i;
      }
      // The kernels' terms round to half: 2^-9 of the root's value, 1e-4 of the magnitudes of the leaves' sums.
      EXPECT_NEAR(on_host[i], on_device[i], 0x1p-9 * std::abs(on_device[i]) + 1e-4 * scales[i])
          << row.diagonal_xy << ", " << i;
    }
  }
}

TEST(TraversalKernel, FailedLaunchIsReportedAndReturnsFalse) {
  // A stack too large for any block's shared memory: no block fits, and the caller must learn of it.
  HandHierarchy const h = grid_hierarchy();
  DeviceHierarchy const device(h);
  std::vector<Vec3> const queries = grid_queries(h, 40, 8);
  std::vector<unsigned> order(queries.size());
  std::iota(order.begin(), order.end(), 0u);
  bool launched = true;
  testing::internal::CaptureStderr();
  std::vector<float> const out = device.compute(queries, order, 2.3f, 1u << 20, &launched);
  std::string const log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(launched);
  EXPECT_EQ(log.rfind("CUDA Runtime Error: src/cpp/kernels/traversal.cu:", 0), 0u) << log;
  EXPECT_TRUE(std::isnan(out[0]));
}

}  // namespace
