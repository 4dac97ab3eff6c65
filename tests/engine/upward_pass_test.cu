// The upward coefficient pass on 8-wide hierarchies made by hand: every node's binary32 expansion must equal
// the direct sums of the expansion's definition over the points below it, about the node's own centre, and
// the stored reduced record must be that expansion rounded field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bvh8.h"
#include "device_memory.h"
#include "kernels/bvh8_m2m.h"
#include "tailor_coefficients.h"

namespace {

struct OrientedPoint {
  Vec3 position;
  Vec3 normal;  // scaled normal
};

// An expansion in float64: zero order a, first order m (row = offset, column = normal), second order t in
// the compressed order.
struct Expansion {
  double a[3] = {};
  double m[9] = {};
  double t[18] = {};
};

double component(Vec3 const& v, unsigned i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }

// The definitions summed point by point: a = Σ n, m(i, j) = Σ d_i n_j, t(uv, i) = ½ Σ d_u d_v n_i, d = x - C.
Expansion expansion_about(std::vector<OrientedPoint> const& points, Vec3 const& centre) {
  Expansion e;
  for (auto const& p : points) {
    double d[3];
    double n[3];
    for (unsigned i = 0; i < 3; ++i) {
      d[i] = component(p.position, i) - component(centre, i);
      n[i] = component(p.normal, i);
    }
    for (unsigned i = 0; i < 3; ++i) {
      e.a[i] += n[i];
      for (unsigned j = 0; j < 3; ++j) e.m[3 * i + j] += d[i] * n[j];
    }
    for (unsigned u = 0; u < 3; ++u) {
      for (unsigned v = u; v < 3; ++v) {
        for (unsigned i = 0; i < 3; ++i) e.t[3 * tensor3_pair(u, v) + i] += 0.5 * d[u] * d[v] * n[i];
      }
    }
  }
  return e;
}

Expansion as_expansion(TailorCoefficients const& c) {
  Expansion e;
  for (unsigned i = 0; i < 3; ++i) e.a[i] = component(c.zero_order, i);
  std::copy(std::begin(c.first_order.m), std::end(c.first_order.m), e.m);
  std::copy(std::begin(c.second_order.t), std::end(c.second_order.t), e.t);
  return e;
}

// Stored the way the leaf kernel stores a cluster: binary32 sums, then each field rounded.
TailorCoefficientsF16 leaf_record(Expansion const& e) {
  TailorCoefficients full;
  full.zero_order = {static_cast<float>(e.a[0]), static_cast<float>(e.a[1]), static_cast<float>(e.a[2])};
  for (int k = 0; k < 9; ++k) full.first_order.m[k] = static_cast<float>(e.m[k]);
  for (int k = 0; k < 18; ++k) full.second_order.t[k] = static_cast<float>(e.t[k]);
  TailorCoefficientsF16 reduced;
  std::memset(&reduced, 0, sizeof reduced);
  reduced.zero_order = full.zero_order;
  reduced.first_order = full.first_order;
  reduced.second_order = full.second_order;
  return reduced;
}

Vec3 mean_position(std::vector<OrientedPoint> const& points) {
  double sum[3] = {};
  for (auto const& p : points) {
    for (unsigned i = 0; i < 3; ++i) sum[i] += component(p.position, i);
  }
  double const n = static_cast<double>(points.size());
  return {static_cast<float>(sum[0] / n), static_cast<float>(sum[1] / n), static_cast<float>(sum[2] / n)};
}

// An 8-wide hierarchy with the inputs of the upward pass. Leaf clusters are numbered in a shuffled order, so
// that neither slot positions nor node indices tell which cluster a slot holds.
struct Hierarchy {
  std::vector<BVH8Node> nodes;
  std::vector<LeafPointers> leaf_pointers;
  std::vector<unsigned> parents;
  std::vector<unsigned> child_counts;
  std::vector<unsigned> leaf_owner;
  std::vector<std::vector<OrientedPoint>> leaf_points;
  std::vector<AABB> leaf_boxes;
  std::vector<TailorCoefficientsF16> leaf_coefficients;
  std::vector<std::vector<unsigned>> leaves_below;  // per node

  unsigned leaf_count() const { return static_cast<unsigned>(leaf_points.size()); }

