// The walk's evaluators for gradients: the gradient of each query's winding number, and the transpose of the
// evaluation (each query's weight times the derivative of what the walk adds, scattered into per-cluster record
// adjoints and per-primitive sums). The adjoint accepts the clusters the winding-number evaluator accepts; the
// query gradient, as its kernel does, opens instead an accepted cluster whose gradient is beyond float32.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "contribution_gradients.h"
#include "expansion/adjoint.h"
#include "expansion/gradient.h"
#include "host/exact_gradients.h"
#include "host/parted_leaves.h"
#include "host/point_adjoints.h"
#include "host/walk.h"
#include "kernels/leaf_bounds.h"
#include "part_layout.h"
#include "walk_terms.h"

namespace vortan::host {

template <typename T>
struct QueryGradientEvaluator {
  using Result = Vec3;

  HierarchyView view;  // whose half/bfloat16 records the expansions' gradients read
  SoAView<T> primitives;
  unsigned primitive_count;
  float inv_epsilon;

  bool far_field(Vec3& sum, Vec3 const& query, Cluster const& cluster, float) const {
    Vec3 gradient;
    if (!walk_terms::cluster_query_gradient(query, cluster.centre, StoredRecordValues{record_of(view, cluster)},
                                            gradient)) {
      return false;
    }
    sum += gradient;
    return true;
  }

  // An opened node's children, all eight at once.
  using ChildTerms = ChildGradients;
  void child_terms(ChildRecords const& children, Vec3 const& query, ChildGradients& terms) const {
    children_query_gradients(children, query, terms);
  }
  bool add_child_term(Vec3& sum, ChildGradients const& terms, unsigned slot) const {
    Vec3 const gradient{terms.x[slot], terms.y[slot], terms.z[slot]};
    if (!walk_terms::usable(gradient)) return false;
    sum += gradient;
    return true;
  }

  void exact_leaf(Vec3& sum, Vec3 const& query, unsigned leaf) const {
    exact_primitives(sum, query, leaf * kLeafSize, leaf_end(leaf, primitive_count));
  }

  void exact_parts(Vec3& sum, Vec3 const& query, unsigned leaf, unsigned parts) const {
    for_each_part_run(leaf, parts, primitive_count,
                      [&](unsigned first, unsigned end) { exact_primitives(sum, query, first, end); });
  }

  // [first, end) lies within one leaf cluster.
  void exact_primitives(Vec3& sum, Vec3 const& query, unsigned first, unsigned end) const {
    Vec3 gradients[kLeafSize];
    exact_query_gradients(primitives, first, end - first, query, inv_epsilon, gradients);
    for (unsigned k = 0; k < end - first; ++k) {
      if (walk_terms::usable(gradients[k])) sum += gradients[k];
    }
  }
};

// One worker's accumulators: a record adjoint per 8-wide node and per leaf cluster, and the sums of the primitives'
// wanted part (its component k of primitive i at k · count + i).
struct AdjointAccumulators {
  TailorCoefficients* nodes;
  TailorCoefficients* leaves;
  float* primitives;
};

// The walk's Result is the query's weight, read only; a query of weight 0 adds nothing and needs no walk. Exact
// leaves add the part `Part` of the primitives' gradients. kFloat32Decides: the form of the refusal rule
// (uses_far_value).
template <typename T, PrimitivePart Part, bool kFloat32Decides>
struct AdjointEvaluator {
  using Result = float;

  SoAView<T> primitives;
  unsigned primitive_count;
  float inv_epsilon;
  HierarchyView view;
  RecordRanges ranges;
  AdjointAccumulators accumulators;
  ChildRecords const* part_records = nullptr;  // the leaves' parts, where the walk opens them

  bool far_field(float const& weight, Vec3 const& query, Cluster const& cluster, float value) const {
    if (cluster.kind == Cluster::Kind::Part) {
      // A part's record is float32: its own value is the walk's.
      if (!expansion::is_usable(value)) return false;
      apply_part_adjoint(weight, query, cluster, walk_terms::record_adjoint(query, cluster.centre, weight));
      return true;
    }
    if (!uses_far_value<kFloat32Decides>(view, ranges, query, cluster, value)) return false;
    TailorCoefficients const gradient = walk_terms::record_adjoint(query, cluster.centre, weight);
    TailorCoefficients& target =
        cluster.kind == Cluster::Kind::Node ? accumulators.nodes[cluster.index] : accumulators.leaves[cluster.index];
    float values[sizeof(TailorCoefficients) / sizeof(float)];
    float sums[sizeof(TailorCoefficients) / sizeof(float)];
    std::memcpy(values, &gradient, sizeof(values));
    std::memcpy(sums, &target, sizeof(sums));
    for (unsigned k = 0; k < sizeof(values) / sizeof(float); ++k) sums[k] += values[k];
    std::memcpy(&target, sums, sizeof(sums));
    return true;
  }

