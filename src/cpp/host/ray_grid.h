// The host's acceleration of antipodal's ray walk. Every query's first ray has the same direction d, so which
// triangles it can meet is a planar question: a triangle's projection along d must hold the query's. The grid
// bins the projections' boxes (in float64, widened by a margin far beyond the roundings of the exact test's
// float32 shear) into uniform cells over the plane normal to d; a query reads the one cell holding its projection
// and hands the triangles whose boxes hold it, and which reach ahead of it along d, to the same exact test the
// hierarchy's walk uses. Host-only: the GPU walks the BVH8, one lane per query. Made over all cores from the
// engine's triangles (in the frame) on first use and again after a refit.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kernels/antipodal_walk.h"

namespace vortan::host {

class RayGrid {
 public:
  RayGrid() = default;
  // The grid of `view`'s triangles along the first ray direction, made on `threads` workers (0: one per core).
  RayGrid(AntipodalView const& view, int threads);

  // The first direction's tally at q (in the frame) from q's cell; false when q lies beyond the reach the margin
  // holds for, where the caller walks the hierarchy instead. Inline, so that the callers' wider builds make the
  // exact test's fmaf one instruction.
  bool walk(Vec3 const& q, antipodal::Double3 const& towards_strips, antipodal::WalkTally& tally) const;

 private:
  // A triangle's projected box and its farthest reach ahead along d (its corners' largest d[kz] v[kz]), widened by
  // the margin.
  struct ProjectedBox {
    double lo_x, hi_x, lo_y, hi_y, hi_ahead;
  };
  // A cell's entries: projected boxes in float32 as structure of arrays (rows lo_x, hi_x, lo_y, hi_y, hi_ahead of
  // entry_count_ values), beside their triangles' places in triangles_.
  static constexpr unsigned kEntryRows = 5;

  double projected_x(Vec3 const& p) const;
  double projected_y(Vec3 const& p) const;
  unsigned column(double x) const;
  unsigned row(double y) const;

  antipodal::RayDirection direction_ = antipodal::ray_direction(0);
  int kx_ = 0;
  int ky_ = 0;
  float reach_ = 0.0f;  // the largest |coordinate| of a query the margin holds for
  double lo_x_ = 0.0, lo_y_ = 0.0, hi_x_ = -1.0, hi_y_ = -1.0;
  double cells_per_x_ = 0.0, cells_per_y_ = 0.0;
  unsigned columns_ = 0, rows_ = 0;
  std::vector<Triangle> triangles_;        // along a Morton curve of their cells
  std::vector<std::uint64_t> cell_first_;  // columns_ * rows_ + 1 offsets into the entries
  std::uint64_t entry_count_ = 0;
  std::unique_ptr<float[]> entry_bounds_;
  std::unique_ptr<unsigned[]> entry_triangles_;
};

inline double RayGrid::projected_x(Vec3 const& p) const {
  return static_cast<double>(antipodal::component(p, kx_)) -
         static_cast<double>(direction_.shear_x) * antipodal::component(p, direction_.kz);
}
inline double RayGrid::projected_y(Vec3 const& p) const {
  return static_cast<double>(antipodal::component(p, ky_)) -
         static_cast<double>(direction_.shear_y) * antipodal::component(p, direction_.kz);
}
// Monotonic in x, so a box holding x spans x's column.
inline unsigned RayGrid::column(double x) const {
  double const c = std::floor((x - lo_x_) * cells_per_x_);
  return static_cast<unsigned>(std::clamp(c, 0.0, static_cast<double>(columns_ - 1)));
}
inline unsigned RayGrid::row(double y) const {
  double const c = std::floor((y - lo_y_) * cells_per_y_);
  return static_cast<unsigned>(std::clamp(c, 0.0, static_cast<double>(rows_ - 1)));
}

inline bool RayGrid::walk(Vec3 const& q, antipodal::Double3 const& towards_strips, antipodal::WalkTally& tally) const {
  if (!(std::max({std::fabs(q.x), std::fabs(q.y), std::fabs(q.z)}) <= reach_)) return false;
  double const x = projected_x(q);
  double const y = projected_y(q);
  if (triangles_.empty() || x < lo_x_ || x > hi_x_ || y < lo_y_ || y > hi_y_) return true;
  std::size_t const cell = std::size_t{row(y)} * columns_ + column(x);
  // The boxes' and the projection's float32 rounding is some 2^-23 of the reach, far inside the margin. A triangle
  // whose every corner lies behind q neither meets the ray nor holds q.
  float const fx = static_cast<float>(x);
  float const fy = static_cast<float>(y);
  float const ahead = antipodal::component(q, direction_.kz) * direction_.sign;
  // A run of entries at a time: first which of them pass, without branches (vector registers), then those alone.
  constexpr unsigned kRun = 32;
  float const* const lo_x = entry_bounds_.get();
  float const* const hi_x = lo_x + entry_count_;
  float const* const lo_y = hi_x + entry_count_;
  float const* const hi_y = lo_y + entry_count_;
  float const* const hi_ahead = hi_y + entry_count_;
  for (std::uint64_t first = cell_first_[cell], end = cell_first_[cell + 1]; first < end; first += kRun) {
    unsigned const size = static_cast<unsigned>(std::min<std::uint64_t>(kRun, end - first));
    int passes[kRun];
    for (unsigned k = 0; k < size; ++k) {
      std::uint64_t const e = first + k;
      passes[k] = (lo_x[e] <= fx) & (fx <= hi_x[e]) & (lo_y[e] <= fy) & (fy <= hi_y[e]) & (ahead <= hi_ahead[e]);
    }
    std::uint32_t passed = 0;
    for (unsigned k = 0; k < size; ++k) passed |= static_cast<std::uint32_t>(passes[k]) << k;
    for (; passed != 0; passed &= passed - 1) {
      unsigned const k = static_cast<unsigned>(std::countr_zero(passed));
      antipodal::visit_triangle(triangles_[entry_triangles_[first + k]], q, direction_, towards_strips, tally);
    }
  }
  return true;
}

// The grid of an engine's triangles, made when first asked for and made again after invalidate(). Thread-safe.
class RayGridCache {
 public:
  // The pointer stays valid until the next invalidate(). `threads` as for RayGrid.
  RayGrid const* grid(AntipodalView const& view, int threads);
  void invalidate();

 private:
  std::mutex mutex_;
  bool current_ = false;
  RayGrid grid_;
};

}  // namespace vortan::host
