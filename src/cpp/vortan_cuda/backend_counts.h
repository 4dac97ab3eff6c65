// Counts shared by the engine's construction, build and queries.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "vortan_cuda/vortan_backend.h"

namespace vortan_cuda {

inline void check_count(std::uint64_t count, char const* what) {
  if (count > kMaxPrimitiveCount) {
    throw std::length_error(std::string(what) + " count " + std::to_string(count) +
                            " exceeds the supported maximum of " + std::to_string(kMaxPrimitiveCount) + ".");
  }
}

// Leaf clusters of `count` primitives: 32 to a cluster.
inline std::uint64_t leaf_count_of(std::uint64_t count) { return (count + 31) >> 5; }

}  // namespace vortan_cuda
