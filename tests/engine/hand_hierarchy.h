// Test helper: an 8-wide hierarchy over oriented points laid out by hand, with its boxes, radii and expansion
// records computed on the host from their definitions (float64, then rounded as the device stores them). It
// lets the traversal run on shapes the build would not produce, such as a deep chain.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <vector>

#include "bvh8.h"
#include "geometry.h"
#include "point_moments.h"
#include "tailor_coefficients.h"

// A node of the sketch: a leaf cluster (`leaf` set) or an internal node with one to eight children.
struct Sketch {
  unsigned leaf = kNoNode;
  std::vector<Sketch> children;

  static Sketch cluster(unsigned k) { return {k, {}}; }
  static Sketch node(std::vector<Sketch> children) { return {kNoNode, std::move(children)}; }
};

struct HandHierarchy {
  std::vector<Vec3> positions;  // leaf cluster k holds points 32k … 32k + 31
  std::vector<Vec3> normals;
  std::vector<BVH8Node> nodes;  // breadth-first from the root 0
  std::vector<LeafPointers> leaf_pointers;
  std::vector<TailorCoefficientsF16> node_coefficients;
  std::vector<TailorCoefficientsF16> leaf_coefficients;
  std::vector<AABB> leaf_aabbs;
  std::vector<unsigned> parents;     // per node, kNoNode for the root
  std::vector<unsigned> leaf_owner;  // per leaf cluster

  // The points as the structure-of-arrays storage of the engine: component k of point i at k * n + i.
  std::vector<float> soa() const {
    std::size_t const n = positions.size();
    std::vector<float> data(6 * n);
    for (std::size_t i = 0; i < n; ++i) {
      float const values[6] = {positions[i].x, positions[i].y, positions[i].z,
                               normals[i].x,   normals[i].y,   normals[i].z};
      for (std::size_t k = 0; k < 6; ++k) data[k * n + i] = values[k];
    }
    return data;
  }
};

namespace hand_hierarchy_detail {

inline void collect_leaves(Sketch const& sketch, std::vector<unsigned>& leaves) {
  if (sketch.leaf != kNoNode) {
    leaves.push_back(sketch.leaf);
    return;
  }
  for (Sketch const& child : sketch.children) collect_leaves(child, leaves);
}

struct Sphere {
  Vec3 center;
  __half radius;
};

// Centre: the mean of the points; radius: the largest distance to them, rounded up to half.
inline Sphere bounding_sphere(HandHierarchy const& h, std::vector<unsigned> const& leaves) {
  double sum[3] = {};
  std::size_t count = 0;
  auto const for_points = [&](auto&& visit) {
    for (unsigned leaf : leaves) {
      std::size_t const end = std::min(h.positions.size(), std::size_t{32} * leaf + 32);
      for (std::size_t i = std::size_t{32} * leaf; i < end; ++i) visit(h.positions[i]);
    }
  };
  for_points([&](Vec3 const& p) {
    sum[0] += p.x;
    sum[1] += p.y;
    sum[2] += p.z;
    ++count;
  });
  Vec3 const center{float(sum[0] / count), float(sum[1] / count), float(sum[2] / count)};
  double largest = 0;
  for_points([&](Vec3 const& p) {
    double const d[3] = {double(p.x) - center.x, double(p.y) - center.y, double(p.z) - center.z};
    largest = std::max(largest, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
  });
  __half radius = __float2half_rn(float(largest));
  while (__half2float(radius) < largest) radius = __ushort_as_half(__half_as_ushort(radius) + 1);
  return {center, radius};
}

// The record of the leaves' points about `center`.
inline TailorCoefficientsF16 expansion(HandHierarchy const& h, std::vector<unsigned> const& leaves, Vec3 center) {
  std::vector<Vec3> points, normals;
  for (unsigned leaf : leaves) {
    std::size_t const end = std::min(h.positions.size(), std::size_t{32} * leaf + 32);
    for (std::size_t p = std::size_t{32} * leaf; p < end; ++p) {
      points.push_back(h.positions[p]);
      normals.push_back(h.normals[p]);
    }
  }
  return point_record(points, normals, center);
}

}  // namespace hand_hierarchy_detail

// Lays out `root` breadth-first (internal children of a node numbered consecutively in slot order) over the
// given points, which must fill leaf clusters 0 … L - 1 of 32 points each (the last may hold fewer).
inline HandHierarchy build_hand_hierarchy(Sketch const& root, std::vector<Vec3> positions, std::vector<Vec3> normals) {
  using namespace hand_hierarchy_detail;
  HandHierarchy h;
  h.positions = std::move(positions);
  h.normals = std::move(normals);
  unsigned const leaf_count = static_cast<unsigned>((h.positions.size() + 31) / 32);
  h.leaf_owner.assign(leaf_count, kNoNode);
  for (unsigned k = 0; k < leaf_count; ++k) {
    Sphere const sphere = bounding_sphere(h, {k});
    AABB box{};
    box.com = sphere.center;
    box.radius = sphere.radius;
    h.leaf_aabbs.push_back(box);
    h.leaf_coefficients.push_back(expansion(h, {k}, sphere.center));
  }

  std::deque<std::pair<Sketch const*, unsigned>> queue{{&root, kNoNode}};
  while (!queue.empty()) {
    auto const [sketch, parent] = queue.front();
    queue.pop_front();
    unsigned const index = static_cast<unsigned>(h.nodes.size());
    std::vector<unsigned> leaves;
    collect_leaves(*sketch, leaves);
    Sphere const sphere = bounding_sphere(h, leaves);
    BVH8Node node{};
    node.com = sphere.center;
    node.radius = sphere.radius;
    node.child_base = index + 1 + static_cast<unsigned>(queue.size());
    LeafPointers pointers;
    std::fill(std::begin(pointers.leaf_index), std::end(pointers.leaf_index), kNoNode);
    for (unsigned slot = 0; slot < sketch->children.size(); ++slot) {
      Sketch const& child = sketch->children[slot];
      if (child.leaf != kNoNode) {
        node.setChildMeta(slot, ChildType::Leaf);
        pointers.leaf_index[slot] = child.leaf;
        h.leaf_owner[child.leaf] = index;
      } else {
        node.setChildMeta(slot, ChildType::Internal);
        queue.emplace_back(&child, index);
      }
    }
    h.nodes.push_back(node);
    h.leaf_pointers.push_back(pointers);
    h.node_coefficients.push_back(expansion(h, leaves, sphere.center));
    h.parents.push_back(parent);
  }
  return h;
}
