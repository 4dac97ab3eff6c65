// Counts shared by the engine's construction, build and queries.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bvh8.h"
#include "vortan_cuda/vortan_backend.h"

namespace vortan_cuda {

// Throws std::length_error naming `what` when `count` exceeds `limit`.
inline void check_count(std::uint64_t count, char const* what, std::uint64_t limit = kMaxPrimitiveCount) {
  if (count > limit) {
    throw std::length_error(std::string(what) + " count " + std::to_string(count) +
                            " exceeds the supported maximum of " + std::to_string(limit) + ".");
  }
}

// Leaf clusters of `count` primitives.
inline std::uint64_t leaf_count_of(std::uint64_t count) { return (count + kLeafSize - 1) / kLeafSize; }

}  // namespace vortan_cuda
