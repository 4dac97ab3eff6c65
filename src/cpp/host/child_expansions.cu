// Built as exact_sums.cu is (square roots in vector registers, no contraction). For GCC to vectorise the slot
// loop in the AVX2 variant, the loop must hold no inner loop (hence the copies unrolled below) and its outputs
// must be 32-bit, like the values (a bool output kept it scalar).
#include <cstddef>
#include <utility>

#include "expansion/evaluation.h"
#include "expansion/gradient.h"
#include "host/child_expansions.h"
#include "platform/host_vector_isa.h"

namespace vortan::host {
namespace {

__host__ __forceinline__ void evaluate(ChildRecords const& records, Vec3 const& query, float beta_sq,
                                       float smoothing_reach, int (&accepted)[8], float (&values)[8]) {
  for (unsigned slot = 0; slot < 8; ++slot) {
    Vec3 const centre{records.centre[0][slot], records.centre[1][slot], records.centre[2][slot]};
    TailorCoefficients coefficients;
    using namespace expansion_layout;
    coefficients.zero_order = {records.coefficients[kZeroOrderAt][slot], records.coefficients[kZeroOrderAt + 1][slot],
                               records.coefficients[kZeroOrderAt + 2][slot]};
    [&]<std::size_t... k>(std::index_sequence<k...>) {
      ((coefficients.first_order.m[k] = records.coefficients[kFirstOrderAt + k][slot]), ...);
    }
    (std::make_index_sequence<kFirstOrderValues>{});
    [&]<std::size_t... k>(std::index_sequence<k...>) {
      ((coefficients.second_order.t[k] = records.coefficients[kSecondOrderAt + k][slot]), ...);
    }
    (std::make_index_sequence<kSecondOrderValues>{});
    accepted[slot] = should_be_approximated(query, centre, records.radius[slot], beta_sq, smoothing_reach);
    values[slot] = compute_node_approximation_f32(query, centre, coefficients);
  }
}

__host__ __forceinline__ void query_gradients(ChildRecords const& records, Vec3 const& query, float* __restrict__ x,
                                              float* __restrict__ y, float* __restrict__ z) {
  Vec3 const q = query;  // a copy the stores cannot alias
  for (unsigned slot = 0; slot < ChildRecords::kSlots; ++slot) {
    Vec3 const centre{records.centre[0][slot], records.centre[1][slot], records.centre[2][slot]};
    Vec3 const g =
        far_field_query_gradient(q, centre, WidenedRecordValues{&records.coefficients[0][slot], ChildRecords::kSlots});
    x[slot] = g.x;
    y[slot] = g.y;
    z[slot] = g.z;
  }
}

VORTAN_HOST_WIDE void query_gradients_wide(ChildRecords const& records, Vec3 const& query, float* x, float* y,
                                           float* z) {
  query_gradients(records, query, x, y, z);
}

VORTAN_HOST_WIDE void evaluate_wide(ChildRecords const& records, Vec3 const& query, float beta_sq,
                                    float smoothing_reach, int (&accepted)[8], float (&values)[8]) {
  evaluate(records, query, beta_sq, smoothing_reach, accepted, values);
}

}  // namespace

void evaluate_children(ChildRecords const& records, Vec3 const& query, float beta_sq, float smoothing_reach,
                       int (&accepted)[8], float (&values)[8]) {
  if (vortan::platform::host_wide_vectors()) {
    evaluate_wide(records, query, beta_sq, smoothing_reach, accepted, values);
  } else {
    evaluate(records, query, beta_sq, smoothing_reach, accepted, values);
  }
}

void children_query_gradients(ChildRecords const& records, Vec3 const& query, ChildGradients& gradients) {
  if (vortan::platform::host_wide_vectors()) {
    query_gradients_wide(records, query, gradients.x, gradients.y, gradients.z);
  } else {
    query_gradients(records, query, gradients.x, gradients.y, gradients.z);
  }
}

}  // namespace vortan::host
