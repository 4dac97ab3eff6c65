// A query's depth-first walk for its winding number that decides all eight children of an opened node at once:
// their acceptance tests and expansions run slot by slot over the node's child records, a loop the compiler
// turns into vector instructions. It makes the decisions of walk() (a cluster whose test passes and whose
// expansion is finite contributes through it, other leaf clusters exactly, other nodes are opened), only each
// child's test is made when its parent is opened rather than when it is taken from the stack.
#pragma once

#include <cmath>

#include "host/child_expansions.h"
#include "host/child_records.h"
#include "host/winding_number_evaluator.h"

namespace vortan::host {

// `stack` holds at least view.stack_capacity entries; `records` are the child records of view's nodes (none
// when it has no nodes); `query` is in the hierarchy's frame.
template <typename T>
__host__ __forceinline__ float child_walk(HierarchyView const& view, ChildRecords const* records,
                                          WindingNumberEvaluator<T> const& evaluator, Vec3 const& query,
                                          unsigned* stack) {
  float sum = 0.0f;
  if (view.nodes == nullptr) {
    evaluator.exact_leaf(sum, query, 0);
    return sum;
  }
  BVH8Node const& root = view.nodes[0];
  if (should_node_be_approximated(query, root.getAABB(), view.beta_sq) &&
      evaluator.far_field(sum, query, {Cluster::Kind::Node, 0}, root.com, view.node_coefficients[0])) {
    return sum;
  }
  stack[0] = 0;
  unsigned size = 1;
  while (size > 0) {
    unsigned const node_index = stack[--size];
    BVH8Node const& node = view.nodes[node_index];
    int accepted[8];
    float values[8];
    evaluate_children(records[node_index], query, view.beta_sq, accepted, values);
    unsigned internal_children = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
      ChildType const type = node.getChildMeta(slot);
      if (type == ChildType::Empty) continue;
      bool const internal = type == ChildType::Internal;
      unsigned const child = internal ? node.child_base + internal_children++ : 0;
      if (accepted[slot] && std::isfinite(values[slot])) {
        sum += values[slot];
      } else if (internal) {
        stack[size++] = child;
      } else {
        evaluator.exact_leaf(sum, query, view.leaf_pointers[node_index].leaf_index[slot]);
      }
    }
  }
  return sum;
}

}  // namespace vortan::host
