// Leaf-cluster boxes, centres, radii and expansion coefficients, and the bottom-up boxes of the binary tree:
// hand-checked clusters, degenerate weights, and random clusters against a float64 evaluation on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device_memory.h"
#include "kernels/build_binary_tree.h"
#include "soa_layout.h"

namespace {

constexpr unsigned char kFillByte = 0xA5;  // marks box bytes the kernel must leave alone
constexpr float kUntouchedWeight = 7.0f;

struct LeafRun {
  unsigned leaf_count = 0;
  std::vector<BinaryNode> nodes;
  std::vector<AABB> boxes;
  std::vector<TailorCoefficientsF16> coefficients;
  std::vector<float> arrival_weights;  // one untouched entry when there is no internal node
};

// Sorted random keys with duplicates, so that the tree takes varied shapes.
std::vector<std::uint64_t> random_keys(unsigned leaf_count) {
  std::mt19937_64 random(leaf_count);
  std::vector<std::uint64_t> keys(leaf_count);
  for (std::uint64_t& key : keys) key = random() & 0xF;
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The tree comes from the radix-tree launcher over `keys`; boxes start out filled with a marker byte.
template <typename T>
LeafRun run_leaves(std::vector<T> const& primitives, std::vector<std::uint64_t> keys = {}) {
  unsigned const count = static_cast<unsigned>(primitives.size());
  LeafRun run;
  run.leaf_count = (count + 31) / 32;
  unsigned const leaves = run.leaf_count;
  if (keys.empty()) keys = random_keys(leaves);
  std::size_t const internal = std::max(leaves - 1, 1u);

  std::vector<AABB> filled_boxes(2 * leaves - 1);
  std::memset(static_cast<void*>(filled_boxes.data()), kFillByte, sizeof(AABB) * filled_boxes.size());
  DeviceCopy<float> soa(to_soa(primitives));
  DeviceCopy<std::uint64_t> device_keys(keys);
  DeviceCopy<BinaryNode> nodes(std::vector<BinaryNode>(internal, {kNoNode, kNoNode}));
  DeviceCopy<unsigned> parents(std::vector<unsigned>(2 * leaves - 1, 0));
  DeviceCopy<AABB> boxes(filled_boxes);
  DeviceCopy<TailorCoefficientsF16> coefficients{std::vector<TailorCoefficientsF16>(leaves)};
  DeviceCopy<float> weights(std::vector<float>(internal, leaves > 1 ? 0.0f : kUntouchedWeight));

  cudaStream_t stream = nullptr;
  cudaStreamCreate(&stream);
  build_binary_topology(device_keys.get(), nodes.get(), parents.get(), leaves, stream);
  populate_binary_tree_aabb_and_leaf_coefficients<T>(soa.get(), coefficients.get(), leaves, nodes.get(), boxes.get(),
                                                     parents.get(), weights.get(), count, stream);
  cudaStreamSynchronize(stream);
  cudaStreamDestroy(stream);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  run.nodes = to_host(nodes.get(), internal);
  run.boxes = to_host(boxes.get(), 2 * leaves - 1);
  run.coefficients = to_host(coefficients.get(), leaves);
  run.arrival_weights = to_host(weights.get(), internal);
  return run;
}

// ---- Independent float64 evaluation ---------------------------------------------------------------------------

struct D3 {
  double v[3];
};
D3 d3(Vec3 const& a) { return {{a.x, a.y, a.z}}; }
D3 operator-(D3 const& a, D3 const& b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2]}}; }
double norm(D3 const& a) { return std::sqrt(a.v[0] * a.v[0] + a.v[1] * a.v[1] + a.v[2] * a.v[2]); }

struct Reference {
  Vec3_f16 min, max;  // half conversions of the float bounds
  double weight = 0.0;
  D3 centre{};
  double radius = 0.0;
  double zero[3] = {};
  double first[9] = {};
  double second[18] = {};
  double area_sum = 0.0;  // Σ|n|: bounds the size of cancelling sums
};

constexpr int kPairFirst[6] = {0, 0, 0, 1, 1, 2};
constexpr int kPairSecond[6] = {0, 1, 2, 1, 2, 2};

