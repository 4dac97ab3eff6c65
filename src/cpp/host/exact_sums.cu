// Built with -fno-math-errno (square roots in vector registers), -fno-trapping-math (both sides of a selection
// computed: no program here reads the floating-point flags) and without contraction, so that every product rounds
// as in the kernels; AVX2+FMA and AVX-512 variants are chosen at run time where the processor has them.
#include "bvh8.h"
#include "host/exact_sums.h"
#include "host/primitive_at.h"
#include "platform/host_vector_isa.h"
#include "platform/host_vector_math.h"

namespace vortan::host {
namespace {

__host__ __forceinline__ void each_of(SoAView<Triangle> view, unsigned first, unsigned count, Vec3 const& query,
                                      float inv_epsilon, float* __restrict__ out) {
  for (unsigned k = 0; k < count; ++k) out[k] = primitive_at(view, first, k).contributionToQuery(query, inv_epsilon);
}

// The points whose kernel needs no smoothing functions (nearly all) branch-free, a run at a time, then the few
// others one by one. The query comes by value: read through a reference it might alias the outputs, and the loop
// would not vectorise.
__host__ __forceinline__ void each_of(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 query,
                                      float inv_epsilon, float* __restrict__ out) {
  for (unsigned done = 0; done < count; done += kLeafSize) {
    unsigned const size = count - done < kLeafSize ? count - done : kLeafSize;
    unsigned const run = first + done;
    float* __restrict__ values = out + done;
    int smoothed[kLeafSize];  // 32-bit like the values, so that the loop takes the widest registers
    for (unsigned k = 0; k < size; ++k) {
      bool point_smoothed;
      values[k] = primitive_at(view, run, k).contributionUnsmoothed(query, inv_epsilon, point_smoothed);
      smoothed[k] = point_smoothed;
    }
    for (unsigned k = 0; k < size; ++k) {
      if (smoothed[k]) values[k] = primitive_at(view, run, k).contributionToQuery(query, inv_epsilon);
    }
  }
}

// The contributions of a block of a leaf's size, then eight partial sums in a fixed tree: summed in index order,
// the chain of dependent additions would cost more than the contributions themselves.
template <typename T>
__host__ __forceinline__ float sum_of(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query,
                                      float inv_epsilon) {
  constexpr unsigned kLanes = 8;
  static_assert(kLeafSize == 4 * kLanes);
  float lanes[kLanes] = {};
  for (unsigned done = 0; done < count; done += kLeafSize) {
    unsigned const size = count - done < kLeafSize ? count - done : kLeafSize;
    float values[kLeafSize];
    each_of(view, first + done, size, query, inv_epsilon, values);
    for (unsigned k = size; k < kLeafSize; ++k) values[k] = 0.0f;
    for (unsigned l = 0; l < kLanes; ++l) {
      lanes[l] += (values[l] + values[l + kLanes]) + (values[l + 2 * kLanes] + values[l + 3 * kLanes]);
    }
  }
  return ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
}

// Entries [0, count) of a gathered buffer of kLeafSize entries, in the order and tree of a leaf's sum. The
// contributions are computed for 16 or 32 entries, a constant count, so that they stay in vector registers where
// a run of a few would fall to scalar code; those past `count` are dropped.
template <typename T>
__host__ __forceinline__ float sum_of_gathered(SoAView<T> view, unsigned count, Vec3 const& query, float inv_epsilon) {
  constexpr unsigned kLanes = 8;
  float values[kLeafSize];
  if (count <= kLeafSize / 2) {
    each_of(view, 0, kLeafSize / 2, query, inv_epsilon, values);
  } else {
    each_of(view, 0, kLeafSize, query, inv_epsilon, values);
  }
  for (unsigned k = count; k < kLeafSize; ++k) values[k] = 0.0f;
  float lanes[kLanes];
  for (unsigned l = 0; l < kLanes; ++l) {
    lanes[l] = (values[l] + values[l + kLanes]) + (values[l + 2 * kLanes] + values[l + 3 * kLanes]);
  }
  return ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
}

template <typename T>
VORTAN_HOST_WIDE float sum_of_gathered_wide(SoAView<T> view, unsigned count, Vec3 const& query, float inv_epsilon) {
  return sum_of_gathered(view, count, query, inv_epsilon);
}
template <typename T>
VORTAN_HOST_WIDEST float sum_of_gathered_widest(SoAView<T> view, unsigned count, Vec3 const& query, float inv_epsilon) {
  return sum_of_gathered(view, count, query, inv_epsilon);
}

template <typename T>
float dispatch_sum_of_gathered(SoAView<T> view, unsigned count, Vec3 const& query, float inv_epsilon) {
  using namespace vortan::platform;
  if (host_widest_vectors()) return sum_of_gathered_widest(view, count, query, inv_epsilon);
  if (host_wide_vectors()) return sum_of_gathered_wide(view, count, query, inv_epsilon);
  return sum_of_gathered(view, count, query, inv_epsilon);
}

template <typename T>
VORTAN_HOST_WIDE float sum_of_wide(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query,
                                   float inv_epsilon) {
  return sum_of(view, first, count, query, inv_epsilon);
}
template <typename T>
VORTAN_HOST_WIDEST float sum_of_widest(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query,
                                       float inv_epsilon) {
  return sum_of(view, first, count, query, inv_epsilon);
}
template <typename T>
VORTAN_HOST_WIDE void each_of_wide(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query,
                                   float inv_epsilon, float* out) {
  each_of(view, first, count, query, inv_epsilon, out);
}
template <typename T>
VORTAN_HOST_WIDEST void each_of_widest(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query,
                                       float inv_epsilon, float* out) {
  each_of(view, first, count, query, inv_epsilon, out);
}

template <typename T>
float dispatch_sum(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon) {
  using namespace vortan::platform;
  if (host_widest_vectors()) return sum_of_widest(view, first, count, query, inv_epsilon);
  if (host_wide_vectors()) return sum_of_wide(view, first, count, query, inv_epsilon);
  return sum_of(view, first, count, query, inv_epsilon);
}
template <typename T>
void dispatch_each(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon, float* out) {
  using namespace vortan::platform;
  if (host_widest_vectors()) {
    each_of_widest(view, first, count, query, inv_epsilon, out);
  } else if (host_wide_vectors()) {
    each_of_wide(view, first, count, query, inv_epsilon, out);
  } else {
    each_of(view, first, count, query, inv_epsilon, out);
  }
}

}  // namespace

float exact_sum(SoAView<Triangle> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon) {
  return dispatch_sum(view, first, count, query, inv_epsilon);
}
float exact_sum(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon) {
  return dispatch_sum(view, first, count, query, inv_epsilon);
}
float exact_sum_of_gathered(SoAView<Triangle> view, unsigned count, Vec3 const& query, float inv_epsilon) {
  return dispatch_sum_of_gathered(view, count, query, inv_epsilon);
}
float exact_sum_of_gathered(SoAView<PointNormal> view, unsigned count, Vec3 const& query, float inv_epsilon) {
  return dispatch_sum_of_gathered(view, count, query, inv_epsilon);
}
void exact_contributions(SoAView<Triangle> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon,
                         float* out) {
  dispatch_each(view, first, count, query, inv_epsilon, out);
}
void exact_contributions(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query,
                         float inv_epsilon, float* out) {
  dispatch_each(view, first, count, query, inv_epsilon, out);
}

}  // namespace vortan::host
