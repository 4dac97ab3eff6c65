// Primitives copied from several places into one buffer of a leaf's size, so that the exact contributions of
// small runs (the parts of several leaves a query opens) are computed together in full vector registers.
#pragma once

#include <cstdint>
#include <cstring>

#include "bvh8.h"
#include "geometry.h"

namespace vortan::host {

template <typename T>
struct GatheredPrimitives {
  static constexpr unsigned kFloats = sizeof(T) / sizeof(float);

  alignas(64) float data[kFloats * kLeafSize] = {};  // structure of arrays, stride kLeafSize
  unsigned count = 0;

  SoAView<T> view() { return {data, kLeafSize}; }
  unsigned room() const { return kLeafSize - count; }

  // Appends primitives [first, first + Size) of `from`; Size ≤ room(). A constant size: the copies are a few
  // vector moves, where a call of memcpy per component cost more than the primitives' contributions.
  template <unsigned Size>
  void append(SoAView<T> from, std::uint64_t first) {
    for (unsigned c = 0; c < kFloats; ++c) {
      std::memcpy(data + c * kLeafSize + count, from.data + c * from.stride + first, Size * sizeof(float));
    }
    count += Size;
  }
};

}  // namespace vortan::host