// Box of float corners, rounded once to half (rounding is monotonic, so this is the union of half boxes).
template <typename Corners>
void set_box(Reference& r, Corners const& points) {
  float lo[3] = {INFINITY, INFINITY, INFINITY};
  float hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (Vec3 const& p : points) {
    float const c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], c[a]);
      hi[a] = std::max(hi[a], c[a]);
    }
  }
  r.min = Vec3_f16::from_float({lo[0], lo[1], lo[2]});
  r.max = Vec3_f16::from_float({hi[0], hi[1], hi[2]});
}

// Triangle moments about C: the mean of q qᵀ over a triangle with vertex offsets q_k is
// (Σ q_k q_kᵀ + (Σ q_k)(Σ q_k)ᵀ) / 12.
Reference reference(std::vector<Triangle> const& cluster) {
  Reference r;
  std::vector<Vec3> corners;
  D3 weighted{};
  for (Triangle const& t : cluster) {
    corners.insert(corners.end(), {t.v0, t.v1, t.v2});
    D3 const a = d3(t.v0), b = d3(t.v1), c = d3(t.v2);
    D3 const e1 = b - a, e2 = c - a;
    double const cross[3] = {e1.v[1] * e2.v[2] - e1.v[2] * e2.v[1], e1.v[2] * e2.v[0] - e1.v[0] * e2.v[2],
                             e1.v[0] * e2.v[1] - e1.v[1] * e2.v[0]};
    double const area = 0.5 * std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
    r.weight += area;
    for (int i = 0; i < 3; ++i) weighted.v[i] += area * (a.v[i] + b.v[i] + c.v[i]) / 3.0;
  }
  set_box(r, corners);
  if (r.weight > 0.0) {
    for (int i = 0; i < 3; ++i) r.centre.v[i] = weighted.v[i] / r.weight;
  }
  for (Triangle const& t : cluster) {
    D3 const q[3] = {d3(t.v0) - r.centre, d3(t.v1) - r.centre, d3(t.v2) - r.centre};
    for (D3 const& qk : q) r.radius = std::max(r.radius, norm(qk));
    D3 const e1 = q[1] - q[0], e2 = q[2] - q[0];
    double const n[3] = {0.5 * (e1.v[1] * e2.v[2] - e1.v[2] * e2.v[1]), 0.5 * (e1.v[2] * e2.v[0] - e1.v[0] * e2.v[2]),
                         0.5 * (e1.v[0] * e2.v[1] - e1.v[1] * e2.v[0])};
    double sum[3];
    for (int i = 0; i < 3; ++i) sum[i] = q[0].v[i] + q[1].v[i] + q[2].v[i];
    for (int i = 0; i < 3; ++i) {
      r.zero[i] += n[i];
      r.area_sum += std::abs(n[i]);
      for (int j = 0; j < 3; ++j) r.first[3 * i + j] += sum[i] / 3.0 * n[j];
    }
    for (int k = 0; k < 6; ++k) {
      int const u = kPairFirst[k], v = kPairSecond[k];
      double mean = sum[u] * sum[v];
      for (D3 const& qk : q) mean += qk.v[u] * qk.v[v];
      mean /= 12.0;
      for (int i = 0; i < 3; ++i) r.second[3 * k + i] += 0.5 * mean * n[i];
    }
  }
  return r;
}

Reference reference(std::vector<PointNormal> const& cluster) {
  Reference r;
  std::vector<Vec3> corners;
  for (PointNormal const& p : cluster) {
    corners.push_back(p.position);
    r.weight += 1.0;
    for (int i = 0; i < 3; ++i) r.centre.v[i] += d3(p.position).v[i];
  }
  set_box(r, corners);
  for (double& c : r.centre.v) c /= r.weight;
  for (PointNormal const& p : cluster) {
    D3 const d = d3(p.position) - r.centre;
    D3 const n = d3(p.normal);
    r.radius = std::max(r.radius, norm(d));
    for (int i = 0; i < 3; ++i) {
      r.zero[i] += n.v[i];
      r.area_sum += std::abs(n.v[i]);
      for (int j = 0; j < 3; ++j) r.first[3 * i + j] += d.v[i] * n.v[j];
    }
    for (int k = 0; k < 6; ++k) {
      for (int i = 0; i < 3; ++i) r.second[3 * k + i] += 0.5 * d.v[kPairFirst[k]] * d.v[kPairSecond[k]] * n.v[i];
    }
  }
  return r;
}