  // Gives leaf cluster k these points, its centre their mean and its coefficients about that centre.
  void set_leaf(unsigned k, std::vector<OrientedPoint> points) {
    leaf_points[k] = std::move(points);
    leaf_boxes[k] = {};
    leaf_boxes[k].com = mean_position(leaf_points[k]);
    leaf_coefficients[k] = leaf_record(expansion_about(leaf_points[k], leaf_boxes[k].com));
  }
  std::vector<OrientedPoint> points_below(unsigned node) const {
    std::vector<OrientedPoint> points;
    for (unsigned k : leaves_below[node]) points.insert(points.end(), leaf_points[k].begin(), leaf_points[k].end());
    return points;
  }
  // Every node centred on the mean of the points below it.
  void centre_nodes_on_their_points() {
    for (unsigned node = 0; node < nodes.size(); ++node) nodes[node].com = mean_position(points_below(node));
  }
};

std::vector<OrientedPoint> random_cluster(std::mt19937& random) {
  std::uniform_real_distribution<float> space(-2.0f, 2.0f);
  std::uniform_real_distribution<float> spread(-0.3f, 0.3f);
  std::uniform_real_distribution<float> normal(-1.0f, 1.0f);
  std::uniform_int_distribution<int> size(1, 4);
  Vec3 const centre{space(random), space(random), space(random)};
  std::vector<OrientedPoint> points(size(random));
  for (auto& p : points) {
    p.position = centre + Vec3{spread(random), spread(random), spread(random)};
    p.normal = {normal(random), normal(random), normal(random)};
  }
  return points;
}

// Nodes in breadth-first order, each given by its occupied slots: 'L' a leaf cluster, 'I' the next node.
Hierarchy make_hierarchy(std::vector<std::string> const& slots, unsigned seed) {
  std::mt19937 random(seed);
  Hierarchy h;
  auto const node_count = static_cast<unsigned>(slots.size());
  h.nodes.assign(node_count, BVH8Node{});
  h.leaf_pointers.assign(node_count, LeafPointers{});
  h.parents.assign(node_count, kNoNode);
  h.child_counts.assign(node_count, 0);
  h.leaves_below.assign(node_count, {});
  std::vector<std::pair<unsigned, unsigned>> leaf_slots;  // (node, slot) in order of appearance
  unsigned next_node = 1;
  for (unsigned node = 0; node < node_count; ++node) {
    if (slots[node].empty() || slots[node].size() > 8) throw std::invalid_argument("a node has 1 to 8 slots");
    h.nodes[node].child_base = next_node;
    h.child_counts[node] = static_cast<unsigned>(slots[node].size());
    for (unsigned s = 0; s < 8; ++s) h.leaf_pointers[node].leaf_index[s] = kNoNode;
    for (unsigned s = 0; s < slots[node].size(); ++s) {
      if (slots[node][s] == 'I') {
        h.nodes[node].setChildMeta(s, ChildType::Internal);
        h.parents[next_node++] = node;
      } else {
        h.nodes[node].setChildMeta(s, ChildType::Leaf);
        leaf_slots.emplace_back(node, s);
      }
    }
  }
  if (next_node != node_count) throw std::invalid_argument("every node but the root is some node's child");

  std::vector<unsigned> cluster(leaf_slots.size());
  for (unsigned j = 0; j < cluster.size(); ++j) cluster[j] = j;
  std::shuffle(cluster.begin(), cluster.end(), random);
  h.leaf_owner.assign(cluster.size(), kNoNode);
  h.leaf_points.assign(cluster.size(), {});
  h.leaf_boxes.assign(cluster.size(), AABB{});
  h.leaf_coefficients.assign(cluster.size(), TailorCoefficientsF16{});
  for (unsigned j = 0; j < cluster.size(); ++j) {
    auto const [node, slot] = leaf_slots[j];
    h.leaf_pointers[node].leaf_index[slot] = cluster[j];
    h.leaf_owner[cluster[j]] = node;
    h.leaves_below[node].push_back(cluster[j]);
    h.set_leaf(cluster[j], random_cluster(random));
  }
  // Children come after their parents in breadth-first order.
  for (unsigned node = node_count; node-- > 1;) {
    auto& above = h.leaves_below[h.parents[node]];
    above.insert(above.end(), h.leaves_below[node].begin(), h.leaves_below[node].end());
  }
  h.centre_nodes_on_their_points();
  return h;
}

// Random hierarchy four levels deep: the root's eight slots are nodes, deeper nodes hold 2 to 8 slots that
// are nodes less and less often.
Hierarchy make_random_hierarchy(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> slot_count(2, 8);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  double const internal_chance[] = {1.0, 0.8, 0.4, 0.0};
  std::vector<std::string> slots;
  std::vector<unsigned> depth = {0};
  for (std::size_t node = 0; node < depth.size(); ++node) {
    std::string pattern(depth[node] == 0 ? 8 : slot_count(random), 'L');
    for (char& slot : pattern) {
      if (chance(random) < internal_chance[depth[node]]) {
        slot = 'I';
        depth.push_back(depth[node] + 1);
      }
    }
    slots.push_back(pattern);
  }
  return make_hierarchy(slots, seed);
}

struct PassResult {
  std::vector<TailorCoefficientsF16> reduced;
  std::vector<TailorCoefficients> scratch;
  std::vector<unsigned> counters;
};

constexpr unsigned char kUntouched = 0xA5;

// Runs the pass on its own stream; node outputs start filled with kUntouched bytes.
PassResult run_upward_pass(Hierarchy const& h) {
  std::size_t const node_slots = std::max<std::size_t>(h.nodes.size(), 1);
  std::vector<TailorCoefficientsF16> reduced_fill(node_slots);
  std::vector<TailorCoefficients> scratch_fill(node_slots);
  std::memset(static_cast<void*>(reduced_fill.data()), kUntouched, sizeof(TailorCoefficientsF16) * node_slots);
  std::memset(static_cast<void*>(scratch_fill.data()), kUntouched, sizeof(TailorCoefficients) * node_slots);

  DeviceCopy<BVH8Node> nodes(h.nodes);
  DeviceCopy<unsigned> parents(h.parents);
  DeviceCopy<AABB> leaf_boxes(h.leaf_boxes);
  DeviceCopy<TailorCoefficientsF16> leaf_coefficients(h.leaf_coefficients);
  DeviceCopy<unsigned> leaf_owner(h.leaf_owner);
  DeviceCopy<LeafPointers> leaf_pointers(h.leaf_pointers);
  DeviceCopy<TailorCoefficientsF16> reduced(reduced_fill);
  DeviceCopy<TailorCoefficients> scratch(scratch_fill);
  DeviceCopy<unsigned> child_counts(h.child_counts);
  DeviceCopy<unsigned> counters(std::vector<unsigned>(node_slots, 0));

  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  compute_internal_tailor_coefficients_m2m(nodes.get(), parents.get(), leaf_boxes.get(), leaf_coefficients.get(),
                                           leaf_owner.get(), leaf_pointers.get(), reduced.get(), scratch.get(),
                                           child_counts.get(), h.leaf_count(), counters.get(), stream);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  return {to_host(reduced.get(), node_slots), to_host(scratch.get(), node_slots), to_host(counters.get(), node_slots)};
}

// The node's binary32 expansion against the direct sums over its points. The leaf records feed the pass in
// half (relative error 2^-11) and bfloat16 (2^-8); the translation carries each child's error with the size
// of its terms, so the bound is the sum over leaves of |terms| times those precisions (doubled), plus a
// little for the binary32 arithmetic. A wrong index, factor or child is off by the size of a term.
void expect_direct_sums(Hierarchy const& h, PassResult const& result, unsigned node) {
  Vec3 const centre = h.nodes[node].com;
  Expansion const expected = expansion_about(h.points_below(node), centre);
  Expansion bound;
  for (unsigned k : h.leaves_below[node]) {
    Expansion const leaf = as_expansion(TailorCoefficients::from_f16(h.leaf_coefficients[k]));
    double t[3];
    for (unsigned i = 0; i < 3; ++i) t[i] = component(h.leaf_boxes[k].com, i) - component(centre, i);
    for (unsigned j = 0; j < 3; ++j) bound.a[j] += 0x1p-10 * std::abs(leaf.a[j]);
    for (unsigned i = 0; i < 3; ++i) {
      for (unsigned j = 0; j < 3; ++j) {
        bound.m[3 * i + j] += 0x1p-10 * (std::abs(leaf.m[3 * i + j]) + std::abs(t[i] * leaf.a[j]));
      }
    }
    for (unsigned u = 0; u < 3; ++u) {
      for (unsigned v = u; v < 3; ++v) {
        unsigned const pair = tensor3_pair(u, v);
        for (unsigned i = 0; i < 3; ++i) {
          double const translated_terms =
              0.5 * (std::abs(t[u] * leaf.m[3 * v + i]) + std::abs(t[v] * leaf.m[3 * u + i]) +
                     std::abs(t[u] * t[v] * leaf.a[i]));
          bound.t[3 * pair + i] += 0x1p-7 * (std::abs(leaf.t[3 * pair + i]) + translated_terms);
        }
      }
    }
  }
  Expansion const got = as_expansion(result.scratch[node]);
  constexpr double kArithmetic = 1e-6;
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(got.a[j], expected.a[j], bound.a[j] + kArithmetic) << "node " << node;
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(got.m[k], expected.m[k], bound.m[k] + kArithmetic) << "node " << node;
  for (int k = 0; k < 18; ++k) EXPECT_NEAR(got.t[k], expected.t[k], bound.t[k] + kArithmetic) << "node " << node;
}

// The stored record is the binary32 expansion rounded field by field (padding aside).
void expect_reduced_is_rounded_scratch(PassResult const& result, unsigned node) {
  TailorCoefficients const& s = result.scratch[node];
  TailorCoefficientsF16 rounded;
  rounded.zero_order = s.zero_order;
  rounded.first_order = s.first_order;
  rounded.second_order = s.second_order;
  TailorCoefficientsF16 const& stored = result.reduced[node];
  EXPECT_EQ(std::memcmp(&stored.zero_order, &rounded.zero_order, sizeof rounded.zero_order), 0) << "node " << node;
  EXPECT_EQ(std::memcmp(&stored.first_order, &rounded.first_order, sizeof rounded.first_order), 0) << "node " << node;
  EXPECT_EQ(std::memcmp(&stored.second_order, &rounded.second_order, sizeof rounded.second_order), 0)
      << "node " << node;
}

void expect_every_node_correct(Hierarchy const& h, PassResult const& result) {
  for (unsigned node = 0; node < h.nodes.size(); ++node) {
    expect_direct_sums(h, result, node);
    expect_reduced_is_rounded_scratch(result, node);
    EXPECT_EQ(result.counters[node], h.child_counts[node]) << "each child arrives once at node " << node;
  }
}

TEST(UpwardPass, EveryNodeEqualsDirectSumsInAnySlotPattern) {
  struct Case {
    char const* label;
    std::vector<std::string> slots;
  };
  std::vector<Case> const cases = {
      {"two leaves", {"LL"}},
      {"eight leaves", {"LLLLLLLL"}},
      {"eight nodes", {"IIIIIIII", "LL", "LLL", "LL", "LLLL", "LL", "LL", "LLLLLLLL", "LL"}},
      {"leaves and nodes interleaved", {"LILIILLI", "LL", "ILL", "LLLL", "LIL", "LL", "LL"}},
      {"nodes first", {"IIL", "LL", "LLL"}},
      {"node last", {"LLLLLLLI", "LL"}},
      {"three levels", {"ILI", "LIL", "LL", "LLL"}},
  };
  unsigned seed = 1;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    Hierarchy const h = make_hierarchy(c.slots, seed++);
    expect_every_node_correct(h, run_upward_pass(h));
  }
}

