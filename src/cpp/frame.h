// The engine's own frame: every stored coordinate is (x - origin) * scale, the scale a power of two chosen
// from the scene box at build time, so that every scene lands in the same well-resolved part of the number
// formats (half corners and coefficients, bfloat16 second order) whatever the caller's units and position.
#pragma once

#include "vec3.h"

struct Frame {
  Vec3 origin{0.0f, 0.0f, 0.0f};
  float scale = 1.0f;  // 2^k: products with it and with its inverse are exact

  // A subtraction followed by a product: nothing here can be fused, so both builds round alike.
  __host__ __device__ __forceinline__ Vec3 to_frame(Vec3 const& p) const {
    return {(p.x - origin.x) * scale, (p.y - origin.y) * scale, (p.z - origin.z) * scale};
  }
  // Back to the caller's coordinates: a product by the exact inverse scale, then the origin's addition.
  __host__ __device__ __forceinline__ Vec3 from_frame(Vec3 const& p) const {
    float const inv = 1.0f / scale;
    return {p.x * inv + origin.x, p.y * inv + origin.y, p.z * inv + origin.z};
  }
  // An area vector (a scaled normal) grows with the square of the scale.
  __host__ __device__ __forceinline__ Vec3 area_to_frame(Vec3 const& n) const {
    return {n.x * scale * scale, n.y * scale * scale, n.z * scale * scale};
  }
};
static_assert(sizeof(Frame) == 16);

// Float32 bounds of the caller's primitives, and whether any of their coordinates is NaN or infinite (the
// bounds alone cannot tell: the minimum and maximum skip a NaN) or subnormal (which the device arithmetic, the
// bounds' included, reads as 0).
struct SceneBox {
  Vec3 lo;
  Vec3 hi;
  unsigned non_finite;
  unsigned subnormal = 0;
};

// Smallest largest side of a scene the engine takes: float32 resolves the coordinates of a smaller one (and of
// queries in it) only among the subnormal numbers, which the device arithmetic flushes to zero. From this side up
// a subnormal coordinate's flush moves it by less than the on-surface tolerance of the triangle kernel (2^-23
// times the scene's size), so it changes no answer.
inline constexpr double kSmallestSceneSide = 0x1p-100;

// Largest sides kept as they are; scenes outside [kFrameKeepLow, kFrameKeepHigh] are scaled so that their
// largest side lands in [kFrameTarget, 2 kFrameTarget). Measured with benchmarks/bench_frame.py: below a side
// of 1 the leaf coefficients of 10^5 and more primitives fall into half's subnormal range and the error of
// compute grows; from 1 up the error is flat. Above 32 a closed surface encloses more than 32^3 cubic units,
// the first-order moment of its root, and at 40 that leaves the half range.
inline constexpr double kFrameKeepLow = 1.0;
inline constexpr double kFrameKeepHigh = 32.0;
inline constexpr double kFrameTarget = 8.0;
// The origin moves to the box's lower corner on an axis whose coordinates reach beyond this many largest
// sides from 0; there the subtraction is exact, as both operands have the same sign and are within a factor 2.
inline constexpr double kFrameFarFromOrigin = 4.0;

// The frame of a scene with finite bounds (an empty box gives the identity).
Frame choose_frame(SceneBox const& box);
