// The host's acceleration of antipodal's ray walk. Every query's first ray has the same direction d, so which
// triangles it can meet is a planar question: a triangle's projection along d must hold the query's. The grid
// bins the projections' boxes (in float64, widened by a margin far beyond the roundings of the exact test's
// float32 shear) into uniform cells over the plane normal to d; a query reads the one cell holding its projection
// and hands the triangles whose boxes hold it to the same exact test the hierarchy's walk uses. Host-only: the GPU
// walks the BVH8, one lane per query. Made from the engine's triangles (in the frame) on first use and again after
// a refit.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kernels/antipodal_walk.h"

namespace vortan::host {

class RayGrid {
 public:
  RayGrid() = default;
  // The grid of `view`'s triangles along the first ray direction.
  explicit RayGrid(AntipodalView const& view);

  // The first direction's tally at q (in the frame) from q's cell; false when q lies beyond the reach the margin
  // holds for, where the caller walks the hierarchy instead.
  bool walk(Vec3 const& q, antipodal::Double3 const& towards_strips, antipodal::WalkTally& tally) const;

 private:
  // A triangle's projected box, widened by the margin, beside its index into the triangles.
  struct Entry {
    float lo_x, hi_x, lo_y, hi_y;
    unsigned triangle;
  };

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
  std::vector<Triangle> triangles_;
  std::vector<std::uint64_t> cell_first_;  // columns_ * rows_ + 1 offsets into entries_
  std::vector<Entry> entries_;
};

// The grid of an engine's triangles, made when first asked for and made again after invalidate(). Thread-safe.
class RayGridCache {
 public:
  // The pointer stays valid until the next invalidate().
  RayGrid const* grid(AntipodalView const& view);
  void invalidate();

 private:
  std::mutex mutex_;
  bool current_ = false;
  RayGrid grid_;
};

}  // namespace vortan::host