template <typename T>
std::vector<T> cluster_of(std::vector<T> const& primitives, unsigned k) {
  auto const begin = primitives.begin() + 32 * k;
  auto const end = primitives.begin() + std::min<std::size_t>(32 * k + 32, primitives.size());
  return {begin, end};
}

bool same_bits(__half a, __half b) { return __half_as_ushort(a) == __half_as_ushort(b); }

void expect_same_corners(Vec3_f16 const& a, Vec3_f16 const& b, std::string const& what) {
  EXPECT_TRUE(same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z))
      << what << ": (" << __half2float(a.x) << ", " << __half2float(a.y) << ", " << __half2float(a.z) << ") vs ("
      << __half2float(b.x) << ", " << __half2float(b.y) << ", " << __half2float(b.z) << ")";
}

double max_abs(double const* values, int count) {
  double m = 0.0;
  for (int i = 0; i < count; ++i) m = std::max(m, std::abs(values[i]));
  return m;
}

// Half keeps 11 significant bits, bfloat16 8; the float32 sums add a little relative to Σ|terms|.
void expect_leaf_matches(AABB const& box, TailorCoefficientsF16 const& stored, Reference const& r,
                         std::string const& label) {
  expect_same_corners(box.min, r.min, label + " min");
  expect_same_corners(box.max, r.max, label + " max");
  double const scale = 1.0 + norm(r.centre) + r.radius;
  D3 const com = d3(box.com);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(com.v[i], r.centre.v[i], 2e-6 * scale) << label << " centre " << i;
  EXPECT_NEAR(__half2float(box.radius), r.radius, 1e-3 * r.radius + 1e-5 * scale) << label << " radius";

  TailorCoefficients const c = TailorCoefficients::from_f16(stored);
  double const zero[3] = {c.zero_order.x, c.zero_order.y, c.zero_order.z};
  double const zero_tolerance = 1e-3 * max_abs(r.zero, 3) + 1e-5 * r.area_sum;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(zero[i], r.zero[i], zero_tolerance) << label << " zero order " << i;
  double const first_tolerance = 1e-3 * max_abs(r.first, 9) + 1e-5 * r.area_sum * scale;
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(c.first_order.m[i], r.first[i], first_tolerance) << label << " first " << i;
  double const second_tolerance = 4e-3 * max_abs(r.second, 18) + 1e-5 * r.area_sum * scale * scale;
  for (int i = 0; i < 18; ++i) {
    EXPECT_NEAR(c.second_order.t[i], r.second[i], second_tolerance) << label << " second " << i;
  }
}

// The marker byte still fills what the kernel must not write: every box's padding, internal nodes' radius.
void expect_untouched_bytes(LeafRun const& run, std::string const& label) {
  for (std::size_t node = 0; node < run.boxes.size(); ++node) {
    unsigned char bytes[sizeof(AABB)];
    std::memcpy(bytes, &run.boxes[node], sizeof(AABB));
    bool const internal = node + 1 < run.leaf_count;
    for (std::size_t b = internal ? 24 : 26; b < sizeof(AABB); ++b) {
      EXPECT_EQ(bytes[b], kFillByte) << label << ", node " << node << ", byte " << b;
    }
  }
}

// ---- Hand-checked clusters ------------------------------------------------------------------------------------

float bf16_rounded(float value) { return __bfloat162float(__float2bfloat16_rn(value)); }

