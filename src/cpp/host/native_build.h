// The CPU device's own build of an engine's hierarchy: from the ordered primitives and their clusters' Morton keys,
// the binary radix tree, the leaf clusters, the 8-wide nodes, their radii and expansions, made by host code over
// the cores with the kernels' shared maths in the kernels' order of roundings. Every record equals the one the
// build's kernels make on emulated warps, bit for bit; the kernels stay selectable for testing what a GPU runs.
#pragma once

#include <cstdint>

#include "host/bvh8_levels.h"
#include "tailor_coefficients.h"

namespace vortan::host {

// The engine's buffers the build reads and writes, all in memory the host can read.
struct NativeBuildTarget {
  std::uint64_t const* leaf_keys;  // one per leaf cluster: its first primitive's Morton code
  AABB* node_aabbs;                // 2L - 1
  TailorCoefficientsF16* leaf_coefficients;
  TailorCoefficientsF16* node_coefficients;
  Bvh8Records bvh8;
};

// The whole hierarchy over `count` > 0 primitives on `threads` workers (0: one per core), expansions included.
template <typename T>
Bvh8Shape build_hierarchy(SoAView<T> primitives, unsigned count, NativeBuildTarget const& target, int threads);

}  // namespace vortan::host