  // A part's record adjoint goes straight to its few primitives (the leaves' go there after the walk, through
  // the accumulators): a buffer of part adjoints per worker would be eight times the leaves'. A part's centre
  // moves with its primitives, and near the query (where parts are accepted) that matters: moving the part, its
  // centre and the query together leaves the term as it is, so the centre's derivative is what the fixed-centre
  // derivatives of the query and the primitives leave over, shared by the primitives as their weights make the
  // centre (their areas' own change is left out, as it cancels over each triangle's corners).
  void apply_part_adjoint(float weight, Vec3 const& query, Cluster const& part,
                          TailorCoefficients const& adjoint) const {
    constexpr unsigned floats = PartValues<T, Part>::floats;
    unsigned const first = part.index * kPartSize;
    unsigned const size = std::min(first + kPartSize, primitive_count) - first;
    T primitive[kPartSize] = {};
    PartValues<T, Part> gradient[kPartSize];
    bool usable[kPartSize];
    Vec3 moved{0.0f, 0.0f, 0.0f};  // Σ of the fixed-centre derivatives by a common shift of the primitives
    for (unsigned k = 0; k < size; ++k) {
      primitive[k] = T::load(primitives, first + k, primitive_count);
      gradient[k] = part_of<Part>(leaf_terms_adjoint(primitive[k], part.centre, adjoint));
      usable[k] = walk_terms::usable(gradient[k]);
      if (!usable[k]) continue;
      if constexpr (Part == PrimitivePart::Positions) {
        for (unsigned c = 0; c < floats; c += 3) {
          moved += {gradient[k].values[c], gradient[k].values[c + 1], gradient[k].values[c + 2]};
        }
      }
    }
    if constexpr (Part == PrimitivePart::Positions) {
      ChildRecords const& records = part_records[part.index / ChildRecords::kSlots];
      unsigned const slot = part.index % ChildRecords::kSlots;
      Vec3 by_query;
      bool const query_usable = walk_terms::cluster_query_gradient(
          query, part.centre, WidenedRecordValues{&records.coefficients[0][slot], ChildRecords::kSlots}, by_query);
      Vec3 const by_centre = (by_query * weight + moved) * -1.0f;
      float weights[kPartSize];
      float total = 0.0f;
      for (unsigned k = 0; k < size; ++k) total += weights[k] = lane_bounds(primitive[k]).weight;
      if (query_usable && total > 0.0f && walk_terms::usable(by_centre)) {
        for (unsigned k = 0; k < size; ++k) {
          Vec3 const share = by_centre * (weights[k] / (total * (floats / 3)));
          for (unsigned c = 0; c < floats; c += 3) {
            gradient[k].values[c] += share.x;
            gradient[k].values[c + 1] += share.y;
            gradient[k].values[c + 2] += share.z;
          }
        }
      }
    }
    for (unsigned k = 0; k < size; ++k) {
      if (!usable[k]) continue;
      for (unsigned c = 0; c < floats; ++c)
        accumulators.primitives[std::uint64_t{c} * primitive_count + first + k] += gradient[k].values[c];
    }
  }

  void exact_leaf(float const& weight, Vec3 const& query, unsigned leaf) const {
    exact_primitives(weight, query, leaf * kLeafSize, leaf_end(leaf, primitive_count));
  }

  void exact_parts(float const& weight, Vec3 const& query, unsigned leaf, unsigned parts) const {
    for_each_part_run(leaf, parts, primitive_count,
                      [&](unsigned first, unsigned end) { exact_primitives(weight, query, first, end); });
  }

  // [first, end) lies within one leaf cluster.
  void exact_primitives(float const& weight, Vec3 const& query, unsigned first, unsigned end) const {
    unsigned const count = end - first;
    if constexpr (std::is_same_v<T, PointNormal> && Part == PrimitivePart::Normals) {
      add_normal_adjoints(primitives, first, count, query, inv_epsilon, weight, accumulators.primitives,
                          primitive_count);
    } else {
      float gradients[PartValues<T, Part>::floats][kLeafSize];
      part_gradients(first, count, query, gradients);
      for (unsigned k = 0; k < count; ++k) {
        PartValues<T, Part> gradient;
        for (unsigned c = 0; c < PartValues<T, Part>::floats; ++c) gradient.values[c] = gradients[c][k];
        if (!walk_terms::usable(gradient)) continue;
        for (unsigned c = 0; c < PartValues<T, Part>::floats; ++c)
          accumulators.primitives[std::uint64_t{c} * primitive_count + first + k] += weight * gradient.values[c];
      }
    }
  }

  // The part's gradients of primitives [first, first + count): component c of primitive first + k at [c][k].
  void part_gradients(unsigned first, unsigned count, Vec3 const& query,
                      float (&gradients)[PartValues<T, Part>::floats][kLeafSize]) const {
    if constexpr (std::is_same_v<T, Triangle>) {
      exact_vertex_gradients(primitives, first, count, query, gradients);
    } else {
      for (unsigned k = 0; k < count; ++k) {
        auto const gradient =
            part_of<Part>(primitive_gradient(T::load(primitives, first + k, primitive_count), query, inv_epsilon));
        for (unsigned c = 0; c < PartValues<T, Part>::floats; ++c) gradients[c][k] = gradient.values[c];
      }
    }
  }
};

}  // namespace vortan::host