TEST(UpwardPass, RandomHierarchiesOverSeveralBlocks) {
  for (unsigned seed : {11u, 12u}) {
    SCOPED_TRACE(seed);
    Hierarchy const h = make_random_hierarchy(seed);
    ASSERT_GT(h.leaf_count(), 256u) << "one thread per leaf cluster: more than one block";
    expect_every_node_correct(h, run_upward_pass(h));
  }
}

TEST(UpwardPass, LoneLeafClusterWritesNothing) {
  Hierarchy h = make_hierarchy({"L"}, 3);
  h.nodes.clear();
  h.leaf_pointers.clear();
  h.parents.clear();
  h.child_counts.clear();
  h.leaf_owner = {kNoNode};
  PassResult const result = run_upward_pass(h);
  auto const* reduced = reinterpret_cast<unsigned char const*>(result.reduced.data());
  auto const* scratch = reinterpret_cast<unsigned char const*>(result.scratch.data());
  EXPECT_TRUE(std::all_of(reduced, reduced + sizeof(TailorCoefficientsF16), [](auto b) { return b == kUntouched; }));
  EXPECT_TRUE(std::all_of(scratch, scratch + sizeof(TailorCoefficients), [](auto b) { return b == kUntouched; }));
  EXPECT_EQ(result.counters[0], 0u);
}

