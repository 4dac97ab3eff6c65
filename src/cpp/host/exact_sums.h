// Exact contributions of a run of consecutive primitives (a leaf cluster, or a tile of a brute-force sum) to one
// query, through the primitives' own contributionToQuery, evaluated several primitives at a time in vector
// registers where the processor allows.
#pragma once

#include "geometry.h"

namespace vortan::host {

// Σ contribution of primitives [first, first + count), `query` in the primitives' frame. The order of the additions
// is fixed (eight partial sums over each leaf-sized block, then a tree), so a sum does not depend on the caller.
float exact_sum(SoAView<Triangle> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon);
float exact_sum(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon);

// Σ contribution of entries [0, count) of a buffer of 32 (count ≤ 32; those past it are read and dropped).
float exact_sum_of_gathered(SoAView<Triangle> view, unsigned count, Vec3 const& query, float inv_epsilon);
float exact_sum_of_gathered(SoAView<PointNormal> view, unsigned count, Vec3 const& query, float inv_epsilon);

// The contribution of each of primitives [first, first + count) into out[0 … count).
void exact_contributions(SoAView<Triangle> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon,
                         float* out);
void exact_contributions(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query,
                         float inv_epsilon, float* out);

}  // namespace vortan::host
