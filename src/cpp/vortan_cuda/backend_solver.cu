// Scaled normals from winding-number constraints: damped least squares, solved matrix-free by conjugate gradients
// on the normal equations (CGLS), first strongly damped for the orientation, then a fit damped towards it. The forward
// operator is the value walk at the constrained points, its transpose the walk of the gradient with respect
// to the scaled normals at the same points, both straight into the solver's buffers; between them the hierarchy is
// refitted in place.
#include <thrust/copy.h>
#include <thrust/count.h>
#include <thrust/fill.h>
#include <thrust/find.h>
#include <thrust/for_each.h>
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
#include "vortan_cuda/weak_normals.h"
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

// Point j of a subsample (every stride-th point in the hierarchy's order, which keeps it spread like the cloud) and
// its target.
struct GatherSubsample {
  float const* points;
  float const* pc_wn;
  unsigned const* sorted_indices;
  std::uint64_t stride;
  float* sub_points;
  float* sub_wn;
  __host__ __device__ void operator()(unsigned long long j) const {
    unsigned long long const i = sorted_indices[j * stride];
    for (int c = 0; c < 3; ++c) sub_points[3 * j + c] = points[3 * i + c];
    sub_wn[j] = pc_wn[i];
  }
};

// The normals of point i: those of its nearest subsample point, both in units of their cloud's mean area per point.
struct NormalsOfNearest {
  unsigned const* nearest;
  float const* sub_normals;
  float* normals;
  __host__ __device__ void operator()(unsigned long long i) const {
    unsigned long long const j = nearest[i];
    for (int c = 0; c < 3; ++c) normals[3 * i + c] = sub_normals[3 * j + c];
  }
};

// Spacings (√a) that the orientation stage smooths over when its cloud is dense enough: on denser clouds it runs on
// a subsample this dense. Each walk then opens about as many points near each query at any density, where the whole
// cloud would open as many as lie within the smoothing's reach, a number that grows with the density.
constexpr float kOrientationSpacings = 4.0f;

// Every how many points of a cloud of mean area a per point the orientation smoothing over `epsilon` samples (1:
// all).
std::uint64_t orientation_stride(float epsilon, float unit_area, std::uint64_t count) {
  float const spacings = epsilon / (kOrientationSpacings * std::sqrt(unit_area));
  double const stride = std::floor(double{spacings} * spacings);
  return stride < 2.0 ? 1 : std::min<std::uint64_t>(static_cast<std::uint64_t>(stride), count);
}

// The damped least-squares problem of one cloud: the constraints at its points and the extra points, its unknowns
// the scaled normals in units of its mean area per point (x), and the CGLS stages over them.
class DampedNormals {
 public:
  DampedNormals(SceneHierarchy<PointNormal>& scene, WalkExecutor<PointNormal>& walks, float const* points,
                float const* extra_points, std::uint64_t k, float const* extra_wn, float const* pc_wn, float alpha,
                float beta)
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
    float const frame_side =
        scene.morton_box.inv_extent > 0.0f ? 1.0f / scene.morton_box.inv_extent : scene.frame.scale;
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

  float* x() { return x_.get(); }
  // The damping's anchor becomes the current normals.
  void anchor_at_x() { thrust::copy_n(policy_, x_.get(), unknowns_, anchor_.get()); }

