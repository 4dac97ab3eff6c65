// How one call walks the hierarchy: the caller's beta and epsilon resolved once (defaults included), and the forms
// the walks read, β² and 1/ε in the primitives' frame, derived here and nowhere else.
#pragma once

#include "frame.h"
#include "platform/cuda_platform.h"

struct Triangle;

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

// The settings of a call; a negative beta or epsilon stands for the default.
template <typename T>
QuerySettings resolve_query_settings(float beta, float epsilon, bool exact) {
  return {beta < 0.0f ? kDefaultBeta<T> : beta, epsilon < 0.0f ? kDefaultEpsilon : epsilon, exact};
}

// 1/ε with ε (a length in the caller's units) brought into the primitives' frame.
__host__ __device__ __forceinline__ float inverse_epsilon(float epsilon, Frame const& frame) {
  return 1.0f / (epsilon * frame.scale);
}

// What a walk reads of its call's settings.
struct WalkSettings {
  float beta_sq;      // of the acceptance test
  float inv_epsilon;  // in the frame's units
  Frame frame;        // of the primitives and the hierarchy; queries are brought into it as they are read
};

inline WalkSettings walk_settings(float beta, float epsilon, Frame const& frame) {
  return {beta * beta, inverse_epsilon(epsilon, frame), frame};
}