// A child at the node's own centre, beside a leaf cluster whose points have zero normals (zero record):
// the node's expansion is the child's, unchanged.
TEST(UpwardPass, ChildAtTheNodeCentreIsAddedUnchanged) {
  struct Case {
    char const* label;
    std::vector<std::string> slots;
  };
  for (Case const& c : {Case{"leaf child", {"LL"}}, Case{"node child", {"LI", "LLL"}}}) {
    SCOPED_TRACE(c.label);
    Hierarchy h = make_hierarchy(c.slots, 5);
    unsigned const zero_leaf = h.leaf_pointers[0].leaf_index[0];
    auto points = h.leaf_points[zero_leaf];
    for (auto& p : points) p.normal = {0.0f, 0.0f, 0.0f};
    h.set_leaf(zero_leaf, points);
    bool const leaf_child = c.slots[0][1] == 'L';
    h.nodes[0].com = leaf_child ? h.leaf_boxes[h.leaf_pointers[0].leaf_index[1]].com : h.nodes[1].com;

    PassResult const result = run_upward_pass(h);
    TailorCoefficients const child =
        leaf_child ? TailorCoefficients::from_f16(h.leaf_coefficients[h.leaf_pointers[0].leaf_index[1]])
                   : result.scratch[1];
    Expansion const expected = as_expansion(child);
    Expansion const got = as_expansion(result.scratch[0]);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(got.a[j], expected.a[j]) << j;
    for (int k = 0; k < 9; ++k) EXPECT_EQ(got.m[k], expected.m[k]) << k;
    for (int k = 0; k < 18; ++k) EXPECT_EQ(got.t[k], expected.t[k]) << k;
    expect_reduced_is_rounded_scratch(result, 0);
  }
}

