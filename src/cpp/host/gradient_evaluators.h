// The walk's evaluators for gradients: the gradient of each query's winding number, and the transpose of the
// evaluation (each query's weight times the derivative of what the walk adds, scattered into per-cluster record
// adjoints and per-primitive sums). The adjoint accepts the clusters the winding-number evaluator accepts; the
// query gradient, as its kernel does, opens instead an accepted cluster whose gradient is beyond float32.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "contribution_gradients.h"
#include "expansion/gradient.h"
#include "host/exact_gradients.h"
#include "host/point_adjoints.h"
#include "host/walk.h"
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
    unsigned const first = leaf * kLeafSize;
    unsigned const count = leaf_end(leaf, primitive_count) - first;
    Vec3 gradients[kLeafSize];
    exact_query_gradients(primitives, first, count, query, inv_epsilon, gradients);
    for (unsigned k = 0; k < count; ++k) {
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

  bool far_field(float const& weight, Vec3 const& query, Cluster const& cluster, float value) const {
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

  void exact_leaf(float const& weight, Vec3 const& query, unsigned leaf) const {
    unsigned const first = leaf * kLeafSize;
    unsigned const count = leaf_end(leaf, primitive_count) - first;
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
