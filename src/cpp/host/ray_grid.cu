#include <algorithm>
#include <cmath>

#include "host/ray_grid.h"

namespace vortan::host {
namespace {

// Cells per triangle: a query's cell holds the triangles its ray may meet plus a few that pass nearby.
constexpr double kCellsPerTriangle = 2.0;
constexpr unsigned kMaxCellsPerSide = 1u << 14;
// Entries per triangle beyond which the cells are too small for the triangles (long ones cross many): coarser.
constexpr std::uint64_t kMaxEntriesPerTriangle = 16;
// The margin, relative to the reach: the exact test shears coordinates of at most the reach in float32, which
// moves a projection by under 2^-21 of it; 2^-14 is also the hierarchy walk's own candidate margin.
constexpr double kMarginPerReach = 0x1p-14;

}  // namespace

RayGrid::RayGrid(AntipodalView const& view)
    : kx_((direction_.kz + 1) % 3), ky_((direction_.kz + 2) % 3), triangles_(view.triangle_count) {
  unsigned const n = view.triangle_count;
  if (n == 0) return;
  float largest = 1.0f;
  for (unsigned t = 0; t < n; ++t) {
    triangles_[t] = Triangle::load(view.triangles, t, n);
    Vec3 const corners[3] = {triangles_[t].v0, triangles_[t].v1, triangles_[t].v2};
    for (Vec3 const& c : corners) largest = std::max({largest, std::fabs(c.x), std::fabs(c.y), std::fabs(c.z)});
  }
  // Queries out to twice the triangles' extent from the frame's origin (the padded boxes callers sample) take the
  // grid; farther ones walk the hierarchy.
  reach_ = 2.0f * largest;
  double const margin = kMarginPerReach * reach_;
  std::vector<double> boxes(4 * std::size_t{n});
  for (unsigned t = 0; t < n; ++t) {
    Triangle const& tri = triangles_[t];
    double const xs[3] = {projected_x(tri.v0), projected_x(tri.v1), projected_x(tri.v2)};
    double const ys[3] = {projected_y(tri.v0), projected_y(tri.v1), projected_y(tri.v2)};
    double* box = &boxes[4 * std::size_t{t}];
    box[0] = std::min({xs[0], xs[1], xs[2]}) - margin;
    box[1] = std::max({xs[0], xs[1], xs[2]}) + margin;
    box[2] = std::min({ys[0], ys[1], ys[2]}) - margin;
    box[3] = std::max({ys[0], ys[1], ys[2]}) + margin;
    lo_x_ = t == 0 ? box[0] : std::min(lo_x_, box[0]);
    hi_x_ = t == 0 ? box[1] : std::max(hi_x_, box[1]);
    lo_y_ = t == 0 ? box[2] : std::min(lo_y_, box[2]);
    hi_y_ = t == 0 ? box[3] : std::max(hi_y_, box[3]);
  }
  // Square cells, about kCellsPerTriangle per triangle; coarser while long triangles would fill too many.
  double const width = hi_x_ - lo_x_;
  double const height = hi_y_ - lo_y_;
  double const side = std::sqrt(width * height / (kCellsPerTriangle * n));
  auto const cells_along = [](double length, double cell) {
    return static_cast<unsigned>(std::clamp(std::ceil(length / cell), 1.0, static_cast<double>(kMaxCellsPerSide)));
  };
  columns_ = cells_along(width, side);
  rows_ = cells_along(height, side);
  std::vector<std::uint64_t> counts;
  for (;;) {
    cells_per_x_ = columns_ / width;
    cells_per_y_ = rows_ / height;
    counts.assign(std::size_t{columns_} * rows_ + 1, 0);
    std::uint64_t entries = 0;
    for (unsigned t = 0; t < n; ++t) {
      double const* box = &boxes[4 * std::size_t{t}];
      unsigned const c0 = column(box[0]), c1 = column(box[1]), r0 = row(box[2]), r1 = row(box[3]);
      entries += std::uint64_t{c1 - c0 + 1} * (r1 - r0 + 1);
    }
    if (entries <= kMaxEntriesPerTriangle * n || (columns_ == 1 && rows_ == 1)) break;
    columns_ = (columns_ + 1) / 2;
    rows_ = (rows_ + 1) / 2;
  }
  for (unsigned t = 0; t < n; ++t) {
    double const* box = &boxes[4 * std::size_t{t}];
    unsigned const c0 = column(box[0]), c1 = column(box[1]), r0 = row(box[2]), r1 = row(box[3]);
    for (unsigned r = r0; r <= r1; ++r) {
      for (unsigned c = c0; c <= c1; ++c) ++counts[std::size_t{r} * columns_ + c + 1];
    }
  }
  for (std::size_t k = 1; k < counts.size(); ++k) counts[k] += counts[k - 1];
  cell_first_ = counts;
  entries_.resize(counts.back());
  // In triangle order within each cell: the same grid on every run.
  for (unsigned t = 0; t < n; ++t) {
    double const* box = &boxes[4 * std::size_t{t}];
    Entry const entry{static_cast<float>(box[0]), static_cast<float>(box[1]), static_cast<float>(box[2]),
                      static_cast<float>(box[3]), t};
    unsigned const c0 = column(box[0]), c1 = column(box[1]), r0 = row(box[2]), r1 = row(box[3]);
    for (unsigned r = r0; r <= r1; ++r) {
      for (unsigned c = c0; c <= c1; ++c) entries_[counts[std::size_t{r} * columns_ + c]++] = entry;
    }
  }
}

RayGrid const* RayGridCache::grid(AntipodalView const& view) {
  std::lock_guard<std::mutex> const lock(mutex_);
  if (!current_) {
    grid_ = RayGrid(view);
    current_ = true;
  }
  return &grid_;
}

void RayGridCache::invalidate() {
  std::lock_guard<std::mutex> const lock(mutex_);
  current_ = false;
  grid_ = RayGrid();
}

}  // namespace vortan::host