// One point of scaled normal n at offset t from the node's centre, translated from its own leaf cluster
// (centred on it: first and second order 0), gives A = n, M(i, j) = t_i n_j, T(uv, i) = ½ t_u t_v n_i with
// n as the leaf record holds it in half. The offsets are short binary fractions, so t and every product
// of its components are exact and each expected element is one rounding of an exact value.
TEST(UpwardPass, SinglePointTranslatesToItsMoments) {
  struct Case {
    Vec3 offset;
    Vec3 normal;
  };
  std::vector<Case> const cases = {
      {{0.75f, 0.3125f, -1.5f}, {0.3f, -0.7f, 0.2f}},
      {{0.0f, 0.0f, 3.0f}, {1.0f, 0.0f, 0.0f}},
      {{-2.5f, 1.125f, 0.0625f}, {-0.001f, 2.5f, 1.0f / 3.0f}},
  };
  Vec3 const centre{0.5f, -1.25f, 2.0f};
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(n);
    Hierarchy h = make_hierarchy({"LL"}, 7);
    unsigned const point_leaf = h.leaf_pointers[0].leaf_index[0];
    unsigned const zero_leaf = h.leaf_pointers[0].leaf_index[1];
    h.set_leaf(point_leaf, {{centre + cases[n].offset, cases[n].normal}});
    h.set_leaf(zero_leaf, {{centre + Vec3{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}}});
    h.nodes[0].com = centre;
    PassResult const result = run_upward_pass(h);

    Vec3 const half_normal = Vec3::from_f16(Vec3_f16::from_float(cases[n].normal));
    Expansion const got = as_expansion(result.scratch[0]);
    for (unsigned i = 0; i < 3; ++i) {
      double const t_i = component(cases[n].offset, i);
      double const n_i = component(half_normal, i);
      EXPECT_EQ(got.a[i], n_i);
      EXPECT_NEAR(got.a[i], component(cases[n].normal, i), 0x1p-11 * std::abs(component(cases[n].normal, i)));
      for (unsigned j = 0; j < 3; ++j) {
        EXPECT_EQ(got.m[3 * i + j], static_cast<float>(t_i * component(half_normal, j))) << i << j;
      }
    }
    for (unsigned u = 0; u < 3; ++u) {
      for (unsigned v = u; v < 3; ++v) {
        double const half_tt = 0.5 * component(cases[n].offset, u) * component(cases[n].offset, v);
        for (unsigned i = 0; i < 3; ++i) {
          EXPECT_EQ(got.t[3 * tensor3_pair(u, v) + i], static_cast<float>(half_tt * component(half_normal, i)))
              << u << v << i;
        }
      }
    }
  }
}

}  // namespace
