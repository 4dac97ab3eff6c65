// The damped least-squares problem of one cloud for the normal solver: the winding-number constraints at its points
// and extra points, its unknowns the scaled normals in units of its mean area per point (x), and the stages of
// conjugate gradients on the damped normal equations (CGLS) over them. The forward operator is the value walk at
// the constrained points, its transpose the walk of the gradient with respect to the scaled normals at the same
// points, both straight into its buffers; between them the hierarchy is refitted in place.
#pragma once

#include <cstdint>

#include "device_buffer.h"
#include "platform/thrust_platform.h"
#include "vec3.h"
#include "vortan_cuda/normal_solver.h"
#include "vortan_cuda/scene_hierarchy.h"
#include "walk_executor.h"

class DampedNormals {
 public:
  // The constraints w = pc_wn at the hierarchy's points (`points`: the array it was built on) and w = extra_wn at
  // the k extra points (rows weighted by sqrt(alpha)), walked with `beta`; x starts at zero, as does the anchor.
  DampedNormals(SceneHierarchy<PointNormal>& scene, WalkExecutor<PointNormal>& walks, float const* points,
                float const* extra_points, std::uint64_t k, float const* extra_wn, float const* pc_wn, float alpha,
                float beta);

  float* x() { return x_.get(); }
  // The damping's anchor becomes the current normals.
  void anchor_at_x();
  // CGLS from the current x, damped towards the anchor: min |W (A x - b)|^2 + damping |x - anchor|^2, at most
  // `iteration_cap` iterations (counted into the report, which takes the stage's residual).
  void run_stage(float damping, float epsilon, unsigned iteration_cap, float tolerance, NormalSolveReport& report);
  // The damping shrinks the normals: one scale for all of them, the best in least squares, restores their size.
  // Returns |W (A x - b)| / |W b| after it, from a fresh evaluation.
  float restore_scale(float epsilon);
  // The hierarchy ends with the normals x; later queries on any stream wait for the refit.
  void refit_to_x();

 private:
  // Refuses more constraints than a walk takes, before any buffer is allocated.
  static std::uint64_t checked_rows(std::uint64_t rows);
  Vec3 const* constrained() const { return reinterpret_cast<Vec3 const*>(queries_.get()); }
  void weigh(float const* values, float* out);
  void set_residual(float const* winding);
  // A v: the winding numbers of the hierarchy refitted to the normals v (in units of the mean area per point).
  float const* forward(float const* v, float epsilon);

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
