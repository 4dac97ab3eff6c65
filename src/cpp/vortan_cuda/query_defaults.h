// What a query's negative beta and epsilon stand for, and the values a query refuses.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>

struct Triangle;

inline constexpr float kDefaultEpsilon = 0.004f;
template <typename T>
inline constexpr float kDefaultBeta = 2.0f;
template <>
inline constexpr float kDefaultBeta<Triangle> = 2.3f;

namespace query_settings_detail {
inline void require_finite(float value, char const* name) {
  if (std::isfinite(value)) return;
  throw std::invalid_argument(std::string(name) + " must be finite (any negative value selects the default), not " +
                              std::to_string(value) + ".");
}
}  // namespace query_settings_detail

// beta as the walks take it. A beta of 0 would take the root's expansion at any query off its centre, even inside
// the scene, so it is refused as NaN and infinity are.
template <typename T>
float query_beta(float beta) {
  query_settings_detail::require_finite(beta, "beta");
  if (beta == 0.0f) {
    throw std::invalid_argument(
        "beta must be positive (any negative value selects the default), not 0: every cluster's expansion would be "
        "taken, even beside its centre.");
  }
  return beta < 0.0f ? kDefaultBeta<T> : beta;
}

// epsilon as the kernels take it; 0 turns the smoothing off.
inline float query_epsilon(float epsilon) {
  query_settings_detail::require_finite(epsilon, "epsilon");
  return epsilon < 0.0f ? kDefaultEpsilon : epsilon;
}
