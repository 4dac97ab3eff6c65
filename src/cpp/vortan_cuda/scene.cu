#include <thrust/count.h>
#include <thrust/find.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/reduce.h>
#include <thrust/transform.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/common.h"
#include "utils.h"
#include "vortan_cuda/scene.h"

namespace {
constexpr float kFlatExtent = 1e-9f;

// One axis of the half box, widened, subtracted in float32 and rounded back to half.
float half_extent(__half lo, __half hi) { return __half2float(__float2half_rn(__half2float(hi) - __half2float(lo))); }

__host__ __device__ __forceinline__ bool finite(Vec3 const& v) {
  return isfinite(v.x) && isfinite(v.y) && isfinite(v.z);
}
__host__ __device__ __forceinline__ bool finite(Triangle const& t) {
  return finite(t.v0) && finite(t.v1) && finite(t.v2);
}

template <typename U>
struct HasNonFiniteCoordinate {
  __host__ __device__ bool operator()(U const& primitive) const { return !finite(primitive); }
};

// By its bits: arithmetic that flushes subnormal inputs cannot tell them from 0.
__host__ __device__ __forceinline__ bool subnormal(float x) {
  std::uint32_t bits;
  memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7F800000u) == 0 && (bits & 0x007FFFFFu) != 0;
}
__host__ __device__ __forceinline__ bool subnormal(Vec3 const& v) {
  return subnormal(v.x) || subnormal(v.y) || subnormal(v.z);
}

__host__ __device__ __forceinline__ SceneBox box_of(Vec3 const& p) {
  return {p, p, finite(p) ? 0u : 1u, subnormal(p) ? 1u : 0u};
}
__host__ __device__ __forceinline__ SceneBox box_of(Triangle const& t) {
  Vec3 const lo{fminf(t.v0.x, fminf(t.v1.x, t.v2.x)), fminf(t.v0.y, fminf(t.v1.y, t.v2.y)),
                fminf(t.v0.z, fminf(t.v1.z, t.v2.z))};
  Vec3 const hi{fmaxf(t.v0.x, fmaxf(t.v1.x, t.v2.x)), fmaxf(t.v0.y, fmaxf(t.v1.y, t.v2.y)),
                fmaxf(t.v0.z, fmaxf(t.v1.z, t.v2.z))};
  return {lo, hi, finite(t) ? 0u : 1u, subnormal(t.v0) || subnormal(t.v1) || subnormal(t.v2) ? 1u : 0u};
}

template <typename U>
struct GeometryToSceneBox {
  __host__ __device__ SceneBox operator()(U const& primitive) const { return box_of(primitive); }
};

struct MergeSceneBox {
  __host__ __device__ SceneBox operator()(SceneBox const& a, SceneBox const& b) const {
    return {{fminf(a.lo.x, b.lo.x), fminf(a.lo.y, b.lo.y), fminf(a.lo.z, b.lo.z)},
            {fmaxf(a.hi.x, b.hi.x), fmaxf(a.hi.y, b.hi.y), fmaxf(a.hi.z, b.hi.z)},
            a.non_finite | b.non_finite,
            a.subnormal | b.subnormal};
  }
};

// The half box in the frame. Rounding to half and the frame's subtraction and product are monotonic, so
// this is the box that reducing the primitives' half boxes in the frame would give.
AABB half_bounds(SceneBox const& box, Frame const& frame) {
  return {Vec3_f16::from_float(frame.to_frame(box.lo)),
          Vec3_f16::from_float(frame.to_frame(box.hi)),
          {0.0f, 0.0f, 0.0f},
          __float2half_rn(0.0f)};
}
}  // namespace

