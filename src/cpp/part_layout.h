// Where each part of a primitive lies in its layout, the part of a primitive-shaped record, and the dispatch from a
// part chosen at run time to code built for it.
#pragma once

#include <cstring>
#include <type_traits>

#include "geometry.h"
#include "primitive_part.h"

// Where a part lies in a primitive's layout (its floats first … first + floats − 1).
template <typename T, PrimitivePart Part>
struct PartLayout;
template <>
struct PartLayout<Triangle, PrimitivePart::Positions> {
  static constexpr unsigned first = 0;
  static constexpr unsigned floats = 9;
};
template <>
struct PartLayout<PointNormal, PrimitivePart::Positions> {
  static constexpr unsigned first = 0;
  static constexpr unsigned floats = 3;
};
template <>
struct PartLayout<PointNormal, PrimitivePart::Normals> {
  static constexpr unsigned first = 3;
  static constexpr unsigned floats = 3;
};

// The floats of one part of a primitive-shaped record (a primitive's gradient, say).
template <typename T, PrimitivePart Part>
struct PartValues {
  static constexpr unsigned floats = PartLayout<T, Part>::floats;
  float values[floats];
};

// Part `Part` of `record`. Inlined into the computation of the whole record, it leaves the other parts' arithmetic
// unused, and the compiler drops it.
template <PrimitivePart Part, typename T>
__host__ __device__ __forceinline__ PartValues<T, Part> part_of(T const& record) {
  float all[sizeof(T) / sizeof(float)];
  memcpy(all, &record, sizeof(T));
  PartValues<T, Part> part;
  for (unsigned k = 0; k < PartValues<T, Part>::floats; ++k) part.values[k] = all[PartLayout<T, Part>::first + k];
  return part;
}

// The floats of a part of `count` primitives stored as structure of arrays.
template <typename T>
constexpr unsigned part_floats(PrimitivePart part) {
  if constexpr (std::is_same_v<T, PointNormal>) {
    return part == PrimitivePart::Positions ? PartLayout<T, PrimitivePart::Positions>::floats
                                            : PartLayout<T, PrimitivePart::Normals>::floats;
  } else {
    return PartLayout<T, PrimitivePart::Positions>::floats;
  }
}

// Calls run(std::integral_constant<PrimitivePart, part>{}) with the part known at compile time; a triangle's
// part is always its positions.
template <typename T, typename Run>
decltype(auto) with_part(PrimitivePart part, Run&& run) {
  if constexpr (std::is_same_v<T, PointNormal>) {
    if (part == PrimitivePart::Normals) return run(std::integral_constant<PrimitivePart, PrimitivePart::Normals>{});
  }
  return run(std::integral_constant<PrimitivePart, PrimitivePart::Positions>{});
}
