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
};

class BoundaryHierarchy {
 public:
  // Edges per leaf and children per cluster.
  static constexpr unsigned kLeafEdges = 8;
  static constexpr unsigned kBranching = 8;
  // A cluster with more net endpoints than this is always opened.
  static constexpr unsigned kMostSpokes = 8;
  // Fewer edges are summed by the plain sum alone (one leaf without expansion): on the teapot's 160 the
  // hierarchy was slower, on 256 edges of 32 open parts faster.
  static constexpr unsigned kLeastEdges = 192;
  // A cluster's expansion is summed where the query lies beyond this many radii from its centre: at 6 the
  // benchmark's 512 open parts were off by 1.4e-5, at 7 by 5.5e-6 (benchmarks/antipodal_figures.md).
  static constexpr float kBeta = 7.0f;
  // The deepest hierarchy the walk's stack holds: 8^15 leaves.
  static constexpr unsigned kMostLevels = 16;

  BoundaryHierarchy() = default;
  // The hierarchy of `edges` (host memory, rows of BoundaryEdgesView).
  explicit BoundaryHierarchy(BoundaryEdgesView const& edges);

  // The boundary's strips at q (in the frame) towards `towards_strips` (the unit vector -d); on the surface, those
  // of edges through the query left out. `grazing` as strip_term sets it.
  __forceinline__ double strips(Vec3 const& q, antipodal::Double3 const& towards_strips, bool on_surface,
                                bool& grazing) const;

  // The clusters (the root last), and the spokes and the edges as rows of BoundaryEdgesView.
  std::vector<BoundaryCluster> const& clusters() const { return clusters_; }
  BoundaryEdgesView spokes() const { return {spokes_.data(), spoke_count_}; }
  BoundaryEdgesView edges() const { return {edges_.data(), edge_count_}; }

 private:
  struct Range {
    unsigned first, end;
  };

  unsigned edge_count_ = 0;
  unsigned spoke_count_ = 0;
  std::vector<float> edges_;               // rows of BoundaryEdgesView, the edges along their loops
  std::vector<float> spokes_;              // the same rows: (centre, endpoint, -n_v) of every cluster with an expansion
  std::vector<BoundaryCluster> clusters_;  // the root last
};

// Whether the ray from q along -towards (unit) certainly misses the sphere: beyond its radius from the ray by the
// roundings of the float32 distances (relative to the query's and the centre's magnitudes and their distance).
__forceinline__ bool ray_misses_sphere(Vec3 const& q, Vec3 const& along, Vec3 const& centre, float radius) {
  Vec3 const w = centre - q;
  float const distance_sq = w.length2();
  float const ahead = w.dot(along);
  float const off_ray_sq = ahead > 0.0f ? distance_sq - ahead * ahead : distance_sq;
  float const magnitude = antipodal::larger(antipodal::larger(fabsf(q.x), fabsf(q.y)), fabsf(q.z)) +
                          antipodal::larger(antipodal::larger(fabsf(centre.x), fabsf(centre.y)), fabsf(centre.z));
  float const clearance = radius * 1.0009765625f + 0x1p-20f * magnitude;
  return off_ray_sq > clearance * clearance + 0x1p-18f * distance_sq;
}

__forceinline__ double BoundaryHierarchy::strips(Vec3 const& q, antipodal::Double3 const& towards_strips,
                                                 bool on_surface, bool& grazing) const {
  if (clusters_.empty()) return 0.0;
  Vec3 const along{static_cast<float>(-towards_strips.x), static_cast<float>(-towards_strips.y),
                   static_cast<float>(-towards_strips.z)};
  float const beta_sq = kBeta * kBeta;
  double sum = 0.0;
  // Sibling ranges still to visit: a visited range adds at most kBranching - 1 beside the one it replaces.
  Range stack[kBranching * kMostLevels];
  unsigned size = 0;
  auto const root = static_cast<unsigned>(clusters_.size() - 1);
  stack[size++] = {root, root + 1};
  while (size > 0) {
    Range const range = stack[--size];
    unsigned const count = range.end - range.first;
    BoundaryCluster const* const siblings = clusters_.data() + range.first;
    // Every sibling's test and expansion in one pass without branches (vector registers), then what each needs.
    float far_value[kBranching];
    int far[kBranching];
    for (unsigned k = 0; k < count; ++k) {
      BoundaryCluster const& cluster = siblings[k];
      Vec3 const w = cluster.centre - q;
      bool const beyond_beta = w.length2() > beta_sq * (cluster.radius * cluster.radius);
      far[k] = beyond_beta & ray_misses_sphere(q, along, cluster.centre, cluster.radius);
      float const value = compute_node_approximation_f32(q, cluster.centre, cluster.fan);
      far_value[k] = far[k] ? value : 0.0f;
    }
    for (unsigned k = 0; k < count; ++k) {
      BoundaryCluster const& cluster = siblings[k];
      if (far[k]) {
        sum += far_value[k];
        if (cluster.spoke_end > cluster.first_spoke) {
          sum += antipodal::strip_sum(spokes_.data(), spoke_count_, cluster.first_spoke, cluster.spoke_end, q,
                                      towards_strips, on_surface, grazing);
        }
      } else if (cluster.child_count > 0) {
        stack[size++] = {cluster.first_child, cluster.first_child + cluster.child_count};
      } else {
        sum += antipodal::strip_sum(edges_.data(), edge_count_, cluster.first_edge, cluster.edge_end, q, towards_strips,
                                    on_surface, grazing);
      }
    }
  }
  return sum;
}

}  // namespace vortan::host
