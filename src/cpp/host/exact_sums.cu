// Built with -fno-math-errno (square roots in vector registers) and without contraction, so that every
// product rounds as in the kernels; an AVX2+FMA variant is chosen at run time where the processor has it.
#include "host/exact_sums.h"
#include "host/soa_primitive.h"
#include "platform/host_vector_isa.h"
#include "platform/host_vector_math.h"

namespace vortan::host {
namespace {

template <typename T>
__host__ __forceinline__ float sum_of(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query,
                                      float inv_epsilon) {
  float sum = 0.0f;
  for (unsigned k = first; k < first + count; ++k) sum += primitive_at(view, k).contributionToQuery(query, inv_epsilon);
  return sum;
}

template <typename T>
__host__ __forceinline__ void each_of(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query,
                                      float inv_epsilon, float* __restrict__ out) {
  for (unsigned k = 0; k < count; ++k) out[k] = primitive_at(view, first + k).contributionToQuery(query, inv_epsilon);
}

template <typename T>
VORTAN_HOST_WIDE float sum_of_wide(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query,
                                   float inv_epsilon) {
  return sum_of(view, first, count, query, inv_epsilon);
}
template <typename T>
VORTAN_HOST_WIDE void each_of_wide(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query,
                                   float inv_epsilon, float* out) {
  each_of(view, first, count, query, inv_epsilon, out);
}

template <typename T>
float dispatch_sum(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon) {
  return vortan::platform::host_wide_vectors() ? sum_of_wide(view, first, count, query, inv_epsilon)
                                               : sum_of(view, first, count, query, inv_epsilon);
}
template <typename T>
void dispatch_each(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon, float* out) {
  if (vortan::platform::host_wide_vectors()) {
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
void exact_contributions(SoAView<Triangle> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon,
                         float* out) {
  dispatch_each(view, first, count, query, inv_epsilon, out);
}
void exact_contributions(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query,
                         float inv_epsilon, float* out) {
  dispatch_each(view, first, count, query, inv_epsilon, out);
}

}  // namespace vortan::host
