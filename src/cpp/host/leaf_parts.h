// The host's level below the leaf clusters: each leaf cluster's primitives cut into eight parts of four (in the
// same Morton order), each with its own centre, radius and float32 expansion, laid out as the child records of a
// node, slot s holding primitives [32 leaf + 4 s, 32 leaf + 4 s + 4). A query near a leaf opens its parts rather
// than the whole leaf: the parts it is far enough from contribute through their expansions, the others exactly.
// They are made from the primitives on first use after each build or refit, whichever path built the records;
// the GPU's records and kernels know nothing of them.
#pragma once

#include <mutex>
#include <vector>

#include "geometry.h"
#include "host/child_records.h"

namespace vortan::host {

inline constexpr unsigned kPartSize = 4;
static_assert(kPartSize * ChildRecords::kSlots == kLeafSize);

// The parts of every leaf cluster of `count` primitives (slot s of leaf k: part 8 k + s; a slot past the
// primitives has radius NaN, which no acceptance test passes), over `threads` workers (0: one per core). The
// CPU device's alone: the CUDA build's primitives live in GPU memory.
template <typename T>
void build_leaf_parts(SoAView<T> primitives, unsigned count, ChildRecords* parts, int threads);

// The parts of an engine's leaves, made when first asked for and made again after invalidate(). Thread-safe.
class LeafPartsCache {
 public:
  // One record per leaf cluster; the pointer stays valid until the next invalidate().
  template <typename T>
  ChildRecords const* parts(SoAView<T> primitives, unsigned count, int threads) {
    std::lock_guard<std::mutex> const lock(mutex_);
    if (!current_) {
      parts_.resize((count + kLeafSize - 1) / kLeafSize);
      build_leaf_parts(primitives, count, parts_.data(), threads);
      current_ = true;
    }
    return parts_.data();
  }
  void invalidate() {
    std::lock_guard<std::mutex> const lock(mutex_);
    current_ = false;
  }

 private:
  std::mutex mutex_;
  bool current_ = false;
  std::vector<ChildRecords> parts_;
};

}  // namespace vortan::host