Frame choose_frame(SceneBox const& box) {
  Frame frame;
  if (!(box.lo.x <= box.hi.x)) return frame;  // no primitive
  double const lo[3] = {box.lo.x, box.lo.y, box.lo.z};
  double const hi[3] = {box.hi.x, box.hi.y, box.hi.z};
  double side = 0.0;
  for (int a = 0; a < 3; ++a) side = std::max(side, hi[a] - lo[a]);
  if (side > 0.0 && (side < kFrameKeepLow || side > kFrameKeepHigh)) {
    // side * 2^k in [target, 2 target), as far as a float32 power of two reaches.
    int const k = std::clamp(std::ilogb(kFrameTarget) - std::ilogb(side), -126, 127);
    frame.scale = std::ldexp(1.0f, k);
  }
  float origin[3] = {0.0f, 0.0f, 0.0f};
  for (int a = 0; a < 3; ++a) {
    if (std::max(std::fabs(lo[a]), std::fabs(hi[a])) > kFrameFarFromOrigin * side)
      origin[a] = static_cast<float>(lo[a]);
  }
  frame.origin = {origin[0], origin[1], origin[2]};
  return frame;
}

AABB scene_box_identity() {
  __half const inf = __float2half_rn(INFINITY);
  __half const neg_inf = __float2half_rn(-INFINITY);
  return {{inf, inf, inf}, {neg_inf, neg_inf, neg_inf}, {0.0f, 0.0f, 0.0f}, __float2half_rn(0.0f)};
}

float scene_inv_extent(AABB const& bounds) {
  float const e_x = half_extent(bounds.min.x, bounds.max.x);
  float const e_y = half_extent(bounds.min.y, bounds.max.y);
  float const e_z = half_extent(bounds.min.z, bounds.max.z);
  float const m = std::fmax(std::fmax(e_y, e_z), e_x);
  return m > kFlatExtent ? 1.0f / m : 0.0f;
}

template <typename U>
__device__ std::uint64_t GeometryToMorton<U>::operator()(U const& primitive) const {
  return morton_code_in(box, frame.to_frame(primitive.centroid()));
}

template <typename U>
SceneBox reduce_scene_box(vortan::platform::ThrustPolicy const& policy, U const* input, std::uint64_t n) {
  SceneBox const empty{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}, 0u};
  auto const boxes = thrust::make_transform_iterator(input, GeometryToSceneBox<U>{});
  return thrust::reduce(policy, boxes, boxes + n, empty, MergeSceneBox{});
}

template <typename U>
NonFinitePrimitives find_non_finite(vortan::platform::ThrustPolicy const& policy, U const* input, std::uint64_t n) {
  auto const count = thrust::count_if(policy, input, input + n, HasNonFiniteCoordinate<U>{});
  if (count == 0) return {0, n};
  U const* first = thrust::find_if(policy, input, input + n, HasNonFiniteCoordinate<U>{});
  return {static_cast<std::uint64_t>(count), static_cast<std::uint64_t>(first - input)};
}

MortonBox morton_box_of(SceneBox const& box, Frame const& frame) {
  AABB const bounds = half_bounds(box, frame);
  return {Vec3::from_f16(bounds.min), scene_inv_extent(bounds)};
}

template <typename U>
void compute_morton_codes(vortan::platform::ThrustPolicy const& policy, U const* input, std::uint64_t n,
                          MortonBox const& box, Frame const& frame, std::uint64_t* codes) {
  thrust::transform(policy, input, input + n, codes, GeometryToMorton<U>{frame, box});
}

template struct GeometryToMorton<Triangle>;
template struct GeometryToMorton<Vec3>;
template SceneBox reduce_scene_box<Triangle>(vortan::platform::ThrustPolicy const&, Triangle const*, std::uint64_t);
template SceneBox reduce_scene_box<Vec3>(vortan::platform::ThrustPolicy const&, Vec3 const*, std::uint64_t);
template NonFinitePrimitives find_non_finite<Triangle>(vortan::platform::ThrustPolicy const&, Triangle const*,
                                                       std::uint64_t);
template NonFinitePrimitives find_non_finite<Vec3>(vortan::platform::ThrustPolicy const&, Vec3 const*, std::uint64_t);
template void compute_morton_codes<Triangle>(vortan::platform::ThrustPolicy const&, Triangle const*, std::uint64_t,
                                             MortonBox const&, Frame const&, std::uint64_t*);
template void compute_morton_codes<Vec3>(vortan::platform::ThrustPolicy const&, Vec3 const*, std::uint64_t,
                                         MortonBox const&, Frame const&, std::uint64_t*);
