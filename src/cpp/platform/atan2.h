// atan2 of the exact contributions. On the GPU, a branch-free polynomial: about 25 instructions, where CUDA's
// atan2f spends about 50 (its IEEE division with a slow path, and branches for the quadrants) in the innermost
// loop of the walk. On the host, the maths library's atan2f, which vectorised loops evaluate eight lanes at a time
// (glibc's vector atan2f measured faster there than this polynomial).
#pragma once

#include <math.h>

#include "platform/cuda_platform.h"

namespace vortan::platform {

// Within 2 ulp of the true angle for finite operands with an exact division (the GPU's approximate division adds
// up to 2 ulp of the tangent), with the signed zeros of atan2f; (±inf, ±inf) gives NaN instead of a multiple of π/4.
__host__ __device__ __forceinline__ float atan2_polynomial(float y, float x) {
  // atan(t) = t + t s P(s) with s = t^2 on [0, 1]; minimax in relative error (2e-8 before rounding).
  constexpr float c[] = {-0.33333153f, 0.19993773f,  -0.14211056f,  0.10666004f,
                         -0.07552212f, 0.043211825f, -0.016367905f, 0.0029206860f};
  constexpr float kHalfPi = 1.57079633f;
  constexpr float kPi = 3.14159265f;
  float const ax = fabsf(x);
  float const ay = fabsf(y);
  bool const steep = ay > ax;
  float const larger = steep ? ay : ax;
  float const smaller = steep ? ax : ay;
  // Both zero: 0 / 1. The selections below pick constants only and the arithmetic happens on every path, so
  // that compilers keeping floating-point exceptions exact still see a loop without branches.
  float const t = smaller / (larger + static_cast<float>(larger == 0.0f));
  float const s = t * t;
  float const p =
      fmaf(fmaf(fmaf(fmaf(fmaf(fmaf(fmaf(c[7], s, c[6]), s, c[5]), s, c[4]), s, c[3]), s, c[2]), s, c[1]), s, c[0]);
  float const first_octant = fmaf(t * s, p, t);
  float const first_quadrant = fmaf(steep ? -1.0f : 1.0f, first_octant, steep ? kHalfPi : 0.0f);
  float const angle = fmaf(signbit(x) ? -1.0f : 1.0f, first_quadrant, signbit(x) ? kPi : 0.0f);
  return copysignf(angle, y);
}

__host__ __device__ __forceinline__ float atan2(float y, float x) {
#if defined(__CUDA_ARCH__)
  return atan2_polynomial(y, x);
#else
  return atan2f(y, x);
#endif
}

}  // namespace vortan::platform
