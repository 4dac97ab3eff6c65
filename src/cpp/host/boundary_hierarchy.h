// The host's boundary term for meshes with many boundary edges: clusters of edges summed by one far-field
// expansion each, so that the term's cost grows with the clusters near the query and its ray rather than with the
// edge count.
//
// For a cluster K of edges e = (a -> b) of multiplicity m_e about a centre c, the triangle t_e = (c, a, b) is a
// closed loop c -> a -> b -> c, and a triangle's winding number is its crossings plus its three edges' strips, so
//   strip(a -> b) = w(t_e) - crossings(t_e) - strip(c -> a) - strip(b -> c).
// Summed over K the spokes cancel at every vertex whose in- and out-multiplicities agree; only the cluster's net
// endpoints v (n_v = out - in) keep a spoke, and strip(b -> c) = -strip(c -> b):
//   sum_K m_e strip(e) = sum_K m_e w(t_e) - sum_K m_e crossings(t_e) - sum_v n_v strip(c -> v).
// Where the ray from q misses K's bounding sphere about c, no t_e is crossed, and the fan's winding number
// sum_K m_e w(t_e) is smooth around q: far enough away, it is the library's second-order expansion of the fan's
// triangles about c. So a cluster far from q and its ray costs one expansion and a strip per net endpoint (the
// spokes, summed as edges of multiplicity -n_v); a near one is opened down to leaves whose edges are summed as the
// plain sum sums them. The edges are ordered along their loops (loops by the Morton code of their centres) before
// they are cut into clusters, so that a cluster holds few loop pieces and so few net endpoints.
#pragma once

#include <cstdint>
#include <vector>

#include "expansion/evaluation.h"
#include "expansion/layout.h"
#include "kernels/antipodal_walk.h"
#include "tailor_coefficients.h"

namespace vortan::host {

struct BoundaryCluster {
  Vec3 centre;
  float radius;  // of the sphere about the centre holding the cluster's edges; infinite when it has no expansion
  TailorCoefficients fan;
  unsigned first_child, child_count;  // in the clusters; no children for a leaf
  unsigned first_edge, edge_end;      // its edges in the hierarchy's order
  unsigned first_spoke, spoke_end;    // in the spokes
  unsigned family;                    // of its children
};

// The centres, radii and expansions of up to kBranching sibling clusters lane by lane, so that one pass in vector
// registers tests and evaluates them all; lanes beyond `count` have an infinite radius.
inline constexpr unsigned kClusterBranching = 8;
struct ClusterFamily {
  float centre_x[kClusterBranching], centre_y[kClusterBranching], centre_z[kClusterBranching];
  float radius[kClusterBranching];
  float fan[expansion_layout::kRecordValues][kClusterBranching];
  unsigned first, count;  // in the clusters
};

class BoundaryHierarchy {
 public:
  // Edges per leaf and children per cluster.
  static constexpr unsigned kLeafEdges = 8;
  static constexpr unsigned kBranching = kClusterBranching;
  // A cluster with more net endpoints than this is always opened.
  static constexpr unsigned kMostSpokes = 8;
  // Fewer edges are summed by the plain sum alone (one leaf without expansion): on the teapot's 160 the
  // hierarchy was slower, on 256 edges of 32 open parts faster.
  static constexpr unsigned kLeastEdges = 192;
  // A cluster's expansion is summed where the query lies beyond this many radii from its centre: on 512 open
  // parts' 4096 edges the largest error is 1e-5 at 6 and 4e-6 at 7 (benchmarks/bench_boundary_fans.py; a third
  // order gains nothing there: the loops' odd moments about their centres nearly vanish). 8, not 7: scattered
  // caps of larger loops reached 7e-6 and more at 7, 4.6e-6 at 8, for a few per cent of the boundary term's time.
  static constexpr float kBeta = 8.0f;
  // The deepest hierarchy the walk's stack holds (2^32 edges take 11 levels).
  static constexpr unsigned kMostLevels = 16;

