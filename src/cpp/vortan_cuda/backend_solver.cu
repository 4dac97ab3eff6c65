// Scaled normals from winding-number constraints: damped least squares, solved matrix-free by conjugate gradients
// on the normal equations (CGLS), first strongly damped for the orientation, then a fit damped towards it. The forward
// operator is the value walk at the constrained points, its transpose the walk of the gradient with respect
// to the scaled normals at the same points, both straight into the solver's buffers; between them the hierarchy is
// refitted in place.
#include <thrust/copy.h>
#include <thrust/count.h>
#include <thrust/fill.h>
#include <thrust/find.h>
#include <thrust/inner_product.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "geometry.h"
#include "kernels/closest_points.h"
#include "runtime_failure.h"
#include "vortan_cuda/backend_counts.h"
#include "vortan_cuda/hierarchy_gradients.h"
#include "vortan_cuda/local_planes.h"
#include "vortan_cuda/normal_solver.h"
#include "vortan_cuda/scene.h"
#include "vortan_cuda/vortan_backend.h"
#include "walk_executor.h"
#include "walk_settings.h"

namespace {

using vortan_cuda::require;
constexpr std::string_view kSolverFailedAt = "The normal solver failed at ";

struct IsNonFinite {
  __host__ __device__ bool operator()(float value) const { return !isfinite(value); }
};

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

void refuse_non_finite_values(vortan::platform::ThrustPolicy const& policy, float const* values, std::uint64_t n,
                              std::uint64_t width, char const* what) {
  std::uint64_t const floats = n * width;
  auto const bad = static_cast<std::uint64_t>(thrust::count_if(policy, values, values + floats, IsNonFinite{}));
  if (bad == 0) return;
  auto const first =
      static_cast<std::uint64_t>(thrust::find_if(policy, values, values + floats, IsNonFinite{}) - values);
  throw std::invalid_argument(std::string(what) + " holds " + std::to_string(bad) + " NaN or infinite value" +
                              (bad == 1 ? "" : "s") + ", the first at index " + std::to_string(first / width) + ".");
}

// Every float setting of a solve is finite, and none but epsilon (where a negative value means the default) negative.
void require_finite_setting(float value, char const* name, bool may_be_negative = false) {
  if (std::isfinite(value) && (may_be_negative || value >= 0.0f)) return;
  throw std::invalid_argument(std::string(name) +
                              (may_be_negative ? " must be finite" : " must be finite and not negative") + ", not " +
                              std::to_string(value) + ".");
}

}  // namespace

