// The normal solver: least-squares scaled normals for a point cloud's hierarchy from winding-number constraints,
// through the walks over it. A client of the hierarchy and the walks, not of the engine's members; the engine's
// solve_for_normals hands it both.
#pragma once

#include <cstdint>
#include <functional>

#include "vortan_cuda/scene_hierarchy.h"
#include "walk_executor.h"

struct PointNormal;

struct NormalSolveSettings {
  float tolerance = 1e-3f;      // stop when the normal equations' residual falls below this share of its start
  unsigned max_iterations = 0;  // 0: none taken
  // Tikhonov weights on normals in units of the mean area per point: the fit's towards the orientation stage's
  // normals, the orientation stage's towards zero (0: no orientation stage).
  float damping = 0.2f;
  float orientation_damping = 0.3f;
  // Smoothing radius of the fit (3 times that orientating, which is no less than at a thousand points);
  // negative: the larger of 0.35 √a and noise_smoothing times the noise the points' local planes show.
  float epsilon = -1.0f;
  // 0: the default epsilon follows the spacing alone, and no noise is estimated.
  float noise_smoothing = 3.5f;
  float beta = -1.0f;  // of the solve's evaluations; negative: compute's default
  // Where the noise raised the default epsilon: normals shorter than half the median take their direction from
  // their neighbours' local planes.
  bool mend_weak_normals = true;
};
struct NormalSolveReport {
  unsigned iterations = 0;
  float relative_residual = 0.0f;        // of the last stage's normal equations, against their start
  float relative_misfit = 0.0f;          // |A n - b| / |b| of the weighted constraints
  float epsilon = 0.0f;                  // the smoothing radius the solve used
  float noise = 0.0f;                    // the noise its points' local planes show (0: not estimated)
  std::uint64_t orientation_points = 0;  // the points the orientation stage ran on (0: no such stage)
  unsigned orientation_iterations = 0;
  bool converged = false;
};

// A hierarchy and the walks over it, of other points than the solve's (a subsample of its cloud).
using SolverCloud = std::function<void(SceneHierarchy<PointNormal>&, WalkExecutor<PointNormal>&)>;
// Makes an engine over `count` points (3 floats each, on the device, ready) for the solve and hands it to `use`
// while it lives.
using SubsampleEngine = std::function<void(float const* points, std::uint64_t count, SolverCloud const& use)>;

// w at the hierarchy's points near `pc_wn` (`points`: the array the hierarchy was built on), at the k extra points
// near `extra_wn` (rows weighted by sqrt(alpha)), solved matrix-free by conjugate gradients on damped normal
// equations in two stages (orientation, then the fit); the hierarchy ends refitted to the solution. Where the
// orientation smooths over several spacings, it is solved on a subsample of the cloud as dense as it needs, made by
// `subsample`, and handed to each point from its nearest subsample point.
NormalSolveReport solve_for_normals(SceneHierarchy<PointNormal>& scene, WalkExecutor<PointNormal>& walks,
                                    float const* points, float const* extra_points, std::uint64_t k,
                                    float const* extra_wn, float const* pc_wn, float alpha,
                                    NormalSolveSettings const& settings, SubsampleEngine const& subsample);
