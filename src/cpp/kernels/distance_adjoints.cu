#include "closest_point.h"
#include "kernels/closest_points.h"
#include "kernels/distance_adjoints.h"
#include "platform/launch_1d.h"

namespace {

constexpr unsigned kAdjointBlock = 256;

__device__ __forceinline__ Vec3 corner_weights(Triangle const& t, Vec3 const& q) { return closest_point_weights(t, q); }
__device__ __forceinline__ Vec3 corner_weights(PointNormal const&, Vec3 const&) { return {1.0f, 0.0f, 0.0f}; }

template <typename T>
__global__ void __launch_bounds__(kAdjointBlock)
    distance_adjoints_kernel(SoAView<T> primitives, unsigned count, Frame frame, Vec3 const* queries,
                             unsigned const* nearest, float const* grad_queries, unsigned num_queries,
                             float* adjoints) {
  std::uint64_t const j = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (j >= num_queries || nearest[j] == kNoPrimitive) return;
  unsigned const position = nearest[j];
  Vec3 const gradient{grad_queries[3 * j], grad_queries[3 * j + 1], grad_queries[3 * j + 2]};
  Vec3 const weights = corner_weights(T::load(primitives, position, count), frame.to_frame(queries[j]));
  constexpr unsigned corners = std::is_same_v<T, Triangle> ? 3 : 1;
  float const weight[3] = {weights.x, weights.y, weights.z};
  float const component[3] = {gradient.x, gradient.y, gradient.z};
  for (unsigned corner = 0; corner < corners; ++corner) {
    for (unsigned k = 0; k < 3; ++k) {
      atomicAdd(adjoints + (3 * corner + k) * std::uint64_t{count} + position, -weight[corner] * component[k]);
    }
  }
}

}  // namespace

template <typename T>
cudaError_t scatter_distance_adjoints(SoAView<T> primitives, unsigned count, Frame const& frame, Vec3 const* queries,
                                      unsigned const* nearest, float const* grad_queries, unsigned num_queries,
                                      float* adjoints, cudaStream_t stream) {
  return VORTAN_LAUNCH_1D(distance_adjoints_kernel<T>, num_queries, kAdjointBlock, 0, stream, primitives, count, frame,
                          queries, nearest, grad_queries, num_queries, adjoints)
      .status;
}

template cudaError_t scatter_distance_adjoints<Triangle>(SoAView<Triangle>, unsigned, Frame const&, Vec3 const*,
                                                         unsigned const*, float const*, unsigned, float*, cudaStream_t);
template cudaError_t scatter_distance_adjoints<PointNormal>(SoAView<PointNormal>, unsigned, Frame const&, Vec3 const*,
                                                            unsigned const*, float const*, unsigned, float*,
                                                            cudaStream_t);