NormalSolveReport solve_for_normals(SceneHierarchy<PointNormal>& scene, WalkExecutor<PointNormal>& walks,
                                    float const* points, float const* extra_points, std::uint64_t k,
                                    float const* extra_wn, float const* pc_wn, float alpha,
                                    NormalSolveSettings const& settings) {
  using T = PointNormal;
  DeviceScope scope(scene.device);
  auto const& policy = scene.thrust_policy;
  refuse_non_finite_values(policy, extra_points, k, 3, "extra_points");
  refuse_non_finite_values(policy, extra_wn, k, 1, "extra_wn");
  refuse_non_finite_values(policy, pc_wn, scene.count, 1, "pc_wn");
  require_finite_setting(alpha, "alpha_extra");
  require_finite_setting(settings.tolerance, "tolerance");
  require_finite_setting(settings.damping, "damping");
  require_finite_setting(settings.orientation_damping, "orientation_damping");
  require_finite_setting(settings.epsilon, "epsilon", true);
  require_finite_setting(settings.noise_smoothing, "noise_smoothing");
  require_finite_setting(settings.beta, "beta", true);
  NormalSolveReport report;
  // Normals are solved in units of the mean area per point (3 × the scene box's longest side squared, over the
  // count), so that the damping does not depend on the caller's units. The solve runs in the frame's units, where
  // that area and the gradients are well inside float32 at any scale; only the normals handed back are in the
  // caller's, and they must be representable there.
  float const frame_side = scene.morton_box.inv_extent > 0.0f ? 1.0f / scene.morton_box.inv_extent : scene.frame.scale;
  float const frame_area = scene.count > 0 ? 3.0f * frame_side * frame_side / static_cast<float>(scene.count) : 1.0f;
  double const caller_area = double{frame_area} / scene.frame.scale / scene.frame.scale;
  // Room of 2^6 either way for the normals' spread about their mean.
  constexpr double kNormalRoom = 64.0;
  if (!(caller_area * kNormalRoom <= std::numeric_limits<float>::max() &&
        caller_area / kNormalRoom >= std::numeric_limits<float>::min())) {
    std::ostringstream message;
    message << "solve_normals cannot hold this scene's normals in float32: the mean area per point is " << caller_area
            << " square units; scale the points first.";
    throw std::invalid_argument(message.str());
  }
  float const unit_area = static_cast<float>(caller_area);
  float const longest_side = frame_side / scene.frame.scale;
  // A third of the spacing keeps the fitted field's ½ level close to the surface between the points; the
  // orientation stage smooths over about one spacing, and no less than a thousand points' spacing, wide enough
  // that noise does not flip normals.
  report.epsilon = settings.epsilon >= 0.0f ? settings.epsilon : 0.35f * std::sqrt(unit_area);
  if (scene.count == 0) {
    report.converged = true;
    return report;
  }
  cudaStream_t const s = scene.stream;
  // The noise across the points' local planes: a smoothing narrower than it lets noise flip normals.
  if (settings.epsilon < 0.0f && settings.noise_smoothing > 0.0f) {
    auto const search = [&](std::uint64_t first, std::uint64_t n, float* distance, unsigned* index) {
      float const* const queries = points + 3 * first;
      walks.nearest_neighbours(scene.built,
                               {reinterpret_cast<Vec3 const*>(queries), static_cast<unsigned>(n), QuerySettings{}, s},
                               {scene.nearest_queries(queries, n), kPlaneNeighbours, distance, index});
    };
    report.noise = cloud_noise(policy, points, scene.count, search, s);
    report.epsilon = std::max(report.epsilon, settings.noise_smoothing * report.noise);
  }
  float const beta = resolve_query_settings<T>(settings.beta, report.epsilon, false).beta;

  std::uint64_t const rows = scene.count + k;
  vortan_cuda::check_count(rows, "Query", kMaxQueryCount);
  std::uint64_t const unknowns = 3 * scene.count;
  float const extra_weight = std::sqrt(alpha);
  constexpr char const* kWhat = "Could not allocate a buffer of the normal solver.";
  DeviceBuffer<float> queries(3 * rows, s, kWhat);
  require(cudaMemcpyAsync(queries.get(), points, 3 * scene.count * sizeof(float), cudaMemcpyDeviceToDevice, s),
          kSolverFailedAt, "the copy of its queries");
  if (k > 0) {
    require(cudaMemcpyAsync(queries.get() + 3 * scene.count, extra_points, 3 * k * sizeof(float),
                            cudaMemcpyDeviceToDevice, s),
            kSolverFailedAt, "the copy of its queries");
  }
  DeviceBuffer<float> x(unknowns, s, kWhat);
  DeviceBuffer<float> p(unknowns, s, kWhat);
  DeviceBuffer<float> direction_normals(unknowns, s, kWhat);
  DeviceBuffer<float> residual(rows, s, kWhat);
  DeviceBuffer<float> weighted(rows, s, kWhat);
  auto const rows_begin = thrust::make_counting_iterator<unsigned long long>(0);
  auto const rows_end = rows_begin + rows;

  DeviceBuffer<float> gradient_step(unknowns, s, kWhat);
  DeviceBuffer<float> winding(rows, s, kWhat);
  DeviceBuffer<float> gradient(unknowns, s, kWhat);
  auto const constrained = reinterpret_cast<Vec3 const*>(queries.get());
  auto const weigh = [&](float const* values, float* out) {
    thrust::transform(policy, rows_begin, rows_end, out, RowWeight{scene.count, extra_weight, values});
  };
  // W A v: the winding numbers of an engine refitted to the normals v (in units of the mean area per point).
  auto const forward = [&](float const* v, float epsilon) -> float const* {
    thrust::transform(policy, v, v + unknowns, direction_normals.get(), Scale{unit_area});
    scene.refit_normals(points, direction_normals.get());
    WalkCall const call{constrained, static_cast<unsigned>(rows), resolve_query_settings<T>(beta, epsilon, false), s};
    walks.winding_numbers(scene.built, call, winding.get());
    return winding.get();
  };
  thrust::fill_n(policy, x.get(), unknowns, 0.0f);
  float target_norm = -1.0f;

  // CGLS from the current x, damped towards `anchor` (x itself): min |W (A x - b)|^2 + damping |x - anchor|^2.
  DeviceBuffer<float> anchor(unknowns, s, kWhat);
  thrust::fill_n(policy, anchor.get(), unknowns, 0.0f);
  auto const run_stage = [&](float damping, float epsilon, unsigned iteration_cap) {
    WalkCall const transpose =
        gradient_call(scene, constrained, rows, resolve_query_settings<T>(beta, epsilon, false), s);
    // out = c A^T W r - damping (x - anchor), with A^T W r the gradient of Σ (W r)_i w_i with respect to the normals.
    auto const damped_gradient = [&](float* out) {
      weigh(residual.get(), weighted.get());
      normal_gradients(scene, walks, weighted.get(), transpose, 1.0f, gradient.get());
      thrust::transform(policy, x.get(), x.get() + unknowns, anchor.get(), out, Difference{});
      thrust::transform(policy, gradient.get(), gradient.get() + unknowns, out, out,
                        DampedResidual{frame_area, damping});
    };
    thrust::transform(policy, rows_begin, rows_end, residual.get(),
                      WeightedResidual{scene.count, extra_weight, pc_wn, extra_wn, forward(x.get(), epsilon)});
    // The first stage starts from zero normals, whose residual is the weighted targets.
    if (target_norm < 0.0f) target_norm = std::sqrt(squared_norm(policy, residual.get(), rows));
    damped_gradient(gradient_step.get());
    thrust::copy_n(policy, gradient_step.get(), unknowns, p.get());
    float gamma = squared_norm(policy, gradient_step.get(), unknowns);
    float const gamma_start = gamma;
    float relative = gamma_start > 0.0f ? 1.0f : 0.0f;
    for (unsigned iteration = 0; iteration < iteration_cap && relative > settings.tolerance; ++iteration) {
      float* const q = weighted.get();
      weigh(forward(p.get(), epsilon), q);
      float const delta = squared_norm(policy, q, rows) + damping * squared_norm(policy, p.get(), unknowns);
      if (!(delta > 0.0f)) break;
      float const step = gamma / delta;
      thrust::transform(policy, p.get(), p.get() + unknowns, x.get(), x.get(), Axpy{step});
      thrust::transform(policy, q, q + rows, residual.get(), residual.get(), Axpy{-step});
      damped_gradient(gradient_step.get());
      float const gamma_next = squared_norm(policy, gradient_step.get(), unknowns);
      ++report.iterations;
      relative = std::sqrt(gamma_next / gamma_start);
      thrust::transform(policy, p.get(), p.get() + unknowns, gradient_step.get(), p.get(), Axpy{gamma_next / gamma});
      gamma = gamma_next;
    }
    report.relative_residual = relative;
    report.converged = relative <= settings.tolerance;
  };

  // Orientation first: strong damping and a wider smoothing keep noise from flipping normals; then the fit,
  // started there and damped towards it, restores the field's strength near the points.
  if (settings.orientation_damping > 0.0f) {
    // On dense scans the spacing shrinks below the scanner's noise, which stays: orientation is decided at no
    // finer a scale than a thousand points' spacing.
    float const coarsest = 3.0f * 0.35f * std::sqrt(3.0f / 1000.0f) * longest_side;
    run_stage(settings.orientation_damping, std::max(3.0f * report.epsilon, coarsest), settings.max_iterations);
    thrust::copy_n(policy, x.get(), unknowns, anchor.get());
  }
  run_stage(settings.damping, report.epsilon, settings.max_iterations - report.iterations);
  // The damping shrinks the normals: one scale for all of them, the best in least squares, restores their size.
  {
    weigh(forward(x.get(), report.epsilon), weighted.get());
    // residual = b - q, so b = residual + q: the scale is q.b / q.q.
    float const qq = squared_norm(policy, weighted.get(), rows);
    float const qr = thrust::inner_product(policy, weighted.get(), weighted.get() + rows, residual.get(), 0.0f);
    if (qq > 0.0f && qq + qr > 0.0f) {  // a scale that would flip every normal is no restoring one
      float const scale = 1.0f + qr / qq;
      thrust::transform(policy, x.get(), x.get() + unknowns, x.get(), Scale{scale});
      thrust::transform(policy, weighted.get(), weighted.get() + rows, residual.get(), residual.get(),
                        Axpy{1.0f - scale});
    }
  }
  report.relative_misfit =
      target_norm > 0.0f ? std::sqrt(squared_norm(policy, residual.get(), rows)) / target_norm : 0.0f;

  // The engine ends with the solution's normals; later queries on any stream wait for the refit.
  thrust::transform(policy, x.get(), x.get() + unknowns, direction_normals.get(), Scale{unit_area});
  scene.refit_normals(points, direction_normals.get());
  VORTAN_CHECK(cudaEventRecord(scene.build_done_event.get(), s));
  VORTAN_CHECK(cudaStreamSynchronize(s));
  return report;
}

// The engine's member hands the solver its hierarchy and walks.
template <typename T>
typename VortanBackend<T>::SolveReport VortanBackend<T>::solve_for_normals(
    float const* points, float const* extra_points, std::uint64_t k, float const* extra_wn, float const* pc_wn,
    float alpha, SolveSettings const& settings) requires std::same_as<T, PointNormal> {
  return ::solve_for_normals(scene, walks(), points, extra_points, k, extra_wn, pc_wn, alpha, settings);
}

// The whole class, as the other backend files instantiate it: nvcc cannot instantiate one constrained member alone.
template class VortanBackend<PointNormal>;
