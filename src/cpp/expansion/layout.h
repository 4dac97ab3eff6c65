// The layout of a cluster's far-field expansion record, in one place: its three orders flattened in the order of
// TailorCoefficients (zero order Σ n, first order M(i, j), second order T(a, b, i)), and the pairs (a, b) of the
// second order, which is symmetric in them and stored once per pair in the order xx, xy, xz, yy, yz, zz
// (off-diagonal pairs are not doubled).
#pragma once

#include "platform/cuda_platform.h"

namespace expansion_layout {

inline constexpr int kZeroOrderValues = 3;
inline constexpr int kFirstOrderValues = 9;
inline constexpr int kSecondOrderValues = 18;
inline constexpr int kPairs = 6;
inline constexpr int kRecordValues = kZeroOrderValues + kFirstOrderValues + kSecondOrderValues;

// Where each order starts in the flattened record.
inline constexpr int kZeroOrderAt = 0;
inline constexpr int kFirstOrderAt = kZeroOrderAt + kZeroOrderValues;
inline constexpr int kSecondOrderAt = kFirstOrderAt + kFirstOrderValues;

// The flattened index of M(i, j) and of T(pair k, i).
__host__ __device__ __forceinline__ constexpr int first_order_at(int i, int j) { return kFirstOrderAt + 3 * i + j; }
__host__ __device__ __forceinline__ constexpr int second_order_at(int pair, int i) {
  return kSecondOrderAt + 3 * pair + i;
}

}  // namespace expansion_layout

// Pair index k of (a, b), for a, b in 0 … 2 in either order.
__host__ __device__ __forceinline__ constexpr unsigned tensor3_pair(unsigned a, unsigned b) {
  unsigned const lo = a < b ? a : b;
  unsigned const hi = a < b ? b : a;
  return lo == 0 ? hi : (lo == 1 ? 2 + hi : 5);
}

// The pair (u, v) with u <= v numbered k.
__host__ __device__ __forceinline__ constexpr int tensor3_pair_first(int k) { return k < 3 ? 0 : (k < 5 ? 1 : 2); }
__host__ __device__ __forceinline__ constexpr int tensor3_pair_second(int k) { return k < 3 ? k : (k < 5 ? k - 2 : 2); }

// The full third-order tensor's element (a, b, i) counts a compressed off-diagonal pair twice.
__host__ __device__ __forceinline__ constexpr float tensor3_pair_multiplicity(int k) {
  return k == 0 || k == 3 || k == 5 ? 1.0f : 2.0f;
}
