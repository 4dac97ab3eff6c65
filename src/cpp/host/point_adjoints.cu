// Built as exact_sums.cu is (no errno, no contraction: each product rounds as in the kernels) and without trapping
// maths, which lets the compiler compute both sides of the kernel's selections in vector registers; values do not
// change. AVX2+FMA and AVX-512 variants are chosen at run time where the processor has them.
#include "bvh8.h"
#include "contribution_gradients.h"
#include "host/point_adjoints.h"
#include "host/primitive_at.h"
#include "part_layout.h"
#include "platform/host_vector_isa.h"

namespace vortan::host {
namespace {

// The points whose kernel needs no smoothing functions (nearly all of a leaf) branch-free, then the few others one
// by one; each point's sums get exactly one addition, as when added in turn. The query comes by value: read
// through a reference it might alias the sums, and the loop would not vectorise.
__host__ __forceinline__ void add_each(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 query,
                                       float inv_epsilon, float weight, float* __restrict__ adjoints,
                                       std::uint64_t stride) {
  constexpr PrimitivePart Part = PrimitivePart::Normals;
  constexpr unsigned floats = PartValues<PointNormal, Part>::floats;
  int smoothed[kLeafSize];  // 32-bit like the values, so that the loop takes the widest registers
  unsigned const end = first + count;
  for (unsigned i = first; i < end; ++i) {
    bool point_smoothed;
    auto const gradient =
        part_of<Part>(primitive_gradient_unsmoothed(primitive_at(view, i), query, inv_epsilon, point_smoothed));
    smoothed[i - first] = point_smoothed;
    bool const adds = !point_smoothed && all_finite(gradient);
    for (unsigned k = 0; k < floats; ++k) adjoints[k * stride + i] += adds ? weight * gradient.values[k] : 0.0f;
  }
  for (unsigned i = first; i < end; ++i) {
    if (!smoothed[i - first]) continue;
    auto const gradient = part_of<Part>(primitive_gradient(primitive_at(view, i), query, inv_epsilon));
    if (!all_finite(gradient)) continue;
    for (unsigned k = 0; k < floats; ++k) adjoints[k * stride + i] += weight * gradient.values[k];
  }
}

VORTAN_HOST_WIDE void add_each_wide(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query,
                                    float inv_epsilon, float weight, float* adjoints, std::uint64_t stride) {
  add_each(view, first, count, query, inv_epsilon, weight, adjoints, stride);
}
VORTAN_HOST_WIDEST void add_each_widest(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query,
                                        float inv_epsilon, float weight, float* adjoints, std::uint64_t stride) {
  add_each(view, first, count, query, inv_epsilon, weight, adjoints, stride);
}

}  // namespace

void add_normal_adjoints(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query,
                         float inv_epsilon, float weight, float* adjoints, std::uint64_t stride) {
  if (vortan::platform::host_widest_vectors()) {
    add_each_widest(view, first, count, query, inv_epsilon, weight, adjoints, stride);
  } else if (vortan::platform::host_wide_vectors()) {
    add_each_wide(view, first, count, query, inv_epsilon, weight, adjoints, stride);
  } else {
    add_each(view, first, count, query, inv_epsilon, weight, adjoints, stride);
  }
}

}  // namespace vortan::host