TEST(LeafExpansionTest, UnitTriangle) {
  LeafRun const run = run_leaves<Triangle>({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}});
  AABB const& box = run.boxes[0];  // the single leaf cluster is node 0
  expect_same_corners(box.min, Vec3_f16::from_float({0, 0, 0}), "min");
  expect_same_corners(box.max, Vec3_f16::from_float({1, 1, 0}), "max");
  EXPECT_FLOAT_EQ(box.com.x, 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(box.com.y, 1.0f / 3.0f);
  EXPECT_EQ(box.com.z, 0.0f);
  EXPECT_TRUE(same_bits(box.radius, __float2half_rn(std::sqrt(5.0f) / 3.0f)));

  TailorCoefficients const c = TailorCoefficients::from_f16(run.coefficients[0]);
  EXPECT_EQ(c.zero_order.x, 0.0f);
  EXPECT_EQ(c.zero_order.y, 0.0f);
  EXPECT_EQ(c.zero_order.z, 0.5f);
  for (float value : c.first_order.m) EXPECT_EQ(value, 0.0f);
  for (unsigned a = 0; a < 3; ++a) {
    for (unsigned b = a; b < 3; ++b) {
      for (unsigned i = 0; i < 3; ++i) {
        float expected = 0.0f;
        if (i == 2 && a == 0 && b == 0) expected = bf16_rounded(1.0f / 72.0f);
        if (i == 2 && a == 0 && b == 1) expected = bf16_rounded(-1.0f / 144.0f);
        if (i == 2 && a == 1 && b == 1) expected = bf16_rounded(1.0f / 72.0f);
        EXPECT_EQ(c.second_order(a, b, i), expected) << "T(" << a << b << ", " << i << ")";
      }
    }
  }
  EXPECT_EQ(run.arrival_weights[0], kUntouchedWeight);  // no internal node: the climb stops at once
  expect_untouched_bytes(run, "unit triangle");
}

TEST(LeafExpansionTest, SinglePoint) {
  Vec3 const p{1.5f, -2.25f, 3.0f};
  Vec3 const n{0.25f, -0.5f, 2.0f};
  LeafRun const run = run_leaves<PointNormal>({{p, n}});
  AABB const& box = run.boxes[0];
  expect_same_corners(box.min, Vec3_f16::from_float(p), "min");
  expect_same_corners(box.max, Vec3_f16::from_float(p), "max");
  EXPECT_EQ(box.com.x, p.x);
  EXPECT_EQ(box.com.y, p.y);
  EXPECT_EQ(box.com.z, p.z);
  EXPECT_EQ(__half2float(box.radius), 0.0f);
  TailorCoefficients const c = TailorCoefficients::from_f16(run.coefficients[0]);
  EXPECT_EQ(c.zero_order.x, n.x);
  EXPECT_EQ(c.zero_order.y, n.y);
  EXPECT_EQ(c.zero_order.z, n.z);
  for (float value : c.first_order.m) EXPECT_EQ(value, 0.0f);
  for (float value : c.second_order.t) EXPECT_EQ(value, 0.0f);
}

// ---- Weights of the climb -------------------------------------------------------------------------------------

// Weight below every node as the climb forms it: left + right in float32, leaves given.
float subtree_weight(LeafRun const& run, unsigned node, std::vector<float> const& leaf_weights) {
  if (BinaryNode::is_leaf(node, run.leaf_count - 1)) return leaf_weights[node - (run.leaf_count - 1)];
  return subtree_weight(run, run.nodes[node].left, leaf_weights) +
         subtree_weight(run, run.nodes[node].right, leaf_weights);
}

