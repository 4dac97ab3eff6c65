// The walk's evaluator for winding numbers: far clusters through the kernels' expansion (in float32 as its value
// polynomial, measured many times faster here than the emulated half arithmetic; the kernels' rule decides which
// are used), leaves
// through the primitives' exact contributions.
#pragma once

#include <bit>
#include <cmath>

#include "host/exact_sums.h"
#include "host/gathered_primitives.h"
#include "host/parted_leaves.h"
#include "host/walk.h"

namespace vortan::host {

// kFloat32Decides: the form of the refusal rule (uses_far_value).
template <typename T, bool kFloat32Decides>
struct WindingNumberEvaluator {
  using Result = float;

  SoAView<T> primitives;
  unsigned primitive_count;
  float inv_epsilon;  // in the hierarchy's frame
  HierarchyView view;
  RecordRanges ranges;
  // One walk's exact parts, gathered until a leaf's worth is summed at once; finish() sums the rest.
  GatheredPrimitives<T>* gathered = nullptr;

  bool far_field(float& sum, Vec3 const& query, Cluster const& cluster, float value) const {
    if (!uses_far_value<kFloat32Decides>(view, ranges, query, cluster, value)) return false;
    sum += value;
    return true;
  }

  // The finite ones of the accepted values, summed in a fixed tree.
  unsigned add_accepted(float& sum, int const (&accepted)[8], float const (&values)[8]) const {
    float terms[8];
    unsigned added = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
      bool const usable = accepted[slot] && expansion::is_usable(values[slot]);
      terms[slot] = usable ? values[slot] : 0.0f;
      added |= unsigned{usable} << slot;
    }
    sum += ((terms[0] + terms[4]) + (terms[2] + terms[6])) + ((terms[1] + terms[5]) + (terms[3] + terms[7]));
    return added;
  }

  // An opened node's children, all eight at once, where the float32 value decides alone.
  unsigned add_accepted_children(float& sum, int const (&accepted)[8],
                                 float const (&values)[8]) const requires kFloat32Decides {
    return add_accepted(sum, accepted, values);
  }

  void exact_leaf(float& sum, Vec3 const& query, unsigned leaf) const {
    unsigned const first = leaf * kLeafSize;
    sum += exact_sum(primitives, first, leaf_end(leaf, primitive_count) - first, query, inv_epsilon);
  }

  // Part by part into the gathered buffer (which holds a whole number of parts), a leaf's worth summed at once;
  // a part cut short by the end of the primitives on its own.
  void exact_parts(float& sum, Vec3 const& query, unsigned leaf, unsigned parts) const {
    static_assert(kLeafSize % kPartSize == 0);
    unsigned const first = leaf * kLeafSize;
    unsigned const end = leaf_end(leaf, primitive_count);
    for (unsigned left = parts; left != 0; left &= left - 1) {
      unsigned const slot = static_cast<unsigned>(std::countr_zero(left));
      unsigned const part = first + slot * kPartSize;
      if (part + kPartSize > end) {
        if (part < end) sum += exact_sum(primitives, part, end - part, query, inv_epsilon);
        continue;
      }
      gathered->template append<kPartSize>(primitives, part);
      if (gathered->room() == 0) finish(sum, query);
    }
  }

  // Adds the gathered parts not yet summed; after each walk through the parts.
  void finish(float& sum, Vec3 const& query) const {
    if (gathered->count == 0) return;
    sum += exact_sum_of_gathered(gathered->view(), gathered->count, query, inv_epsilon);
    gathered->count = 0;
  }
};

}  // namespace vortan::host
