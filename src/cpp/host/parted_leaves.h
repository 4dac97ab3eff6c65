// The walk over the hierarchy with the host's level below its leaves: an opened leaf cluster opens its eight
// parts (host/leaf_parts.h) the way an opened node opens its children, all eight tested and evaluated at once;
// an accepted part contributes through its expansion (unless the evaluator refuses the term), every other part's
// primitives exactly. Where a part is accepted, the leaf's value is its parts' expansions instead of the exact
// sum: β means what it means for every other cluster.
//
// PartedLeaves<E> is the evaluator E with that opening of a leaf in place of E's exact one, for walk(). E
// supplies, besides the walk's protocol,
//   void exact_parts(Result&, Vec3 const& query, unsigned leaf, unsigned parts) const;
//       the exact contributions of the leaf's parts whose bits are set (bit s: slot s), none past the primitives
// and takes far-field terms of Cluster::Kind::Part clusters (index 8 leaf + slot), or takes child terms
// together, which the parts then go through, or adds the accepted ones of all eight values at once:
//   unsigned add_accepted(Result&, int const (&accepted)[8], float const (&values)[8]) const;
//       the slots whose terms it added as bits; branch-free: a loop that branched on each part's acceptance cost
//       more in mispredictions than the parts saved.
#pragma once

#include <type_traits>

#include "host/child_expansions.h"
#include "host/leaf_parts.h"
#include "host/walk.h"
#include "platform/host_queries.h"

namespace vortan::host {

// Which engines have parts: triangles'. Through parts a point cloud's query gradients were an order of magnitude
// less accurate (2 % of the exact ones against 0.2 % through whole leaves, on a sphere's cloud); a triangle
// mesh's were within a factor of two.
template <typename T>
inline constexpr bool kHasLeafParts = std::is_same_v<T, Triangle>;

// Whether walks over `view` open leaves through their parts: where the switch allows and the hierarchy has nodes
// (a lone leaf cluster, as in the kernels, is summed exactly whatever β).
inline bool opens_leaf_parts(HierarchyView const& view) {
  return vortan::platform::host_leaf_parts() && view.nodes != nullptr;
}

template <typename E>
concept AddsAcceptedTogether = requires(E const& evaluator, typename E::Result& result, int const (&accepted)[8],
                                        float const (&values)[8]) {
  { evaluator.add_accepted(result, accepted, values) } -> std::same_as<unsigned>;
};

template <typename E>
concept OpensLeafParts = WalkEvaluator<E> &&
    requires(E const& evaluator, typename E::Result& result, Vec3 const& point, unsigned index) {
  evaluator.exact_parts(result, point, index, index);
};

// Calls run(first, end) for each run of consecutive parts of `leaf` whose bits are set in `parts`, clipped to the
// primitives.
template <typename Run>
void for_each_part_run(unsigned leaf, unsigned parts, unsigned primitive_count, Run const& run) {
  unsigned const leaf_first = leaf * kLeafSize;
  unsigned const end = leaf_end(leaf, primitive_count);
  for (unsigned slot = 0; slot < ChildRecords::kSlots;) {
    if (!((parts >> slot) & 1u)) {
      ++slot;
      continue;
    }
    unsigned last = slot;
    while (last + 1 < ChildRecords::kSlots && ((parts >> (last + 1)) & 1u)) ++last;
    unsigned const first = leaf_first + slot * kPartSize;
    if (first < end) run(first, std::min(leaf_first + (last + 1) * kPartSize, end));
    slot = last + 1;
  }
}

template <OpensLeafParts E>
struct PartedLeaves : E {
  ChildRecords const* parts;  // one per leaf cluster
  unsigned primitive_count;
  float beta_sq;
  float smoothing_reach;

  void exact_leaf(typename E::Result& result, Vec3 const& query, unsigned leaf) const {
    ChildRecords const& leaf_parts = parts[leaf];
    int accepted[ChildRecords::kSlots];
    float values[ChildRecords::kSlots];
    evaluate_children(leaf_parts, query, beta_sq, smoothing_reach, accepted, values);
    if constexpr (AddsAcceptedTogether<E>) {
      open_parts(result, query, leaf, accepted, values);
      return;
    }
    unsigned const all = all_parts(leaf);
    unsigned candidates = 0;
    for (unsigned slot = 0; slot < ChildRecords::kSlots; ++slot) candidates |= (accepted[slot] != 0) << slot;
    candidates &= all;
    if (candidates == 0) {
      E::exact_parts(result, query, leaf, all);
      return;
    }
    [[maybe_unused]] typename ChildTermsOf<E>::type terms;
    if constexpr (TakesChildTermsTogether<E>) E::child_terms(leaf_parts, query, terms);
    unsigned exact = all;
    for (unsigned slot = 0; slot < ChildRecords::kSlots; ++slot) {
      if (!((candidates >> slot) & 1u)) continue;
      bool added;
      if constexpr (TakesChildTermsTogether<E>) {
        added = E::add_child_term(result, terms, slot);
      } else {
        Cluster const cluster{Cluster::Kind::Part,
                              leaf * ChildRecords::kSlots + slot,
                              {leaf_parts.centre[0][slot], leaf_parts.centre[1][slot], leaf_parts.centre[2][slot]}};
        added = E::far_field(result, query, cluster, values[slot]);
      }
      if (added) exact &= ~(1u << slot);
    }
    if (exact != 0) E::exact_parts(result, query, leaf, exact);
  }

  // The leaf opened from its parts' tests and values at `query`, as exact_leaf opens it (a walk of several
  // queries computes those of all of them together).
  ChildRecords const& leaf_parts(unsigned leaf) const requires AddsAcceptedTogether<E> { return parts[leaf]; }
  void open_parts(typename E::Result& result, Vec3 const& query, unsigned leaf, int (&accepted)[8],
                  float const (&values)[8]) const requires AddsAcceptedTogether<E> {
    unsigned const all = all_parts(leaf);
    for (unsigned slot = 0; slot < ChildRecords::kSlots; ++slot) accepted[slot] &= (all >> slot) & 1u;
    unsigned const exact = all & ~E::add_accepted(result, accepted, values);
    if (exact != 0) E::exact_parts(result, query, leaf, exact);
  }

 private:
  // The bits of the leaf's parts that hold primitives.
  unsigned all_parts(unsigned leaf) const {
    unsigned const existing = leaf_end(leaf, primitive_count) - leaf * kLeafSize;
    return (1u << ((existing + kPartSize - 1) / kPartSize)) - 1;
  }
};

}  // namespace vortan::host