TEST(LeafExpansionTest, ZeroAreaClustersClimbWithTinyWeight) {
  // Collinear triangles far from the origin, 70 of them: three clusters without area.
  std::vector<Triangle> degenerate;
  for (int i = 0; i < 70; ++i) {
    float const s = static_cast<float>(i);
    degenerate.push_back({{4 + s, 5, 6}, {5 + s, 6, 7}, {7 + s, 8, 9}});
  }
  LeafRun const run = run_leaves(degenerate);
  ASSERT_EQ(run.leaf_count, 3u);
  for (unsigned k = 0; k < 3; ++k) {
    std::vector<Triangle> const cluster = cluster_of(degenerate, k);
    Reference const r = reference(cluster);
    AABB const& box = run.boxes[2 + k];
    std::string const label = "cluster " + std::to_string(k);
    expect_same_corners(box.min, r.min, label);
    expect_same_corners(box.max, r.max, label);
    EXPECT_EQ(box.com.x, 0.0f) << label;  // no weight: the centre falls back to the origin
    EXPECT_EQ(box.com.y, 0.0f) << label;
    EXPECT_EQ(box.com.z, 0.0f) << label;
    EXPECT_NEAR(__half2float(box.radius), r.radius, 1e-3 * r.radius) << label;  // farthest vertex from the origin
    TailorCoefficients const c = TailorCoefficients::from_f16(run.coefficients[k]);
    for (float value : c.first_order.m) EXPECT_EQ(value, 0.0f) << label;
    for (float value : c.second_order.t) EXPECT_EQ(value, 0.0f) << label;
    EXPECT_EQ(c.zero_order.length2(), 0.0f) << label;
  }
  std::vector<float> const tiny(3, 1e-10f);
  for (unsigned i = 0; i < 2; ++i) EXPECT_EQ(run.arrival_weights[i], subtree_weight(run, i, tiny)) << "node " << i;
  EXPECT_EQ(run.boxes[0].com.x, 0.0f);

  // Next to a cluster with area, a weightless sibling hardly moves the parent's centre.
  std::vector<Triangle> mixed(degenerate.begin(), degenerate.begin() + 32);
  for (int i = 0; i < 32; ++i) {
    float const s = 0.1f * static_cast<float>(i);
    mixed.push_back({{s, 0, 1}, {s + 1, 0, 1}, {s, 2, 1}});
  }
  LeafRun const pair = run_leaves(mixed, {0, 1});
  Reference const with_area = reference(cluster_of(mixed, 1));
  EXPECT_FLOAT_EQ(pair.arrival_weights[0], static_cast<float>(with_area.weight) + 1e-10f);
  AABB const& root = pair.boxes[0];
  AABB const& area_leaf = pair.boxes[2];
  EXPECT_FLOAT_EQ(root.com.x, area_leaf.com.x);
  EXPECT_FLOAT_EQ(root.com.y, area_leaf.com.y);
  EXPECT_FLOAT_EQ(root.com.z, area_leaf.com.z);
}

TEST(LeafExpansionTest, PointsWeighOneEach) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-3.0f, 5.0f);
  std::vector<PointNormal> points(32 + 32 + 5);
  for (PointNormal& p : points) p = {{coordinate(random), coordinate(random), coordinate(random)}, {0, 0, 0}};

  LeafRun const single = run_leaves(cluster_of(points, 0));
  Reference const r = reference(cluster_of(points, 0));
  EXPECT_NEAR(single.boxes[0].com.x, r.centre.v[0], 1e-5);  // the mean of the 32 points
  EXPECT_NEAR(single.boxes[0].com.y, r.centre.v[1], 1e-5);
  EXPECT_NEAR(single.boxes[0].com.z, r.centre.v[2], 1e-5);
  TailorCoefficients const c = TailorCoefficients::from_f16(single.coefficients[0]);
  for (float value : c.first_order.m) EXPECT_EQ(value, 0.0f);  // zero normals: no moments, yet a centre

  LeafRun const run = run_leaves(points);
  std::vector<float> const counts = {32.0f, 32.0f, 5.0f};
  for (unsigned i = 0; i < 2; ++i) EXPECT_EQ(run.arrival_weights[i], subtree_weight(run, i, counts)) << "node " << i;
  Reference const all = reference(points);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(d3(run.boxes[0].com).v[i], all.centre.v[i], 1e-5) << "root centre " << i;
}

// ---- Random clusters ------------------------------------------------------------------------------------------

std::vector<Triangle> random_triangles(unsigned count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> place(-20.0f, 20.0f);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
  std::vector<Triangle> triangles(count);
  Vec3 base{};
  for (unsigned i = 0; i < count; ++i) {
    if (i % 32 == 0) base = {place(random), place(random), place(random)};  // clusters stay compact
    auto const vertex = [&] { return base + Vec3{offset(random), offset(random), offset(random)}; };
    triangles[i] = {vertex(), vertex(), vertex()};
  }
  return triangles;
}

