// One query's depth-first walk over the 8-wide hierarchy, generic over what is done with an accepted cluster and
// an opened leaf. It makes the kernels' decisions for a lone query: a node or leaf cluster whose acceptance test
// passes contributes through its expansion (unless the evaluator refuses the term by the kernels' rule,
// expansion/refusal.h, when the cluster is opened instead), every other leaf cluster contributes exactly. An opened
// node decides all eight children at once: their acceptance tests and expansion values run slot by slot over the node's
// child records, a loop the compiler turns into vector instructions; so a child is tested when its parent is opened,
// not when it is taken from the stack.
//
// An evaluator supplies
//   using Result = ...;   what one query accumulates (a winding number, a gradient, ...)
//   bool far_field(Result&, Vec3 const& query, Cluster const& cluster, float value) const;
//       value: the cluster's expansion at `query` in float32; false: refused, nothing added
//   void exact_leaf(Result&, Vec3 const& query, unsigned leaf) const;   primitives [32 leaf, 32 leaf + 32)
// and may scatter into accumulators of its own (per primitive, per cluster) on the way.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "expansion/evaluation.h"
#include "expansion/refusal.h"
#include "host/child_expansions.h"
#include "host/child_records.h"

namespace vortan::host {

// Which record a far-field term comes from, and the centre of its expansion.
struct Cluster {
  enum class Kind { Node, Leaf, Part } kind;
  unsigned index;  // into the node records, the leaf records or the leaves' parts (host/parted_leaves.h)
  Vec3 centre;
};

// An opened node's occupied slot as a cluster.
inline Cluster child_cluster(ChildRecords const& children, unsigned slot) {
  bool const internal = (children.internal >> slot) & 1u;
  return {internal ? Cluster::Kind::Node : Cluster::Kind::Leaf,
          children.child[slot],
          {children.centre[0][slot], children.centre[1][slot], children.centre[2][slot]}};
}

// A node's or leaf cluster's record (a part's is in float32 and the host's alone).
inline TailorCoefficientsF16 const& record_of(HierarchyView const& view, Cluster const& cluster) {
  return cluster.kind == Cluster::Kind::Node ? view.node_coefficients[cluster.index]
                                             : view.leaf_coefficients[cluster.index];
}

// The refusal rule (expansion/refusal.h) for the float32 `value` the walk gives an accepted cluster: whether its
// expansion is used, `value` then being the term to add. A walk with RecordRanges::float32_decides runs the form
// kFloat32Decides, whose value is finite for every cluster it accepts and decides alone; the other form reads the
// cluster's range and, where that cannot tell, forms the record's own value. One form for every walk put the
// record's emulated half arithmetic (its code and registers, or a call) into every walk's loop: 5 to 20 % of
// compute's time on the meshes of benchmarks/bench_host_walk.py.
template <bool kFloat32Decides>
inline bool uses_far_value(HierarchyView const& view, RecordRanges const& ranges, Vec3 const& query,
                           Cluster const& cluster, float& value) {
  if constexpr (kFloat32Decides) {
    return std::isfinite(value);
  } else {
    bool const node = cluster.kind == Cluster::Kind::Node;
    bool const stays_in_range = (node ? ranges.nodes : ranges.leaves)[cluster.index] != 0;
    if (expansion::float32_value_decides(query, cluster.centre, stays_in_range, value)) return true;
    return expansion::float32_value_term(query, cluster.centre, record_of(view, cluster), value);
  }
}

// Calls f(std::bool_constant<ranges.float32_decides>{}).
template <typename F>
void with_refusal_form(RecordRanges const& ranges, F&& f) {
  if (ranges.float32_decides) {
    f(std::true_type{});
  } else {
    f(std::false_type{});
  }
}

// The end of an opened leaf's primitives [32 leaf, 32 leaf + 32), clipped to the count.
inline unsigned leaf_end(unsigned leaf, unsigned primitive_count) {
  std::uint64_t const end = (std::uint64_t{leaf} + 1) * kLeafSize;
  return end < primitive_count ? static_cast<unsigned>(end) : primitive_count;
}

template <typename E>
concept WalkEvaluator = requires(E const& evaluator, typename E::Result& result, Vec3 const& point,
                                 Cluster const& cluster, float value, unsigned leaf) {
  { evaluator.far_field(result, point, cluster, value) } -> std::same_as<bool>;
  evaluator.exact_leaf(result, point, leaf);
};

// An evaluator whose far-field terms are cheaper for all eight children of an opened node at once (in vector
// registers) computes them in child_terms(), and the walk adds an accepted child's term with add_child_term()
// (false: the term is unusable, the child is opened) instead of calling far_field().
template <typename E>
concept TakesChildTermsTogether = requires(E const& evaluator, typename E::Result& result, ChildRecords const& children,
                                           Vec3 const& point, typename E::ChildTerms& terms, unsigned slot) {
  evaluator.child_terms(children, point, terms);
  { evaluator.add_child_term(result, terms, slot) } -> std::same_as<bool>;
};

template <typename E>
struct ChildTermsOf {
  struct type {};
};
template <TakesChildTermsTogether E>
struct ChildTermsOf<E> {
  using type = typename E::ChildTerms;
};

// `stack` holds at least view.stack_capacity entries; `records` are the child records of view's nodes (none when
// it has no nodes); `query` is in the hierarchy's frame.
template <WalkEvaluator Evaluator>
__host__ __forceinline__ void walk(HierarchyView const& view, ChildRecords const* records, Evaluator const& evaluator,
                                   Vec3 const& query, typename Evaluator::Result& result, unsigned* stack) {
  if (view.nodes == nullptr) {
    evaluator.exact_leaf(result, query, 0);
    return;
  }
  BVH8Node const& root = view.nodes[0];
  if (should_node_be_approximated(query, root.getAABB(), view.beta_sq, view.smoothing_reach) &&
      evaluator.far_field(result, query, {Cluster::Kind::Node, 0, root.com},
                          compute_node_approximation_f32(query, root.com, view.node_coefficients[0]))) {
    return;
  }
  stack[0] = 0;
  unsigned size = 1;
  while (size > 0) {
    unsigned const node_index = stack[--size];
    ChildRecords const& children = records[node_index];
    int accepted[8];
    float values[8];
    evaluate_children(children, query, view.beta_sq, view.smoothing_reach, accepted, values);
    [[maybe_unused]] typename ChildTermsOf<Evaluator>::type terms;
    if constexpr (TakesChildTermsTogether<Evaluator>) {
      int any = 0;
      for (int const a : accepted) any |= a;
      if (any) evaluator.child_terms(children, query, terms);
    }
    for (unsigned slot = 0; slot < 8; ++slot) {
      if (!((children.occupied >> slot) & 1u)) continue;
      Cluster const cluster = child_cluster(children, slot);
      bool const internal = cluster.kind == Cluster::Kind::Node;
      unsigned const index = cluster.index;
      if (accepted[slot]) {
        bool added;
        if constexpr (TakesChildTermsTogether<Evaluator>) {
          added = evaluator.add_child_term(result, terms, slot);
        } else {
          added = evaluator.far_field(result, query, cluster, values[slot]);
        }
        if (added) continue;
      }
      if (internal) {
        stack[size++] = index;
      } else {
        evaluator.exact_leaf(result, query, index);
      }
    }
  }
}

}  // namespace vortan::host
