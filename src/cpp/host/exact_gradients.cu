// Built with -fno-math-errno (square roots in vector registers), -fno-trapping-math (both sides of a selection
// computed: no program here reads the floating-point flags) and without contraction, so that every product
// rounds as in the kernels; AVX2+FMA and AVX-512 variants are chosen at run time where the processor has them.

#include "contribution_gradients.h"
#include "host/exact_gradients.h"
#include "host/primitive_at.h"
#include "platform/host_vector_isa.h"

namespace vortan::host {
namespace {

constexpr unsigned kRun = 32;

// A triangle's query gradient is the edge form but far away: the loop takes the edge form of every triangle and
// flags the far ones (rare in a leaf), which are redone in their own form afterwards. Components go to separate
// arrays, so that the loop's stores are plain vector stores.
__host__ __forceinline__ void gradients_of(SoAView<Triangle> view, unsigned first, unsigned count, Vec3 const& query,
                                           float /*inv_epsilon*/, float* __restrict__ x, float* __restrict__ y,
                                           float* __restrict__ z, int* __restrict__ far) {
  Vec3 const q = query;  // a copy the stores cannot alias
  for (unsigned k = 0; k < count; ++k) {
    Triangle const t = primitive_at(view, first, k);
    Vec3 const g = edge_form_query_gradient(t, q);
    x[k] = g.x;
    y[k] = g.y;
    z[k] = g.z;
    far[k] = dipole_form_applies(t, q);
  }
}

// Points whose kernel needs no smoothing functions (nearly all) branch-free; the others are flagged (as far
// triangles are) and redone afterwards.
__host__ __forceinline__ void gradients_of(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query,
                                           float inv_epsilon, float* __restrict__ x, float* __restrict__ y,
                                           float* __restrict__ z, int* __restrict__ smoothed) {
  Vec3 const q = query;
  for (unsigned k = 0; k < count; ++k) {
    bool point_smoothed;
    Vec3 const g = query_gradient_unsmoothed(primitive_at(view, first, k), q, inv_epsilon, point_smoothed);
    x[k] = g.x;
    y[k] = g.y;
    z[k] = g.z;
    smoothed[k] = point_smoothed;
  }
}

template <typename T>
VORTAN_HOST_WIDE void gradients_of_wide(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query,
                                        float inv_epsilon, float* x, float* y, float* z, int* far) {
  gradients_of(view, first, count, query, inv_epsilon, x, y, z, far);
}
template <typename T>
VORTAN_HOST_WIDEST void gradients_of_widest(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query,
                                            float inv_epsilon, float* x, float* y, float* z, int* far) {
  gradients_of(view, first, count, query, inv_epsilon, x, y, z, far);
}

__host__ __forceinline__ void vertex_gradients_of(SoAView<Triangle> view, unsigned first, unsigned count,
                                                  Vec3 const& query, float (*__restrict__ out)[kLeafSize]) {
  Vec3 const q = query;  // a copy the stores cannot alias
  for (unsigned k = 0; k < count; ++k) {
    Triangle const g = primitive_gradient(primitive_at(view, first, k), q, 0.0f);
    float values[9];
    __builtin_memcpy(values, &g, sizeof(values));
    for (unsigned c = 0; c < 9; ++c) out[c][k] = values[c];
  }
}

VORTAN_HOST_WIDE void vertex_gradients_of_wide(SoAView<Triangle> view, unsigned first, unsigned count,
                                               Vec3 const& query, float (*out)[kLeafSize]) {
  vertex_gradients_of(view, first, count, query, out);
}
VORTAN_HOST_WIDEST void vertex_gradients_of_widest(SoAView<Triangle> view, unsigned first, unsigned count,
                                                   Vec3 const& query, float (*out)[kLeafSize]) {
  vertex_gradients_of(view, first, count, query, out);
}

// The query gradients the vector loops flag, in their own forms.
__host__ __forceinline__ Vec3 redone(Triangle const& t, Vec3 const& query, float /*inv_epsilon*/) {
  return dipole_form_query_gradient(t, query);
}
__host__ __forceinline__ Vec3 redone(PointNormal const& p, Vec3 const& query, float inv_epsilon) {
  return query_gradient(p, query, inv_epsilon);
}

template <typename T>
void dispatch(SoAView<T> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon, Vec3* out) {
  float x[kRun], y[kRun], z[kRun];
  int redo[kRun];  // far triangles, smoothed points
  for (unsigned done = 0; done < count; done += kRun) {
    unsigned const size = count - done < kRun ? count - done : kRun;
    if (vortan::platform::host_widest_vectors()) {
      gradients_of_widest(view, first + done, size, query, inv_epsilon, x, y, z, redo);
    } else if (vortan::platform::host_wide_vectors()) {
      gradients_of_wide(view, first + done, size, query, inv_epsilon, x, y, z, redo);
    } else {
      gradients_of(view, first + done, size, query, inv_epsilon, x, y, z, redo);
    }
    for (unsigned k = 0; k < size; ++k) {
      if (redo[k]) {
        out[done + k] = redone(primitive_at(view, first + done, k), query, inv_epsilon);
      } else {
        out[done + k] = {x[k], y[k], z[k]};
      }
    }
  }
}

}  // namespace

void exact_query_gradients(SoAView<Triangle> view, unsigned first, unsigned count, Vec3 const& query, float inv_epsilon,
                           Vec3* out) {
  dispatch(view, first, count, query, inv_epsilon, out);
}
void exact_query_gradients(SoAView<PointNormal> view, unsigned first, unsigned count, Vec3 const& query,
                           float inv_epsilon, Vec3* out) {
  dispatch(view, first, count, query, inv_epsilon, out);
}

void exact_vertex_gradients(SoAView<Triangle> view, unsigned first, unsigned count, Vec3 const& query,
                            float (&out)[9][kLeafSize]) {
  if (vortan::platform::host_widest_vectors()) {
    vertex_gradients_of_widest(view, first, count, query, out);
  } else if (vortan::platform::host_wide_vectors()) {
    vertex_gradients_of_wide(view, first, count, query, out);
  } else {
    vertex_gradients_of(view, first, count, query, out);
  }
}

}  // namespace vortan::host