  // CGLS from the current x, damped towards the anchor: min |W (A x - b)|^2 + damping |x - anchor|^2, at most
  // `iteration_cap` iterations (counted into the report, which takes the stage's residual).
  void run_stage(float damping, float epsilon, unsigned iteration_cap, float tolerance, NormalSolveReport& report) {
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

  // The damping shrinks the normals: one scale for all of them, the best in least squares, restores their size.
  // Returns |W (A x - b)| / |W b| after it.
  float restore_scale(float epsilon) {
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

  // The hierarchy ends with the normals x; later queries on any stream wait for the refit.
  void refit_to_x() {
    thrust::transform(policy_, x_.get(), x_.get() + unknowns_, direction_normals_.get(), Scale{unit_area_});
    scene_.refit_normals(points_, direction_normals_.get());
    VORTAN_CHECK(cudaEventRecord(scene_.build_done_event.get(), s_));
    VORTAN_CHECK(cudaStreamSynchronize(s_));
  }

 private:
  static constexpr char const* kWhat = "Could not allocate a buffer of the normal solver.";

  // Refuses more constraints than a walk takes, before any buffer is allocated.
  static std::uint64_t checked_rows(std::uint64_t rows) {
    vortan_cuda::check_count(rows, "Query", kMaxQueryCount);
    return rows;
  }

  Vec3 const* constrained() const { return reinterpret_cast<Vec3 const*>(queries_.get()); }
  void weigh(float const* values, float* out) {
    auto const rows_begin = thrust::make_counting_iterator<unsigned long long>(0);
    thrust::transform(policy_, rows_begin, rows_begin + rows_, out, RowWeight{scene_.count, extra_weight_, values});
  }
  void set_residual(float const* winding) {
    auto const rows_begin = thrust::make_counting_iterator<unsigned long long>(0);
    thrust::transform(policy_, rows_begin, rows_begin + rows_, residual_.get(),
                      WeightedResidual{scene_.count, extra_weight_, pc_wn_, extra_wn_, winding});
  }
  // A v: the winding numbers of the hierarchy refitted to the normals v (in units of the mean area per point).
  float const* forward(float const* v, float epsilon) {
    thrust::transform(policy_, v, v + unknowns_, direction_normals_.get(), Scale{unit_area_});
    scene_.refit_normals(points_, direction_normals_.get());
    WalkCall const call{constrained(), static_cast<unsigned>(rows_),
                        resolve_query_settings<PointNormal>(beta_, epsilon, false), s_};
    walks_.winding_numbers(scene_.built, call, winding_.get());
    return winding_.get();
  }

  SceneHierarchy<PointNormal>& scene_;
  WalkExecutor<PointNormal>& walks_;
  vortan::platform::ThrustPolicy const& policy_;
  cudaStream_t s_;
  float const* points_;
  float const* pc_wn_;
  float const* extra_wn_;
  std::uint64_t rows_;
  std::uint64_t unknowns_;
  float extra_weight_;
  float beta_;
  float frame_area_ = 1.0f;
  float unit_area_ = 1.0f;
  float target_norm_ = 0.0f;
  DeviceBuffer<float> queries_;
  DeviceBuffer<float> x_;
  DeviceBuffer<float> p_;
  DeviceBuffer<float> anchor_;
  DeviceBuffer<float> direction_normals_;
  DeviceBuffer<float> gradient_step_;
  DeviceBuffer<float> gradient_;
  DeviceBuffer<float> residual_;
  DeviceBuffer<float> weighted_;
  DeviceBuffer<float> winding_;
};

// The orientation stage on every stride-th point of the cloud (in the hierarchy's order), then each point's normals
// from its nearest subsample point into `normals`.
void orient_on_subsample(SceneHierarchy<PointNormal> const& scene, float const* points, float const* extra_points,
                         std::uint64_t k, float const* extra_wn, float const* pc_wn, float alpha, float beta,
                         std::uint64_t stride, float damping, float epsilon, unsigned iteration_cap, float tolerance,
                         SubsampleEngine const& subsample, float* normals, NormalSolveReport& report) {
  cudaStream_t const s = scene.stream;
  std::uint64_t const count = (scene.count + stride - 1) / stride;
  constexpr char const* kWhat = "Could not allocate a buffer of the normal solver's subsample.";
  DeviceBuffer<float> sub_points(3 * count, s, kWhat);
  DeviceBuffer<float> sub_wn(count, s, kWhat);
  auto const first = thrust::make_counting_iterator<unsigned long long>(0);
  thrust::for_each(scene.thrust_policy, first, first + count,
                   GatherSubsample{points, pc_wn, scene.sorted_indices.get(), stride, sub_points.get(), sub_wn.get()});
  // The subsample's engine works on a stream of its own: it starts once the subsample is written, and the normals
  // are handed over before it goes.
  require(cudaStreamSynchronize(s), kSolverFailedAt, "the subsample of its orientation");
  subsample(sub_points.get(), count, [&](SceneHierarchy<PointNormal>& sub_scene, WalkExecutor<PointNormal>& walks) {
    DampedNormals orientation(sub_scene, walks, sub_points.get(), extra_points, k, extra_wn, sub_wn.get(), alpha, beta);
    orientation.run_stage(damping, epsilon, iteration_cap, tolerance, report);
    cudaStream_t const sub_s = sub_scene.stream;
    DeviceBuffer<float> distance(scene.count, sub_s, kWhat);
    DeviceBuffer<unsigned> nearest(scene.count, sub_s, kWhat);
    walks.nearest_neighbours(
        sub_scene.built,
        {reinterpret_cast<Vec3 const*>(points), static_cast<unsigned>(scene.count), QuerySettings{}, sub_s},
        {sub_scene.nearest_queries(points, scene.count), 1, distance.get(), nearest.get()});
    auto const point = thrust::make_counting_iterator<unsigned long long>(0);
    thrust::for_each(sub_scene.thrust_policy, point, point + scene.count,
                     NormalsOfNearest{nearest.get(), orientation.x(), normals});
    require(cudaStreamSynchronize(sub_s), kSolverFailedAt, "handing over its orientation");
  });
}

}  // namespace

NormalSolveReport solve_for_normals(SceneHierarchy<PointNormal>& scene, WalkExecutor<PointNormal>& walks,
                                    float const* points, float const* extra_points, std::uint64_t k,
                                    float const* extra_wn, float const* pc_wn, float alpha,
                                    NormalSolveSettings const& settings, SubsampleEngine const& subsample) {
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
  // The normals handed back are in the caller's units, and they must be representable there.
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
  float const spacing_epsilon = 0.35f * std::sqrt(unit_area);
  report.epsilon = settings.epsilon >= 0.0f ? settings.epsilon : spacing_epsilon;
  if (scene.count == 0) {
    report.converged = true;
    return report;
  }
  cudaStream_t const s = scene.stream;
  auto const search = [&](std::uint64_t first, std::uint64_t n, float* distance, unsigned* index) {
    float const* const queries = points + 3 * first;
    walks.nearest_neighbours(scene.built,
                             {reinterpret_cast<Vec3 const*>(queries), static_cast<unsigned>(n), QuerySettings{}, s},
                             {scene.nearest_queries(queries, n), kPlaneNeighbours, distance, index});
  };
  // The points' local planes: the noise across them (a smoothing narrower than it lets noise flip normals) and
  // their normals, which mend the solve's weak normals where that noise raised the smoothing.
  bool const estimate_noise = settings.epsilon < 0.0f && settings.noise_smoothing > 0.0f;
  bool const may_mend = estimate_noise && settings.mend_weak_normals;
  constexpr char const* kPlanesWhat = "Could not allocate a buffer of the cloud's local planes.";
  DeviceBuffer<float> plane_normals(may_mend ? 3 * scene.count : 0, s, kPlanesWhat);
  if (estimate_noise) {
    DeviceBuffer<float> spread(scene.count, s, kPlanesWhat);
    DeviceBuffer<float> extent(scene.count, s, kPlanesWhat);
    LocalPlanes const planes{spread.get(), extent.get(), plane_normals.get()};
    fit_local_planes(policy, points, scene.count, search, s, planes);
    report.noise = cloud_noise(policy, planes, scene.count, s);
    report.epsilon = std::max(report.epsilon, settings.noise_smoothing * report.noise);
  }
  float const beta = resolve_query_settings<T>(settings.beta, report.epsilon, false).beta;
  DampedNormals solve(scene, walks, points, extra_points, k, extra_wn, pc_wn, alpha, beta);

  // Orientation first: strong damping and a wider smoothing keep noise from flipping normals; then the fit,
  // started there and damped towards it, restores the field's strength near the points.
  if (settings.orientation_damping > 0.0f) {
    // On dense scans the spacing shrinks below the scanner's noise, which stays: orientation is decided at no
    // finer a scale than a thousand points' spacing.
    float const coarsest = 3.0f * 0.35f * std::sqrt(3.0f / 1000.0f) * longest_side;
    float const orientation_epsilon = std::max(3.0f * report.epsilon, coarsest);
    std::uint64_t const stride = orientation_stride(orientation_epsilon, unit_area, scene.count);
    report.orientation_points = stride > 1 && subsample ? (scene.count + stride - 1) / stride : scene.count;
    if (stride > 1 && subsample) {
      orient_on_subsample(scene, points, extra_points, k, extra_wn, pc_wn, alpha, beta, stride,
                          settings.orientation_damping, orientation_epsilon, settings.max_iterations,
                          settings.tolerance, subsample, solve.x(), report);
    } else {
      solve.run_stage(settings.orientation_damping, orientation_epsilon, settings.max_iterations, settings.tolerance,
                      report);
    }
    report.orientation_iterations = report.iterations;
    solve.anchor_at_x();
  }
  solve.run_stage(settings.damping, report.epsilon, settings.max_iterations - report.iterations, settings.tolerance,
                  report);
  // Only where noise is what weakened them: on a clean cloud a weak normal is that of a part thinner than the
  // neighbourhood, which the solve orients better than its neighbours' planes do.
  if (may_mend && report.epsilon > spacing_epsilon) {
    mend_weak_normals(policy, points, scene.count, plane_normals.get(), search, s, solve.x());
  }
  report.relative_misfit = solve.restore_scale(report.epsilon);
  solve.refit_to_x();
  return report;
}

// The engine's member hands the solver its hierarchy and walks.
template <typename T>
typename VortanBackend<T>::SolveReport VortanBackend<T>::solve_for_normals(
    float const* points, float const* extra_points, std::uint64_t k, float const* extra_wn, float const* pc_wn,
    float alpha, SolveSettings const& settings) requires std::same_as<T, PointNormal> {
  auto const subsample = [&](float const* sub_points, std::uint64_t count, SolverCloud const& use) {
    auto const engine = CreateForSolver(sub_points, count, device);
    use(engine->scene, engine->walks());
  };
  return ::solve_for_normals(scene, walks(), points, extra_points, k, extra_wn, pc_wn, alpha, settings, subsample);
}

// The whole class, as the other backend files instantiate it: nvcc cannot instantiate one constrained member alone.
template class VortanBackend<PointNormal>;
