// One query's depth-first walk over the 8-wide hierarchy, generic over what is evaluated. It makes the kernels'
// decisions for a lone query: a node or leaf cluster whose acceptance test passes contributes through its
// expansion (unless the evaluator finds that value non-finite, when the cluster is opened instead), every other
// leaf cluster contributes exactly.
//
// An evaluator supplies
//   using Result = ...;   what one query accumulates (a winding number, a gradient, ...)
//   bool far_field(Result&, Vec3 const& query, Cluster cluster, Vec3 const& centre,
//                  TailorCoefficientsF16 const& coefficients);   false: not finite, nothing added
//   void exact_leaf(Result&, Vec3 const& query, unsigned leaf);   primitives [32 leaf, 32 leaf + 32)
// and may scatter into accumulators of its own (per primitive, per cluster) on the way; `Cluster` says which
// record a far-field term came from.
#pragma once

#include <concepts>

#include "host/hierarchy_view.h"
#include "kernels/node_approx.h"

namespace vortan::host {

struct Cluster {
  enum class Kind { Node, Leaf } kind;
  unsigned index;  // into the node records or the leaf records
};

template <typename E>
concept WalkEvaluator = requires(E& evaluator, typename E::Result& result, Vec3 const& point, Cluster cluster,
                                 TailorCoefficientsF16 const& coefficients, unsigned leaf) {
  { evaluator.far_field(result, point, cluster, point, coefficients) } -> std::same_as<bool>;
  evaluator.exact_leaf(result, point, leaf);
};

// `stack` holds at least view.stack_capacity entries; `query` is in the hierarchy's frame.
template <WalkEvaluator Evaluator>
void walk(HierarchyView const& view, Vec3 const& query, Evaluator& evaluator, typename Evaluator::Result& result,
          unsigned* stack) {
  if (view.nodes == nullptr) {
    evaluator.exact_leaf(result, query, 0);
    return;
  }
  stack[0] = 0;
  unsigned size = 1;
  while (size > 0) {
    unsigned const node_index = stack[--size];
    BVH8Node const& node = view.nodes[node_index];
    if (should_node_be_approximated(query, node.getAABB(), view.beta_sq) &&
        evaluator.far_field(result, query, {Cluster::Kind::Node, node_index}, node.com,
                            view.node_coefficients[node_index])) {
      continue;
    }
    unsigned internal_children = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
      ChildType const type = node.getChildMeta(slot);
      if (type == ChildType::Internal) {
        stack[size++] = node.child_base + internal_children++;
        continue;
      }
      if (type != ChildType::Leaf) continue;
      unsigned const leaf = view.leaf_pointers[node_index].leaf_index[slot];
      AABB const& sphere = view.leaf_aabbs[leaf];
      if (should_node_be_approximated(query, sphere, view.beta_sq) &&
          evaluator.far_field(result, query, {Cluster::Kind::Leaf, leaf}, sphere.com, view.leaf_coefficients[leaf])) {
        continue;
      }
      evaluator.exact_leaf(result, query, leaf);
    }
  }
}

}  // namespace vortan::host
