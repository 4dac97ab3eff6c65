// Local planes by principal components: the covariance of each point's neighbours and its smallest eigenvalue in
// closed form, summed in double once per point: the smallest eigenvalue of a flat neighbourhood is a difference of
// nearly equal numbers.
#include <thrust/for_each.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/sort.h>

#include <algorithm>
#include <cmath>

#include "device_buffer.h"
#include "runtime_failure.h"
#include "vortan_cuda/local_planes.h"

namespace {

constexpr std::uint64_t kBatch = std::uint64_t{1} << 16;  // points whose neighbours are held at once

// A plane sampled at spacing h with Gaussian noise σ (0 to 1.2 h): the lower quartile of the spread of 16 neighbours
// is (share σ)², against the thickness √(lower quartile of the spread / that of the extent). The plane through them
// follows part of their noise, the more as the neighbourhood thickens. The lower quartile, not the median: edges
// and curvature widen the spread of many neighbourhoods, noise that of all.
constexpr int kNoiseSamples = 8;
constexpr float kThickness[kNoiseSamples] = {0.0f, 0.17f, 0.22f, 0.267f, 0.32f, 0.356f, 0.386f, 0.402f};
constexpr float kSpreadShare[kNoiseSamples] = {0.77f, 0.754f, 0.731f, 0.717f, 0.682f, 0.63f, 0.568f, 0.518f};

float spread_share(float thickness) {
  if (thickness >= kThickness[kNoiseSamples - 1]) return kSpreadShare[kNoiseSamples - 1];
  int i = 1;
  while (thickness > kThickness[i]) ++i;
  float const t = (thickness - kThickness[i - 1]) / (kThickness[i] - kThickness[i - 1]);
  return kSpreadShare[i - 1] + t * (kSpreadShare[i] - kSpreadShare[i - 1]);
}

// 1 / x (x > 0) from the float reciprocal of its mantissa and two Newton steps, to double's precision at any
// exponent: the device's double division would spill registers in its slow path.
__host__ __device__ inline double reciprocal(double x) {
  int exponent = 0;
  double const mantissa = frexp(x, &exponent);
  double r = static_cast<double>(1.0f / static_cast<float>(mantissa));
  r = r * (2.0 - mantissa * r);
  r = r * (2.0 - mantissa * r);
  return ldexp(r, -exponent);
}

struct FitPlane {
  float const* points;
  unsigned long long first;
  unsigned const* neighbours;  // rows of kPlaneNeighbours from the point `first` on
  LocalPlanes planes;

