#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include "expansion/layout.h"
#include "host/boundary_edges.h"
#include "host/boundary_hierarchy.h"

namespace vortan::host {
namespace {

using Point = std::array<double, 3>;
using PositionKey = std::array<std::uint32_t, 3>;

// Bit patterns compare exactly; -0 and +0 are one position.
PositionKey key_of(float x, float y, float z) {
  PositionKey key;
  float const values[3] = {x + 0.0f, y + 0.0f, z + 0.0f};
  for (int k = 0; k < 3; ++k) std::memcpy(&key[k], &values[k], sizeof(float));
  return key;
}

struct Edge {
  Point a, b;
  double multiplicity;
  PositionKey a_key, b_key;
};

std::vector<Edge> edges_of(BoundaryEdgesView const& view) {
  std::vector<Edge> edges(view.count);
  auto const row = [&](unsigned r, unsigned e) { return view.data[std::uint64_t{r} * view.count + e]; };
  for (unsigned e = 0; e < view.count; ++e) {
    edges[e] = {{row(0, e), row(1, e), row(2, e)},
                {row(3, e), row(4, e), row(5, e)},
                row(6, e),
                key_of(row(0, e), row(1, e), row(2, e)),
                key_of(row(3, e), row(4, e), row(5, e))};
  }
  return edges;
}

// 10 bits per axis, interleaved.
std::uint32_t morton_code(Point const& p, Point const& low, Point const& high) {
  std::uint32_t code = 0;
  for (int axis = 0; axis < 3; ++axis) {
    double const extent = high[axis] - low[axis];
    double const scaled = extent > 0.0 ? (p[axis] - low[axis]) / extent * 1023.0 : 0.0;
    auto const cell = static_cast<std::uint32_t>(std::clamp(scaled, 0.0, 1023.0));
    for (int bit = 0; bit < 10; ++bit) code |= ((cell >> bit) & 1u) << (3 * bit + axis);
  }
  return code;
}

// The edges along their loops: from each edge not yet taken, on through an untaken edge leaving the last one's end
// until there is none; the loops (or chains, where multiplicities leave the walk stuck) in the Morton order of
// their centres.
std::vector<Edge> along_loops(std::vector<Edge> const& edges) {
  std::map<PositionKey, std::vector<unsigned>> leaving;
  for (unsigned e = 0; e < edges.size(); ++e) leaving[edges[e].a_key].push_back(e);
  std::map<PositionKey, std::size_t> next_of;  // the first of a vertex's leaving edges that may be untaken
  std::vector<bool> taken(edges.size(), false);
  std::vector<std::vector<unsigned>> loops;
  for (unsigned start = 0; start < edges.size(); ++start) {
    if (taken[start]) continue;
    std::vector<unsigned> loop;
    for (unsigned e = start;;) {
      taken[e] = true;
      loop.push_back(e);
      std::vector<unsigned> const& out = leaving[edges[e].b_key];
      std::size_t& next = next_of[edges[e].b_key];
      while (next < out.size() && taken[out[next]]) ++next;
      if (next == out.size()) break;
      e = out[next];
    }
    loops.push_back(std::move(loop));
  }
  Point low{INFINITY, INFINITY, INFINITY};
  Point high{-INFINITY, -INFINITY, -INFINITY};
  std::vector<Point> centres(loops.size());
  for (std::size_t l = 0; l < loops.size(); ++l) {
    Point sum{0.0, 0.0, 0.0};
    for (unsigned e : loops[l]) {
      for (int axis = 0; axis < 3; ++axis) sum[axis] += edges[e].a[axis] + edges[e].b[axis];
    }
    for (int axis = 0; axis < 3; ++axis) {
      centres[l][axis] = sum[axis] / (2.0 * static_cast<double>(loops[l].size()));
      low[axis] = std::min(low[axis], centres[l][axis]);
      high[axis] = std::max(high[axis], centres[l][axis]);
    }
  }
  std::vector<std::pair<std::uint32_t, std::size_t>> keyed(loops.size());
  for (std::size_t l = 0; l < loops.size(); ++l) keyed[l] = {morton_code(centres[l], low, high), l};
  std::sort(keyed.begin(), keyed.end());
  std::vector<Edge> ordered;
  ordered.reserve(edges.size());
  for (auto const& [code, l] : keyed) {
    for (unsigned e : loops[l]) ordered.push_back(edges[e]);
  }
  return ordered;
}

// A net endpoint: n = (multiplicity leaving) - (multiplicity arriving).
struct Endpoint {
  PositionKey key;
  Point position;
  double n;
};

std::vector<Endpoint> net_endpoints(std::vector<Edge> const& edges, unsigned first, unsigned end) {
  std::map<PositionKey, Endpoint> net;
  for (unsigned e = first; e < end; ++e) {
    Edge const& edge = edges[e];
    net.try_emplace(edge.a_key, Endpoint{edge.a_key, edge.a, 0.0}).first->second.n += edge.multiplicity;
    net.try_emplace(edge.b_key, Endpoint{edge.b_key, edge.b, 0.0}).first->second.n -= edge.multiplicity;
  }
  std::vector<Endpoint> kept;
  for (auto const& [key, endpoint] : net) {
    if (endpoint.n != 0.0) kept.push_back(endpoint);
  }
  return kept;
}

// The expansion of the fan of triangles (c, a, b) over the edges, made as the library's triangle expansions are:
// zero order the area vectors n, first order d_i n_j with d the centroid's offset, second order n_i h_k with h the
// halved mean second moment of pair k (the edge-midpoint rule), in float64, rounded to float32 at the end.
TailorCoefficients fan_expansion(std::vector<Edge> const& edges, unsigned first, unsigned end, Vec3 const& centre) {
  double zero[3] = {};
  double first_order[9] = {};
  double second_order[expansion_layout::kSecondOrderValues] = {};
  Point const c{centre.x, centre.y, centre.z};
  for (unsigned e = first; e < end; ++e) {
    Point a;
    Point b;
    for (int axis = 0; axis < 3; ++axis) {
      a[axis] = edges[e].a[axis] - c[axis];
      b[axis] = edges[e].b[axis] - c[axis];
    }
    double const half_m = 0.5 * edges[e].multiplicity;
    double const n[3] = {half_m * (a[1] * b[2] - a[2] * b[1]), half_m * (a[2] * b[0] - a[0] * b[2]),
                         half_m * (a[0] * b[1] - a[1] * b[0])};
    double d[3];
    double midpoints[3][3];
    for (int axis = 0; axis < 3; ++axis) {
      d[axis] = (a[axis] + b[axis]) / 3.0;
      midpoints[0][axis] = 0.5 * a[axis];
      midpoints[1][axis] = 0.5 * b[axis];
      midpoints[2][axis] = 0.5 * (a[axis] + b[axis]);
    }
    for (int i = 0; i < 3; ++i) {
      zero[i] += n[i];
      for (int j = 0; j < 3; ++j) first_order[3 * i + j] += d[i] * n[j];
    }
    for (int k = 0; k < expansion_layout::kPairs; ++k) {
      int const u = tensor3_pair_first(k);
      int const v = tensor3_pair_second(k);
      double const half_moment =
          (midpoints[0][u] * midpoints[0][v] + midpoints[1][u] * midpoints[1][v] + midpoints[2][u] * midpoints[2][v]) /
          6.0;
      for (int i = 0; i < 3; ++i) second_order[3 * k + i] += n[i] * half_moment;
    }
  }
  TailorCoefficients fan;
  fan.zero_order = {static_cast<float>(zero[0]), static_cast<float>(zero[1]), static_cast<float>(zero[2])};
  for (int k = 0; k < 9; ++k) fan.first_order.m[k] = static_cast<float>(first_order[k]);
  for (int k = 0; k < expansion_layout::kSecondOrderValues; ++k) {
    fan.second_order.t[k] = static_cast<float>(second_order[k]);
  }
  return fan;
}

// A cluster's centre (its edges' box's, in float32) and the radius about it holding every end, rounded up.
void bound(std::vector<Edge> const& edges, unsigned first, unsigned end, BoundaryCluster& cluster) {
  Point low{INFINITY, INFINITY, INFINITY};
  Point high{-INFINITY, -INFINITY, -INFINITY};
  for (unsigned e = first; e < end; ++e) {
    for (int axis = 0; axis < 3; ++axis) {
      low[axis] = std::min({low[axis], edges[e].a[axis], edges[e].b[axis]});
      high[axis] = std::max({high[axis], edges[e].a[axis], edges[e].b[axis]});
    }
  }
  cluster.centre = {static_cast<float>(0.5 * (low[0] + high[0])), static_cast<float>(0.5 * (low[1] + high[1])),
                    static_cast<float>(0.5 * (low[2] + high[2]))};
  Point const c{cluster.centre.x, cluster.centre.y, cluster.centre.z};
  double radius_sq = 0.0;
  for (unsigned e = first; e < end; ++e) {
    for (Point const* p : {&edges[e].a, &edges[e].b}) {
      double const dx = (*p)[0] - c[0];
      double const dy = (*p)[1] - c[1];
      double const dz = (*p)[2] - c[2];
      radius_sq = std::max(radius_sq, dx * dx + dy * dy + dz * dz);
    }
  }
  cluster.radius = std::nextafter(static_cast<float>(std::sqrt(radius_sq)), INFINITY);
}

}  // namespace

BoundaryHierarchy::BoundaryHierarchy(BoundaryEdgesView const& view) {
  if (view.count == 0) return;
  std::vector<Edge> const edges = along_loops(edges_of(view));
  edge_count_ = view.count;
  edges_.resize(std::size_t{kBoundaryEdgeRows} * edge_count_);
  for (unsigned e = 0; e < edge_count_; ++e) {
    float const values[kBoundaryEdgeRows] = {
        static_cast<float>(edges[e].a[0]),        static_cast<float>(edges[e].a[1]), static_cast<float>(edges[e].a[2]),
        static_cast<float>(edges[e].b[0]),        static_cast<float>(edges[e].b[1]), static_cast<float>(edges[e].b[2]),
        static_cast<float>(edges[e].multiplicity)};
    for (unsigned row = 0; row < kBoundaryEdgeRows; ++row) edges_[std::size_t{row} * edge_count_ + e] = values[row];
  }
  // Levels from the leaves up, each cluster the next kBranching of the level below (the root alone at the top).
  std::vector<std::array<float, kBoundaryEdgeRows>> spokes;
  auto const add_cluster = [&](unsigned first_edge, unsigned edge_end, unsigned first_child, unsigned child_count) {
    BoundaryCluster cluster{};
    cluster.first_edge = first_edge;
    cluster.edge_end = edge_end;
    cluster.first_child = first_child;
    cluster.child_count = child_count;
    bound(edges, first_edge, edge_end, cluster);
    cluster.fan = fan_expansion(edges, first_edge, edge_end, cluster.centre);
    std::vector<Endpoint> const endpoints = net_endpoints(edges, first_edge, edge_end);
    cluster.first_spoke = cluster.spoke_end = static_cast<unsigned>(spokes.size());
    if (endpoints.size() > kMostSpokes) {
      cluster.radius = INFINITY;  // never far enough
    } else {
      for (Endpoint const& v : endpoints) {
        spokes.push_back({cluster.centre.x, cluster.centre.y, cluster.centre.z, static_cast<float>(v.position[0]),
                          static_cast<float>(v.position[1]), static_cast<float>(v.position[2]),
                          static_cast<float>(-v.n)});
      }
      cluster.spoke_end = static_cast<unsigned>(spokes.size());
    }
    clusters_.push_back(cluster);
  };
  if (edge_count_ < kLeastEdges) {
    clusters_.push_back({{}, INFINITY, {}, 0, 0, 0, edge_count_, 0, 0, 0});
    add_family(0, 1);
    return;
  }
  unsigned level_first = 0;
  for (unsigned first = 0; first < edge_count_; first += kLeafEdges) {
    add_cluster(first, std::min(first + kLeafEdges, edge_count_), 0, 0);
  }
  auto level_end = static_cast<unsigned>(clusters_.size());
  while (level_end - level_first > 1) {
    for (unsigned child = level_first; child < level_end; child += kBranching) {
      unsigned const children = std::min(kBranching, level_end - child);
      add_cluster(clusters_[child].first_edge, clusters_[child + children - 1].edge_end, child, children);
    }
    level_first = level_end;
    level_end = static_cast<unsigned>(clusters_.size());
  }
  for (unsigned c = 0; c < clusters_.size(); ++c) {
    if (clusters_[c].child_count > 0) {
      clusters_[c].family = static_cast<unsigned>(families_.size());
      add_family(clusters_[c].first_child, clusters_[c].child_count);
    }
  }
  add_family(static_cast<unsigned>(clusters_.size() - 1), 1);
  spoke_count_ = static_cast<unsigned>(spokes.size());
  spokes_.resize(std::size_t{kBoundaryEdgeRows} * spoke_count_);
  for (unsigned s = 0; s < spoke_count_; ++s) {
    for (unsigned row = 0; row < kBoundaryEdgeRows; ++row)
      spokes_[std::size_t{row} * spoke_count_ + s] = spokes[s][row];
  }
}

void BoundaryHierarchy::add_family(unsigned first, unsigned count) {
  ClusterFamily family{};
  family.first = first;
  family.count = count;
  for (unsigned k = 0; k < kBranching; ++k) {
    if (k >= count) {
      family.radius[k] = INFINITY;
      continue;
    }
    BoundaryCluster const& cluster = clusters_[first + k];
    family.centre_x[k] = cluster.centre.x;
    family.centre_y[k] = cluster.centre.y;
    family.centre_z[k] = cluster.centre.z;
    family.radius[k] = cluster.radius;
    float values[expansion_layout::kRecordValues];
    std::memcpy(values, &cluster.fan, sizeof values);
    for (int i = 0; i < expansion_layout::kRecordValues; ++i) family.fan[i][k] = values[i];
  }
  families_.push_back(family);
}

}  // namespace vortan::host