  BoundaryHierarchy() = default;
  // The hierarchy of `edges` (host memory, rows of BoundaryEdgesView).
  explicit BoundaryHierarchy(BoundaryEdgesView const& edges);

  // The boundary's strips at q (in the frame) towards `towards_strips` (the unit vector -d); on the surface, those
  // of edges through the query left out. `grazing` as strip_term sets it.
  __forceinline__ double strips(Vec3 const& q, antipodal::Double3 const& towards_strips, bool on_surface,
                                bool& grazing) const;

  // The clusters (the root last) and their families, and the spokes and the edges as rows of BoundaryEdgesView.
  std::vector<BoundaryCluster> const& clusters() const { return clusters_; }
  std::vector<ClusterFamily> const& families() const { return families_; }
  BoundaryEdgesView spokes() const { return {spokes_.data(), spoke_count_}; }
  BoundaryEdgesView edges() const { return {edges_.data(), edge_count_}; }

 private:
  struct Range {
    unsigned first, end;
  };
  void add_family(unsigned first, unsigned count);

  unsigned edge_count_ = 0;
  unsigned spoke_count_ = 0;
  std::vector<float> edges_;               // rows of BoundaryEdgesView, the edges along their loops
  std::vector<float> spokes_;              // the same rows: (centre, endpoint, -n_v) of every cluster with an expansion
  std::vector<BoundaryCluster> clusters_;  // the root last
  std::vector<ClusterFamily> families_;    // the root's alone last
};

// Whether the ray from q along -towards (unit) certainly misses the sphere: beyond its radius from the ray by the
// roundings of the float32 distances (relative to the query's and the centre's magnitudes and their distance).
__forceinline__ bool ray_misses_sphere(Vec3 const& q, Vec3 const& along, Vec3 const& centre, float radius) {
  Vec3 const w = centre - q;
  float const distance_sq = w.length2();
  float const ahead = antipodal::larger(w.dot(along), 0.0f);  // behind the query, the distance to it
  float const off_ray_sq = distance_sq - ahead * ahead;
  float const magnitude = antipodal::larger(antipodal::larger(fabsf(q.x), fabsf(q.y)), fabsf(q.z)) +
                          antipodal::larger(antipodal::larger(fabsf(centre.x), fabsf(centre.y)), fabsf(centre.z));
  float const clearance = radius * 1.0009765625f + 0x1p-20f * magnitude;
  return off_ray_sq > clearance * clearance + 0x1p-18f * distance_sq;
}

// Lane k's expansion at q: compute_node_approximation_f32's terms, read from the lanes and written out without
// inner loops, so that the loop over the lanes is one pass in vector registers.
__forceinline__ float fan_expansion(ClusterFamily const& family, unsigned k, Vec3 const& q) {
  auto const at = [&](int i) { return family.fan[i][k]; };
  Vec3 const d = Vec3{family.centre_x[k], family.centre_y[k], family.centre_z[k]} - q;
  float const s = d.inv_length();
  Vec3 const u = d * s;
  float const zero = fmaf(at(1), u.y, fmaf(at(0), u.x, at(2) * u.z));
  auto const m = [&](int i) { return at(expansion_layout::kFirstOrderAt + i); };
  float const trace = (m(0) + m(4)) + m(8);
  float quadratic = m(0) * (u.x * u.x);
  quadratic = fmaf(m(4), u.y * u.y, quadratic);
  quadratic = fmaf(m(8), u.z * u.z, quadratic);
  quadratic = fmaf(m(1) + m(3), u.x * u.y, quadratic);
  quadratic = fmaf(m(2) + m(6), u.x * u.z, quadratic);
  quadratic = fmaf(m(5) + m(7), u.y * u.z, quadratic);
  float const first = fmaf(-3.0f, quadratic, trace);
  auto const t = [&](int i) { return at(expansion_layout::kSecondOrderAt + i); };
  float const p = fmaf(t(6) + t(13) + t(17), u.z, fmaf(t(3) + t(10) + t(14), u.y, (t(0) + t(4) + t(8)) * u.x));
  float const r = fmaf(t(2) + t(11) + t(17), u.z, fmaf(t(1) + t(10) + t(16), u.y, (t(0) + t(9) + t(15)) * u.x));
  auto const pair = [&](int pair_index, float monomial, float cubic) {
    int const b = 3 * pair_index;
    return fmaf(monomial, fmaf(t(b + 2), u.z, fmaf(t(b + 1), u.y, t(b) * u.x)), cubic);
  };
  float cubic = pair(0, u.x * u.x, 0.0f);
  cubic = pair(1, 2.0f * (u.x * u.y), cubic);
  cubic = pair(2, 2.0f * (u.x * u.z), cubic);
  cubic = pair(3, u.y * u.y, cubic);
  cubic = pair(4, 2.0f * (u.y * u.z), cubic);
  cubic = pair(5, u.z * u.z, cubic);
  float const second = fmaf(15.0f, cubic, fmaf(-6.0f, p, -3.0f * r));
  float const f0 = (s * s) * geometry_constants::kInvFourPi;
  float const f1 = s * f0;
  float const f2 = s * f1;
  return fmaf(f2, second, fmaf(f1, first, f0 * zero));
}

__forceinline__ double BoundaryHierarchy::strips(Vec3 const& q, antipodal::Double3 const& towards_strips,
                                                 bool on_surface, bool& grazing) const {
  if (clusters_.empty()) return 0.0;
  Vec3 const along{static_cast<float>(-towards_strips.x), static_cast<float>(-towards_strips.y),
                   static_cast<float>(-towards_strips.z)};
  float const beta_sq = kBeta * kBeta;
  double sum = 0.0;
  // Opened leaves whose edges follow each other (the walk visits clusters in their edges' order) are summed in one
  // pass.
  Range opened{0, 0};
  auto const sum_opened = [&] {
    if (opened.end > opened.first) {
      sum += antipodal::strip_sum(edges_.data(), edge_count_, opened.first, opened.end, q, towards_strips, on_surface,
                                  grazing);
    }
  };
  // Families still to visit: a visited one adds at most kBranching - 1 beside the one it replaces.
  unsigned stack[kBranching * kMostLevels];
  unsigned size = 0;
  stack[size++] = static_cast<unsigned>(families_.size() - 1);
  while (size > 0) {
    ClusterFamily const& family = families_[stack[--size]];
    BoundaryCluster const* const siblings = clusters_.data() + family.first;
    // Every lane's test and expansion in one pass without branches (vector registers), then what each needs.
    float far_value[kBranching];
    int far[kBranching];
    for (unsigned k = 0; k < kBranching; ++k) {
      Vec3 const centre{family.centre_x[k], family.centre_y[k], family.centre_z[k]};
      float const radius = family.radius[k];
      bool const beyond_beta = (centre - q).length2() > beta_sq * (radius * radius);
      far[k] = beyond_beta & ray_misses_sphere(q, along, centre, radius);
      float const value = fan_expansion(family, k, q);
      far_value[k] = far[k] ? value : 0.0f;
    }
    unsigned opened_families = 0;
    unsigned opened_family[kBranching];
    for (unsigned k = 0; k < family.count; ++k) {
      BoundaryCluster const& cluster = siblings[k];
      if (far[k]) {
        sum += far_value[k];
        if (cluster.spoke_end > cluster.first_spoke) {
          sum += antipodal::strip_sum(spokes_.data(), spoke_count_, cluster.first_spoke, cluster.spoke_end, q,
                                      towards_strips, on_surface, grazing);
        }
      } else if (cluster.child_count > 0) {
        opened_family[opened_families++] = cluster.family;
      } else if (cluster.first_edge == opened.end) {
        opened.end = cluster.edge_end;
      } else {
        sum_opened();
        opened = {cluster.first_edge, cluster.edge_end};
      }
    }
    // The first child on top: clusters are visited in the order of their edges.
    while (opened_families > 0) stack[size++] = opened_family[--opened_families];
  }
  sum_opened();
  return sum;
}

}  // namespace vortan::host
