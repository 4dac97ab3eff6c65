// Scaled normals from winding-number constraints (damped_normals.h): an orientation stage strongly damped towards
// zero and smoothed wider (on dense clouds over a subsample of its own), then a fit damped towards it; before them
// the noise from the points' local planes, after them the weak normals mended from those planes.
#include <thrust/count.h>
#include <thrust/find.h>
#include <thrust/for_each.h>
#include <thrust/iterator/counting_iterator.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "geometry.h"
#include "kernels/closest_points.h"
#include "runtime_failure.h"
#include "vortan_cuda/damped_normals.h"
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
