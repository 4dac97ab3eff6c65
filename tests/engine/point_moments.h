// Test helper: the expansion record of oriented points about a centre, from the moments' definitions in float64
// (zero order Σ n, first order Σ y_i n_j, second order ½ Σ y_a y_b n_i with y = p − centre), rounded once into
// the stored precisions; orders above `highest_order` stay zero.
#pragma once

#include <cstddef>
#include <vector>

#include "tailor_coefficients.h"

inline TailorCoefficientsF16 point_record(std::vector<Vec3> const& points, std::vector<Vec3> const& normals,
                                          Vec3 center, int highest_order = 2) {
  double zero[3] = {}, first[9] = {}, second[18] = {};
  for (std::size_t p = 0; p < points.size(); ++p) {
    double const y[3] = {double(points[p].x) - center.x, double(points[p].y) - center.y,
                         double(points[p].z) - center.z};
    double const n[3] = {normals[p].x, normals[p].y, normals[p].z};
    for (int i = 0; i < 3; ++i) {
      zero[i] += n[i];
      for (int j = 0; j < 3; ++j) first[3 * i + j] += y[i] * n[j];
    }
    for (unsigned a = 0; a < 3; ++a) {
      for (unsigned b = a; b < 3; ++b) {
        for (unsigned i = 0; i < 3; ++i) second[3 * tensor3_pair(a, b) + i] += 0.5 * y[a] * y[b] * n[i];
      }
    }
  }
  TailorCoefficientsF16 record{};  // all-zero bits: +0 in half and bfloat16
  record.zero_order = Vec3_f16::from_float({float(zero[0]), float(zero[1]), float(zero[2])});
  if (highest_order >= 1) {
    for (int k = 0; k < 9; ++k) record.first_order.m[k] = __float2half_rn(float(first[k]));
  }
  if (highest_order >= 2) {
    for (int k = 0; k < 18; ++k) record.second_order.t[k] = __float2bfloat16_rn(float(second[k]));
  }
  return record;
}