std::vector<PointNormal> random_points(unsigned count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> place(-20.0f, 20.0f);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
  std::vector<PointNormal> points(count);
  Vec3 base{};
  for (unsigned i = 0; i < count; ++i) {
    if (i % 32 == 0) base = {place(random), place(random), place(random)};
    points[i] = {base + Vec3{offset(random), offset(random), offset(random)},
                 Vec3{offset(random), offset(random), offset(random)} * 0.3f};
  }
  return points;
}

// Every leaf against the float64 evaluation; every internal node against its children.
template <typename T>
void check_random_run(std::vector<T> const& primitives, std::string const& label) {
  LeafRun const run = run_leaves(primitives);
  unsigned const leaves = run.leaf_count;
  std::vector<double> leaf_weight(leaves);
  for (unsigned k = 0; k < leaves; ++k) {
    Reference const r = reference(cluster_of(primitives, k));
    leaf_weight[k] = r.weight;
    expect_leaf_matches(run.boxes[leaves - 1 + k], run.coefficients[k], r, label + ", cluster " + std::to_string(k));
  }
  expect_untouched_bytes(run, label);
  if (leaves < 2) return;

  Reference const all = reference(primitives);
  EXPECT_NEAR(run.arrival_weights[0], all.weight, 1e-5 * all.weight) << label << ": total weight";
  auto const weight_of = [&](unsigned node) {
    return BinaryNode::is_leaf(node, leaves - 1) ? leaf_weight[node - (leaves - 1)] : run.arrival_weights[node];
  };
  for (unsigned i = 0; i + 1 < leaves; ++i) {
    std::string const node_label = label + ", node " + std::to_string(i);
    AABB const& box = run.boxes[i];
    AABB const& left = run.boxes[run.nodes[i].left];
    AABB const& right = run.boxes[run.nodes[i].right];
    expect_same_corners(
        box.min, {__hmin(left.min.x, right.min.x), __hmin(left.min.y, right.min.y), __hmin(left.min.z, right.min.z)},
        node_label + " min");
    expect_same_corners(
        box.max, {__hmax(left.max.x, right.max.x), __hmax(left.max.y, right.max.y), __hmax(left.max.z, right.max.z)},
        node_label + " max");
    double const w_left = weight_of(run.nodes[i].left);
    double const w_right = weight_of(run.nodes[i].right);
    EXPECT_NEAR(run.arrival_weights[i], w_left + w_right, 1e-5 * (w_left + w_right)) << node_label;
    D3 const l = d3(left.com), r = d3(right.com), c = d3(box.com);
    for (int a = 0; a < 3; ++a) {
      double const mean = (w_left * l.v[a] + w_right * r.v[a]) / (w_left + w_right);
      EXPECT_NEAR(c.v[a], mean, 1e-5 * (1.0 + std::abs(l.v[a]) + std::abs(r.v[a]))) << node_label << " centre " << a;
    }
  }
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(d3(run.boxes[0].com).v[a], all.centre.v[a], 1e-4 * (1.0 + norm(all.centre)))
        << label << ": root centre";
  }
}

TEST(LeafExpansionTest, RandomClustersMatchFloat64Evaluation) {
  struct SizeCase {
    char const* label;
    unsigned count;
  };
  // Partial clusters have empty lanes; they must change neither box, centre, radius nor coefficients.
  std::vector<SizeCase> const cases = {{"one partial cluster", 7},
                                       {"full clusters", 64},
                                       {"partial last cluster", 32 * 5 + 13},
                                       {"many clusters", 32 * 40 + 1}};
  unsigned seed = 1;
  for (SizeCase const& c : cases) {
    check_random_run(random_triangles(c.count, seed++), std::string("triangles, ") + c.label);
    check_random_run(random_points(c.count, seed++), std::string("points, ") + c.label);
  }
  // Enough clusters that many climbs meet at shared ancestors.
  check_random_run(random_points(32 * 300 - 3, seed), "points, 300 clusters");
}

}  // namespace
