// What a query's negative beta and epsilon stand for.
#pragma once

struct Triangle;

inline constexpr float kDefaultEpsilon = 0.004f;
template <typename T>
inline constexpr float kDefaultBeta = 2.0f;
template <>
inline constexpr float kDefaultBeta<Triangle> = 2.3f;
