#include <thrust/iterator/transform_iterator.h>
#include <thrust/reduce.h>
#include <thrust/transform.h>

#include <cmath>

#include "kernels/common.h"
#include "utils.h"
#include "vortan_cuda/scene.h"

__constant__ SceneParams d_scene_params;

namespace {
constexpr float kQuantisationMax = 2097151.0f;  // 2^21 - 1
constexpr float kFlatExtent = 1e-9f;

// One axis of the half box, widened, subtracted in float32 and rounded back to half.
float half_extent(__half lo, __half hi) { return __half2float(__float2half_rn(__half2float(hi) - __half2float(lo))); }
}  // namespace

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
  Vec3 const c = primitive.centroid();
  Vec3 const lo = Vec3::from_f16(d_scene_params.bounds.min);
  float const scale = d_scene_params.inv_extent;
  float const coordinates[3] = {c.x - lo.x, c.y - lo.y, c.z - lo.z};
  unsigned q[3];
  for (int a = 0; a < 3; ++a) {
    float s = scale * coordinates[a] * kQuantisationMax;
    s = fminf(fmaxf(s, 0.0f), kQuantisationMax);  // a NaN becomes 0
    q[a] = static_cast<unsigned>(s);
  }
  return morton3D_63bit(q[0], q[1], q[2]);
}

template <typename U>
void compute_morton_codes(vortan::platform::ThrustPolicy const& policy, U const* input, std::uint64_t n,
                          std::uint64_t* codes, cudaStream_t stream) {
  auto const boxes = thrust::make_transform_iterator(input, GeometryToAABB<U>{});
  AABB const bounds = thrust::reduce(policy, boxes, boxes + n, scene_box_identity(), MergeAABB{});
  SceneParams const params{scene_inv_extent(bounds), bounds};
  VORTAN_CHECK(
      cudaMemcpyToSymbolAsync(d_scene_params, &params, sizeof(SceneParams), 0, cudaMemcpyHostToDevice, stream));
  thrust::transform(policy, input, input + n, codes, GeometryToMorton<U>{});
}

void compute_query_morton_codes(vortan::platform::ThrustPolicy const& policy, Vec3 const* queries, std::uint64_t n,
                                std::uint64_t* codes) {
  thrust::transform(policy, queries, queries + n, codes, GeometryToMorton<Vec3>{});
}

template struct GeometryToMorton<Triangle>;
template struct GeometryToMorton<Vec3>;
template void compute_morton_codes<Triangle>(vortan::platform::ThrustPolicy const&, Triangle const*, std::uint64_t,
                                             std::uint64_t*, cudaStream_t);
template void compute_morton_codes<Vec3>(vortan::platform::ThrustPolicy const&, Vec3 const*, std::uint64_t,
                                         std::uint64_t*, cudaStream_t);
