// The box in which an engine's Morton codes quantise positions. Each engine keeps its own and hands it by value to
// the functors that compute codes: a box shared per device would let another engine's build reorder this one's.
#pragma once

#include <cmath>
#include <cstdint>

#include "kernels/common.h"
#include "vec3.h"

// The half scene box in the frame, as Morton codes read it: its lower corner and 1 / (its largest side), or 0.
struct MortonBox {
  Vec3 lower{0.0f, 0.0f, 0.0f};
  float inv_extent = 0.0f;
};

// The Morton code of `p` (a position in the frame) in `box`: 21 bits per axis, clamped onto the box (a NaN becomes
// 0). It orders the build's primitives and every call's queries, on the device and on the host.
__host__ __device__ __forceinline__ std::uint64_t morton_code_in(MortonBox const& box, Vec3 const& p) {
  constexpr float kQuantisationMax = 2097151.0f;  // 2^21 - 1
  float const coordinates[3] = {p.x - box.lower.x, p.y - box.lower.y, p.z - box.lower.z};
  unsigned q[3];
  for (int a = 0; a < 3; ++a) {
    float s = box.inv_extent * coordinates[a] * kQuantisationMax;
    s = fminf(fmaxf(s, 0.0f), kQuantisationMax);
    q[a] = static_cast<unsigned>(s);
  }
  return morton3D_63bit(q[0], q[1], q[2]);
}
