#include <thrust/for_each.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform.h>

#include "device_buffer.h"
#include "vortan_cuda/weak_normals.h"

namespace {

struct Length {
  float const* normals;
  __host__ __device__ float operator()(unsigned long long i) const {
    float const* const n = normals + 3 * i;
    return sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  }
};

// n_i · ν_i: how far along its plane's normal a point's normal reaches, and to which side.
struct Side {
  float const* normals;
  float const* planes;
  __host__ __device__ float operator()(unsigned long long i) const {
    float const* const n = normals + 3 * i;
    float const* const v = planes + 3 * i;
    return n[0] * v[0] + n[1] * v[1] + n[2] * v[2];
  }
};

struct MendFromNeighbours {
  float const* points;
  float const* planes;
  float const* side;
  float weak_below;  // length
  unsigned long long first;
  unsigned const* neighbours;  // rows of kPlaneNeighbours from the point `first` on
  float* normals;

  __host__ __device__ void operator()(unsigned long long i) const {
    float* const n = normals + 3 * i;
    float const length = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length < weak_below)) return;
    unsigned const* const row = neighbours + (i - first) * kPlaneNeighbours;
    float const px = points[3 * i], py = points[3 * i + 1], pz = points[3 * i + 2];
    float const vx = planes[3 * i], vy = planes[3 * i + 1], vz = planes[3 * i + 2];
    float sum[3] = {0.0f, 0.0f, 0.0f};
    for (unsigned k = 0; k < kPlaneNeighbours && row[k] != kNoNeighbour; ++k) {
      unsigned long long const j = row[k];
      float dx = points[3 * j] - px, dy = points[3 * j + 1] - py, dz = points[3 * j + 2] - pz;
      // In units of its largest component, so that its square neither underflows nor overflows at any scale.
      float const largest = fmaxf(fabsf(dx), fmaxf(fabsf(dy), fabsf(dz)));
      if (!(largest > 0.0f)) continue;  // the point itself, or one at its place
      dx /= largest;
      dy /= largest;
      dz /= largest;
      float const across = dx * vx + dy * vy + dz * vz;
      float const weight = (1.0f - across * across / (dx * dx + dy * dy + dz * dz)) * side[j];
      for (int c = 0; c < 3; ++c) sum[c] += weight * planes[3 * j + c];
    }
    float const sum_length = sqrtf(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    if (!(sum_length > 0.0f)) return;  // the neighbours tell nothing
    for (int c = 0; c < 3; ++c) n[c] = sum[c] * (length / sum_length);
  }
};

}  // namespace

void mend_weak_normals(vortan::platform::ThrustPolicy const& policy, float const* points, std::uint64_t count,
                       float const* plane_normals, NeighbourSearch const& search, cudaStream_t stream, float* normals) {
  if (count == 0) return;
  DeviceBuffer<float> values(count, stream, "Could not allocate a buffer of the weak normals.");
  auto const begin = thrust::make_counting_iterator<unsigned long long>(0);
  thrust::transform(policy, begin, begin + count, values.get(), Length{normals});
  float const weak_below = 0.5f * sorted_value_at(policy, values.get(), count, count / 2, stream);
  // The sides are read by every neighbour before any normal is mended.
  thrust::transform(policy, begin, begin + count, values.get(), Side{normals, plane_normals});
  each_neighbour_batch(count, search, stream, [&](std::uint64_t first, std::uint64_t n, unsigned const* index) {
    auto const batch = thrust::make_counting_iterator<unsigned long long>(first);
    thrust::for_each(policy, batch, batch + n,
                     MendFromNeighbours{points, plane_normals, values.get(), weak_below, first, index, normals});
  });
}
