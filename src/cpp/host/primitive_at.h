// Primitive i of a structure-of-arrays view, read component by component without a bounds branch, so that a
// loop over a run of primitives stays one straight line of vector loads.
#pragma once

#include <cstdint>

#include "geometry.h"

namespace vortan::host {

// The index is 64 bits wide: a 32-bit `first + k` may wrap, and compilers then read a run lane by lane.
template <typename T>
__host__ __forceinline__ T primitive_at(SoAView<T> view, std::uint64_t i) {
  constexpr unsigned floats = sizeof(T) / sizeof(float);
  float components[floats];
  for (unsigned k = 0; k < floats; ++k) components[k] = view.data[k * view.stride + i];
  T primitive;
  __builtin_memcpy(&primitive, components, sizeof(T));
  return primitive;
}

// Primitive k of the run that starts at `first`.
template <typename T>
__host__ __forceinline__ T primitive_at(SoAView<T> view, unsigned first, unsigned k) {
  return primitive_at(view, std::uint64_t{first} + k);
}

}  // namespace vortan::host
