#include <thrust/copy.h>
#include <thrust/fill.h>
#include <thrust/inner_product.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform.h>

#include <cmath>
#include <string_view>

#include "runtime_failure.h"
#include "vortan_cuda/backend_counts.h"
#include "vortan_cuda/damped_normals.h"
#include "vortan_cuda/hierarchy_gradients.h"
#include "walk_settings.h"

namespace {

using vortan_cuda::require;
constexpr std::string_view kSolverFailedAt = "The normal solver failed at ";
constexpr char const* kWhat = "Could not allocate a buffer of the normal solver.";

// y = a x + y
struct Axpy {
  float a;
  __host__ __device__ float operator()(float x, float y) const { return a * x + y; }
};

// s = c g - d e: the damped normal equations' residual from the unscaled gradient g and the offset e of the
// normals from the damping's anchor.
struct DampedResidual {
  float c;
  float d;
  __host__ __device__ float operator()(float g, float e) const { return c * g - d * e; }
};

struct Difference {
  __host__ __device__ float operator()(float a, float b) const { return a - b; }
};

struct Scale {
  float factor;
  __host__ __device__ float operator()(float x) const { return factor * x; }
};

// Row i of the constraints weighs 1 for the points (i < n) and `extra` for the extra points.
struct RowWeight {
  unsigned long long n;
  float extra;
  float const* values;
  __host__ __device__ float operator()(unsigned long long i) const { return (i < n ? 1.0f : extra) * values[i]; }
};

// Weighted residual b - W w of row i.
struct WeightedResidual {
  unsigned long long n;
  float extra;
  float const* targets_points;
  float const* targets_extra;
  float const* winding;
  __host__ __device__ float operator()(unsigned long long i) const {
    float const target = i < n ? targets_points[i] : targets_extra[i - n];
    return (i < n ? 1.0f : extra) * (target - winding[i]);
  }
};

float squared_norm(vortan::platform::ThrustPolicy const& policy, float const* x, std::uint64_t n) {
  return thrust::inner_product(policy, x, x + n, x, 0.0f);
}

}  // namespace

DampedNormals::DampedNormals(SceneHierarchy<PointNormal>& scene, WalkExecutor<PointNormal>& walks, float const* points,
                             float const* extra_points, std::uint64_t k, float const* extra_wn, float const* pc_wn,
                             float alpha, float beta)
    : scene_(scene),
      walks_(walks),
      policy_(scene.thrust_policy),
      s_(scene.stream),
      points_(points),
      pc_wn_(pc_wn),
      extra_wn_(extra_wn),
      rows_(checked_rows(scene.count + k)),
      unknowns_(3 * scene.count),
      extra_weight_(std::sqrt(alpha)),
      beta_(beta),
      queries_(3 * rows_, s_, kWhat),
      x_(unknowns_, s_, kWhat),
      p_(unknowns_, s_, kWhat),
      anchor_(unknowns_, s_, kWhat),
      direction_normals_(unknowns_, s_, kWhat),
      gradient_step_(unknowns_, s_, kWhat),
      gradient_(unknowns_, s_, kWhat),
      residual_(rows_, s_, kWhat),
      weighted_(rows_, s_, kWhat),
      winding_(rows_, s_, kWhat) {
  // Normals are solved in units of the mean area per point (3 × the scene box's longest side squared, over the
  // count), so that the damping does not depend on the caller's units. The solve runs in the frame's units,
  // where that area and the gradients are well inside float32 at any scale.
  float const frame_side = scene.morton_box.inv_extent > 0.0f ? 1.0f / scene.morton_box.inv_extent : scene.frame.scale;
  frame_area_ = 3.0f * frame_side * frame_side / static_cast<float>(scene.count);
  unit_area_ = static_cast<float>(double{frame_area_} / scene.frame.scale / scene.frame.scale);
  require(cudaMemcpyAsync(queries_.get(), points, 3 * scene.count * sizeof(float), cudaMemcpyDeviceToDevice, s_),
          kSolverFailedAt, "the copy of its queries");
  if (k > 0) {
    require(cudaMemcpyAsync(queries_.get() + 3 * scene.count, extra_points, 3 * k * sizeof(float),
                            cudaMemcpyDeviceToDevice, s_),
            kSolverFailedAt, "the copy of its queries");
  }
  thrust::fill_n(policy_, x_.get(), unknowns_, 0.0f);
  thrust::fill_n(policy_, anchor_.get(), unknowns_, 0.0f);
  // Zero normals leave the weighted targets as the residual.
  thrust::fill_n(policy_, winding_.get(), rows_, 0.0f);
  set_residual(winding_.get());
  target_norm_ = std::sqrt(squared_norm(policy_, residual_.get(), rows_));
}

void DampedNormals::anchor_at_x() { thrust::copy_n(policy_, x_.get(), unknowns_, anchor_.get()); }

