// How one call walks the hierarchy: the caller's beta and epsilon resolved once (defaults included), and the forms
// the walks read, β² and 1/ε in the primitives' frame, derived here and nowhere else.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "frame.h"
#include "platform/cuda_platform.h"

struct Triangle;
struct PointNormal;

inline constexpr float kDefaultEpsilon = 0.004f;
template <typename T>
inline constexpr float kDefaultBeta = 2.0f;
template <>
inline constexpr float kDefaultBeta<Triangle> = 2.3f;

// A call's settings in the caller's units.
struct QuerySettings {
  float beta;
  float epsilon;
  bool exact;  // every primitive summed, no hierarchy
};

namespace query_settings_detail {
inline void require_finite(float value, char const* name) {
  if (std::isfinite(value)) return;
  throw std::invalid_argument(std::string(name) + " must be finite (any negative value selects the default), not " +
                              std::to_string(value) + ".");
}
}  // namespace query_settings_detail

// The settings of a call; a negative beta or epsilon stands for the default. A beta of 0 would take the root's
// expansion at any query off its centre, even inside the scene, so it is refused as NaN and infinity are; an
// epsilon of 0 turns the smoothing off.
template <typename T>
QuerySettings resolve_query_settings(float beta, float epsilon, bool exact) {
  query_settings_detail::require_finite(beta, "beta");
  if (beta == 0.0f) {
    throw std::invalid_argument(
        "beta must be positive (any negative value selects the default), not 0: every cluster's expansion would be "
        "taken, even beside its centre.");
  }
  query_settings_detail::require_finite(epsilon, "epsilon");
  return {beta < 0.0f ? kDefaultBeta<T> : beta, epsilon < 0.0f ? kDefaultEpsilon : epsilon, exact};
}

// 1/ε with ε (a length in the caller's units) brought into the primitives' frame.
__host__ __device__ __forceinline__ float inverse_epsilon(float epsilon, Frame const& frame) {
  return 1.0f / (epsilon * frame.scale);
}

// What a walk reads of its call's settings.
struct WalkSettings {
  float beta_sq;  // of the acceptance test
  // Distance in the frame's units within which a point's smoothed kernel differs from the unsmoothed one that the
  // expansions approximate (2 epsilon); 0 for triangles, whose kernel is not smoothed.
  float smoothing_reach;
  float inv_epsilon;  // in the frame's units
  Frame frame;        // of the primitives and the hierarchy; queries are brought into it as they are read
};

template <typename T>
WalkSettings walk_settings(float beta, float epsilon, Frame const& frame) {
  float const reach = std::is_same_v<T, PointNormal> ? 2.0f * epsilon * frame.scale : 0.0f;
  return {beta * beta, reach, inverse_epsilon(epsilon, frame), frame};
}
