// The far-field records of each 8-wide node's children, gathered per node in float32 and laid out slot by slot
// (structure of arrays), so that the host walk tests and evaluates all eight children of an opened node in one
// pass of vector registers. The values are the build's records converted exactly to float32 (centre, radius
// and expansion of every Internal or Leaf slot), with each expansion's value polynomial; the host makes them on
// first use after each build or refit, and the GPU's records and kernels know nothing of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "expansion/layout.h"
#include "host/hierarchy_view.h"
#include "host/value_polynomial.h"

namespace vortan::host {

// Per node (or leaf cluster, for its parts): slot s's centre, radius (NaN for an Empty slot, which no acceptance test
// passes), the 30 coefficients of its expansion in the order of TailorCoefficients (zero, first, then second order),
// which the gradients read, and the same expansion folded into its value polynomial (host/value_polynomial.h), which
// the value walks read.
struct alignas(32) ChildRecords {
  static constexpr unsigned kSlots = 8;
  static constexpr unsigned kCoefficients = expansion_layout::kRecordValues;
  float centre[3][kSlots];
  float radius[kSlots];
  float value_terms[kValueTerms][kSlots];
  float coefficients[kCoefficients][kSlots];
  // A node's: slot s's node or leaf cluster index, and as bits which slots are nodes and which hold anything.
  unsigned child[kSlots];
  unsigned internal;
  unsigned occupied;

  // Slot s's expansion: its coefficients and value polynomial.
  void set_expansion(unsigned slot, TailorCoefficients const& expansion);
};

// Per cluster, 1 where its record stays inside the half range (expansion::record_stays_in_range): there the walk's
// float32 value alone decides whether the expansion is used, unless the query is near the centre. Where every
// record stays inside and no accepted query can be that near (β times the smallest radius is beyond it), the
// float32 value decides for every cluster.
struct RecordRanges {
  std::uint8_t const* nodes;
  std::uint8_t const* leaves;
  bool float32_decides;
};

// The child records of an engine's nodes, made when first asked for and made again after invalidate().
// Thread-safe.
class ChildRecordsCache {
 public:
  // The records of the `node_count` nodes of `view` (none when the view has no nodes). The pointer stays valid
  // until the next invalidate().
  ChildRecords const* records(HierarchyView const& view, unsigned node_count, int threads);
  // The ranges of the clusters of the view records() was last asked for, for a call with `view`'s β; valid as
  // long as its records.
  RecordRanges ranges(HierarchyView const& view) const;
  void invalidate();

 private:
  std::mutex mutex_;
  bool current_ = false;
  std::vector<ChildRecords> records_;
  std::vector<std::uint8_t> node_ranges_;
  std::vector<std::uint8_t> leaf_ranges_;
  bool all_in_range_ = false;
  float smallest_radius_ = 0.0f;  // of every cluster
};

}  // namespace vortan::host