  __host__ __device__ void operator()(unsigned long long i) const {
    unsigned const* const row = neighbours + (i - first) * kPlaneNeighbours;
    // About the point itself, so that the sums keep the neighbourhood's digits.
    double const ox = points[3 * i], oy = points[3 * i + 1], oz = points[3 * i + 2];
    double sum[3] = {0.0, 0.0, 0.0};
    double product[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // xx, yy, zz, xy, xz, yz
    unsigned found = 0;
    for (unsigned j = 0; j < kPlaneNeighbours && row[j] != kNoNeighbour; ++j) {
      unsigned long long const n = row[j];
      double const x = points[3 * n] - ox, y = points[3 * n + 1] - oy, z = points[3 * n + 2] - oz;
      sum[0] += x;
      sum[1] += y;
      sum[2] += z;
      product[0] += x * x;
      product[1] += y * y;
      product[2] += z * z;
      product[3] += x * y;
      product[4] += x * z;
      product[5] += y * z;
      ++found;
    }
    planes.spread[i] = 0.0f;
    planes.extent[i] = 0.0f;
    if (planes.normal != nullptr) {
      for (int c = 0; c < 3; ++c) planes.normal[3 * i + c] = 0.0f;
    }
    if (found < 3) return;
    double const inv = reciprocal(found);
    double const mx = sum[0] * inv, my = sum[1] * inv, mz = sum[2] * inv;
    double const a00 = product[0] * inv - mx * mx, a11 = product[1] * inv - my * my, a22 = product[2] * inv - mz * mz;
    double const a01 = product[3] * inv - mx * my, a02 = product[4] * inv - mx * mz, a12 = product[5] * inv - my * mz;
    // The eigenvalues of a symmetric 3 × 3 matrix: q + 2 p cos(φ + 2πj / 3), cos 3φ the half determinant of
    // (C - q I) / p.
    double const q = (a00 + a11 + a22) * (1.0 / 3.0);
    double const p = sqrt(((a00 - q) * (a00 - q) + (a11 - q) * (a11 - q) + (a22 - q) * (a22 - q) +
                           2.0 * (a01 * a01 + a02 * a02 + a12 * a12)) *
                          (1.0 / 6.0));
    if (!(p > 0.0)) return;  // all neighbours at one place, or isotropic: no plane
    double const inv_p = reciprocal(p);
    double const b00 = (a00 - q) * inv_p, b11 = (a11 - q) * inv_p, b22 = (a22 - q) * inv_p;
    double const b01 = a01 * inv_p, b02 = a02 * inv_p, b12 = a12 * inv_p;
    double const half_det =
        0.5 * (b00 * (b11 * b22 - b12 * b12) - b01 * (b01 * b22 - b12 * b02) + b02 * (b01 * b12 - b11 * b02));
    // The angle in float (double's trigonometry spills registers): its error, 2 p times float's rounding, stays
    // far below any noise worth smoothing.
    float const angle = acosf(static_cast<float>(fmin(1.0, fmax(-1.0, half_det)))) * (1.0f / 3.0f);
    double const smallest = fmax(q + 2.0 * p * static_cast<double>(cosf(angle + 2.0943951f)), 0.0);  // + 2π/3
    planes.spread[i] = static_cast<float>(smallest);
    planes.extent[i] = static_cast<float>(3.0 * q - smallest);
    if (planes.normal == nullptr) return;
    // The eigenvector: the largest cross product of two rows of C - smallest I, which it is orthogonal to.
    double const r[3][3] = {{a00 - smallest, a01, a02}, {a01, a11 - smallest, a12}, {a02, a12, a22 - smallest}};
    double best[3] = {0.0, 0.0, 0.0};
    double best_norm = 0.0;
    for (int a = 0; a < 3; ++a) {
      int const b = (a + 1) % 3;
      double const cross[3] = {r[a][1] * r[b][2] - r[a][2] * r[b][1], r[a][2] * r[b][0] - r[a][0] * r[b][2],
                               r[a][0] * r[b][1] - r[a][1] * r[b][0]};
      double const norm = cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2];
      if (norm > best_norm) {
        best_norm = norm;
        for (int c = 0; c < 3; ++c) best[c] = cross[c];
      }
    }
    if (!(best_norm > 0.0)) return;
    float const inv_length = 1.0f / sqrtf(static_cast<float>(best_norm));
    for (int c = 0; c < 3; ++c) planes.normal[3 * i + c] = static_cast<float>(best[c]) * inv_length;
  }
};

}  // namespace

void each_neighbour_batch(std::uint64_t count, NeighbourSearch const& search, cudaStream_t stream,
                          std::function<void(std::uint64_t first, std::uint64_t n, unsigned const* index)> const& use) {
  if (count == 0) return;
  constexpr char const* kWhat = "Could not allocate a buffer of the cloud's neighbours.";
  std::uint64_t const rows = std::min(kBatch, count) * kPlaneNeighbours;
  DeviceBuffer<float> distance(rows, stream, kWhat);
  DeviceBuffer<unsigned> neighbours(rows, stream, kWhat);
  for (std::uint64_t first = 0; first < count; first += kBatch) {
    std::uint64_t const n = std::min(kBatch, count - first);
    search(first, n, distance.get(), neighbours.get());
    use(first, n, neighbours.get());
  }
}

void fit_local_planes(vortan::platform::ThrustPolicy const& policy, float const* points, std::uint64_t count,
                      NeighbourSearch const& search, cudaStream_t stream, LocalPlanes const& planes) {
  each_neighbour_batch(count, search, stream, [&](std::uint64_t first, std::uint64_t n, unsigned const* index) {
    auto const begin = thrust::make_counting_iterator<unsigned long long>(first);
    thrust::for_each(policy, begin, begin + n, FitPlane{points, first, index, planes});
  });
}

float cloud_noise(vortan::platform::ThrustPolicy const& policy, LocalPlanes const& planes, std::uint64_t count,
                  cudaStream_t stream) {
  if (count == 0) return 0.0f;
  float const across = sorted_value_at(policy, planes.spread, count, count / 4, stream);
  float const along = sorted_value_at(policy, planes.extent, count, count / 4, stream);
  if (!(along > 0.0f)) return 0.0f;
  return std::sqrt(across) / spread_share(std::sqrt(across / along));
}

float sorted_value_at(vortan::platform::ThrustPolicy const& policy, float* values, std::uint64_t count,
                      std::uint64_t position, cudaStream_t stream) {
  thrust::sort(policy, values, values + count);
  float value = 0.0f;
  vortan_cuda::require(cudaMemcpyAsync(&value, values + position, sizeof(float), cudaMemcpyDeviceToHost, stream),
                       "The normal solver failed at ", "reading a share of the cloud's values");
  vortan_cuda::require(cudaStreamSynchronize(stream), "The normal solver failed at ",
                       "reading a share of the cloud's values");
  return value;
}
