// A primitive read from its structure of arrays without the kernels' bounds check (host loops stay within the
// count), so that a loop over consecutive primitives loads each component as one vector.
#pragma once

#include "geometry.h"

namespace vortan::host {

template <typename T>
__host__ __forceinline__ T primitive_at(SoAView<T> view, unsigned i) {
  constexpr unsigned floats = sizeof(T) / sizeof(float);
  float components[floats];
  for (unsigned k = 0; k < floats; ++k) components[k] = view.data[k * view.stride + i];
  T primitive;
  __builtin_memcpy(&primitive, components, sizeof(T));
  return primitive;
}

}  // namespace vortan::host