void DampedNormals::run_stage(float damping, float epsilon, unsigned iteration_cap, float tolerance,
                              NormalSolveReport& report) {
  WalkCall const transpose =
      gradient_call(scene_, constrained(), rows_, resolve_query_settings<PointNormal>(beta_, epsilon, false), s_);
  // out = c A^T W r - damping (x - anchor), with A^T W r the gradient of Σ (W r)_i w_i with respect to the normals.
  auto const damped_gradient = [&](float* out) {
    weigh(residual_.get(), weighted_.get());
    normal_gradients(scene_, walks_, weighted_.get(), transpose, 1.0f, gradient_.get());
    thrust::transform(policy_, x_.get(), x_.get() + unknowns_, anchor_.get(), out, Difference{});
    thrust::transform(policy_, gradient_.get(), gradient_.get() + unknowns_, out, out,
                      DampedResidual{frame_area_, damping});
  };
  set_residual(forward(x_.get(), epsilon));
  damped_gradient(gradient_step_.get());
  thrust::copy_n(policy_, gradient_step_.get(), unknowns_, p_.get());
  float gamma = squared_norm(policy_, gradient_step_.get(), unknowns_);
  float const gamma_start = gamma;
  float relative = gamma_start > 0.0f ? 1.0f : 0.0f;
  for (unsigned iteration = 0; iteration < iteration_cap && relative > tolerance; ++iteration) {
    float* const q = weighted_.get();
    weigh(forward(p_.get(), epsilon), q);
    float const delta = squared_norm(policy_, q, rows_) + damping * squared_norm(policy_, p_.get(), unknowns_);
    if (!(delta > 0.0f)) break;
    float const step = gamma / delta;
    thrust::transform(policy_, p_.get(), p_.get() + unknowns_, x_.get(), x_.get(), Axpy{step});
    thrust::transform(policy_, q, q + rows_, residual_.get(), residual_.get(), Axpy{-step});
    damped_gradient(gradient_step_.get());
    float const gamma_next = squared_norm(policy_, gradient_step_.get(), unknowns_);
    ++report.iterations;
    relative = std::sqrt(gamma_next / gamma_start);
    thrust::transform(policy_, p_.get(), p_.get() + unknowns_, gradient_step_.get(), p_.get(),
                      Axpy{gamma_next / gamma});
    gamma = gamma_next;
  }
  report.relative_residual = relative;
  report.converged = relative <= tolerance;
}

float DampedNormals::restore_scale(float epsilon) {
  float const* const winding = forward(x_.get(), epsilon);
  set_residual(winding);
  weigh(winding, weighted_.get());
  // residual = b - q, so b = residual + q: the scale is q.b / q.q.
  float const qq = squared_norm(policy_, weighted_.get(), rows_);
  float const qr = thrust::inner_product(policy_, weighted_.get(), weighted_.get() + rows_, residual_.get(), 0.0f);
  if (qq > 0.0f && qq + qr > 0.0f) {  // a scale that would flip every normal is no restoring one
    float const scale = 1.0f + qr / qq;
    thrust::transform(policy_, x_.get(), x_.get() + unknowns_, x_.get(), Scale{scale});
    thrust::transform(policy_, weighted_.get(), weighted_.get() + rows_, residual_.get(), residual_.get(),
                      Axpy{1.0f - scale});
  }
  return target_norm_ > 0.0f ? std::sqrt(squared_norm(policy_, residual_.get(), rows_)) / target_norm_ : 0.0f;
}

void DampedNormals::refit_to_x() {
  thrust::transform(policy_, x_.get(), x_.get() + unknowns_, direction_normals_.get(), Scale{unit_area_});
  scene_.refit_normals(points_, direction_normals_.get());
  VORTAN_CHECK(cudaEventRecord(scene_.build_done_event.get(), s_));
  VORTAN_CHECK(cudaStreamSynchronize(s_));
}

std::uint64_t DampedNormals::checked_rows(std::uint64_t rows) {
  vortan_cuda::check_count(rows, "Query", kMaxQueryCount);
  return rows;
}

void DampedNormals::weigh(float const* values, float* out) {
  auto const rows_begin = thrust::make_counting_iterator<unsigned long long>(0);
  thrust::transform(policy_, rows_begin, rows_begin + rows_, out, RowWeight{scene_.count, extra_weight_, values});
}

void DampedNormals::set_residual(float const* winding) {
  auto const rows_begin = thrust::make_counting_iterator<unsigned long long>(0);
  thrust::transform(policy_, rows_begin, rows_begin + rows_, residual_.get(),
                    WeightedResidual{scene_.count, extra_weight_, pc_wn_, extra_wn_, winding});
}

float const* DampedNormals::forward(float const* v, float epsilon) {
  thrust::transform(policy_, v, v + unknowns_, direction_normals_.get(), Scale{unit_area_});
  scene_.refit_normals(points_, direction_normals_.get());
  WalkCall const call{constrained(), static_cast<unsigned>(rows_),
                      resolve_query_settings<PointNormal>(beta_, epsilon, false), s_};
  walks_.winding_numbers(scene_.built, call, winding_.get());
  return winding_.get();
}
