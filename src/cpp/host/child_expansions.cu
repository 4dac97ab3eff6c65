// Built as exact_sums.cu is (square roots in vector registers, no contraction). For GCC to vectorise the slot
// loop in the AVX2 variant, the loop must hold no inner loop and its outputs must be 32-bit, like the values (a
// bool output kept it scalar).

#include <bit>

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
    Vec3 const d = centre - query;
    float const distance_sq = fmaf(d.z, d.z, fmaf(d.y, d.y, d.x * d.x));
    accepted[slot] = should_be_approximated(query, centre, records.radius[slot], beta_sq, smoothing_reach);
    values[slot] = value_polynomial(&records.value_terms[0][slot], ChildRecords::kSlots, d, distance_sq);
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

__host__ __forceinline__ void evaluate_packet(ChildRecords const& records, Vec3 const* queries, unsigned mask,
                                              float beta_sq, float smoothing_reach, ChildValues* out) {
  for (; mask != 0; mask &= mask - 1) {
    unsigned const k = static_cast<unsigned>(std::countr_zero(mask));
    evaluate(records, queries[k], beta_sq, smoothing_reach, out[k].accepted, out[k].values);
  }
}

VORTAN_HOST_WIDE void evaluate_packet_wide(ChildRecords const& records, Vec3 const* queries, unsigned mask,
                                           float beta_sq, float smoothing_reach, ChildValues* out) {
  evaluate_packet(records, queries, mask, beta_sq, smoothing_reach, out);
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

void evaluate_children(ChildRecords const& records, Vec3 const* queries, unsigned mask, float beta_sq,
                       float smoothing_reach, ChildValues* out) {
  if (vortan::platform::host_wide_vectors()) {
    evaluate_packet_wide(records, queries, mask, beta_sq, smoothing_reach, out);
  } else {
    evaluate_packet(records, queries, mask, beta_sq, smoothing_reach, out);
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
