// Where a vector-Jacobian product with respect to the primitives goes, as the walks of both paths scatter it.
#pragma once

#include "primitive_part.h"

struct TailorCoefficients;

// Every array zeroed by the caller.
struct PrimitiveAdjoints {
  float const* weights;               // one per query, at the query's index (the loss's gradient)
  TailorCoefficients* node_adjoints;  // one per 8-wide node
  TailorCoefficients* leaf_adjoints;  // one per leaf cluster
  float* primitives;                  // structure of arrays of the `part`'s floats per primitive, frame units
  PrimitivePart part;                 // the parameters differentiated by: the rest is neither computed nor added
};
