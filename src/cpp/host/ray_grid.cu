#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "host/keyed_sort.h"
#include "host/ray_grid.h"
#include "platform/host_parallel.h"

namespace vortan::host {
namespace {

// Cells per triangle: a query's cell holds the triangles its ray may meet plus a few that pass nearby.
constexpr double kCellsPerTriangle = 2.0;
constexpr unsigned kCellBits = 14;
constexpr unsigned kMaxCellsPerSide = 1u << kCellBits;
// Entries per triangle beyond which the cells are too small for the triangles (long ones cross many): coarser,
// a quarter fewer cells per side at a time. Rates hardly differ from 2 to 16 entries per triangle; memory does.
constexpr std::uint64_t kMaxEntriesPerTriangle = 4;
// The margin, relative to the reach: the exact test shears coordinates of at most the reach in float32, which
// moves a projection by under 2^-21 of it; 2^-14 is also the hierarchy walk's own candidate margin, and beyond
// the 2^-16 of the largest coordinate by which a triangle's box is widened where the query may lie on it.
constexpr double kMarginPerReach = 0x1p-14;

// body(first, end) over consecutive ranges of [0, count), kRange long, on the workers.
constexpr std::size_t kRange = 4096;
template <typename Body>
void for_each_range(std::size_t count, int threads, Body const& body) {
  vortan::platform::parallel_for_each_index((count + kRange - 1) / kRange, threads, [&](std::size_t k) {
    body(k * kRange, std::min(count, (k + 1) * kRange));
  });
}

// The bits of v at the even places: interleaving a column's and a row's gives cells close in both close codes.
std::uint64_t spread_bits(unsigned v) {
  std::uint64_t x = v;
  x = (x | x << 8) & 0x00FF00FFu;
  x = (x | x << 4) & 0x0F0F0F0Fu;
  x = (x | x << 2) & 0x33333333u;
  x = (x | x << 1) & 0x55555555u;
  return x;
}

}  // namespace

RayGrid::RayGrid(AntipodalView const& view, int threads)
    : kx_((direction_.kz + 1) % 3), ky_((direction_.kz + 2) % 3), triangles_(view.triangle_count) {
  unsigned const n = view.triangle_count;
  if (n == 0) return;
  std::vector<Triangle> loaded(n);
  std::vector<float> range_largest((n + kRange - 1) / kRange, 1.0f);
  for_each_range(n, threads, [&](std::size_t first, std::size_t end) {
    float largest = 1.0f;
    for (std::size_t t = first; t < end; ++t) {
      loaded[t] = Triangle::load(view.triangles, static_cast<unsigned>(t), n);
      for (Vec3 const& c : {loaded[t].v0, loaded[t].v1, loaded[t].v2}) {
        largest = std::max({largest, std::fabs(c.x), std::fabs(c.y), std::fabs(c.z)});
      }
    }
    range_largest[first / kRange] = largest;
  });
  // Queries out to twice the triangles' extent from the frame's origin (the padded boxes callers sample) take the
  // grid; farther ones walk the hierarchy.
  reach_ = 2.0f * *std::max_element(range_largest.begin(), range_largest.end());
  double const margin = kMarginPerReach * reach_;
  std::vector<ProjectedBox> boxes(n);
  for_each_range(n, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t t = first; t < end; ++t) {
      Triangle const& tri = loaded[t];
      double const xs[3] = {projected_x(tri.v0), projected_x(tri.v1), projected_x(tri.v2)};
      double const ys[3] = {projected_y(tri.v0), projected_y(tri.v1), projected_y(tri.v2)};
      float const ahead = std::max({antipodal::component(tri.v0, direction_.kz) * direction_.sign,
                                    antipodal::component(tri.v1, direction_.kz) * direction_.sign,
                                    antipodal::component(tri.v2, direction_.kz) * direction_.sign});
      boxes[t] = {std::min({xs[0], xs[1], xs[2]}) - margin, std::max({xs[0], xs[1], xs[2]}) + margin,
                  std::min({ys[0], ys[1], ys[2]}) - margin, std::max({ys[0], ys[1], ys[2]}) + margin, ahead + margin};
    }
  });
  lo_x_ = boxes[0].lo_x, hi_x_ = boxes[0].hi_x, lo_y_ = boxes[0].lo_y, hi_y_ = boxes[0].hi_y;
  for (ProjectedBox const& box : boxes) {
    lo_x_ = std::min(lo_x_, box.lo_x);
    hi_x_ = std::max(hi_x_, box.hi_x);
    lo_y_ = std::min(lo_y_, box.lo_y);
    hi_y_ = std::max(hi_y_, box.hi_y);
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
  std::vector<std::uint64_t> range_entries(range_largest.size());
  for (;;) {
    cells_per_x_ = columns_ / width;
    cells_per_y_ = rows_ / height;
    for_each_range(n, threads, [&](std::size_t first, std::size_t end) {
      std::uint64_t entries = 0;
      for (std::size_t t = first; t < end; ++t) {
        entries += std::uint64_t{column(boxes[t].hi_x) - column(boxes[t].lo_x) + 1} *
                   (row(boxes[t].hi_y) - row(boxes[t].lo_y) + 1);
      }
      range_entries[first / kRange] = entries;
    });
    std::uint64_t entries = 0;
    for (std::uint64_t const e : range_entries) entries += e;
    if (entries <= kMaxEntriesPerTriangle * n || (columns_ == 1 && rows_ == 1)) break;
    columns_ = std::max(1u, columns_ * 3 / 4);
    rows_ = std::max(1u, rows_ * 3 / 4);
  }
  // The triangles in the order of their boxes' centres' cells along a Morton curve, so that the triangles a
  // query's cell lists lie close in memory; the codes' bits at the top of the keys, where the parallel sort splits.
  unsigned const code_bits = static_cast<unsigned>(std::bit_width(std::max(columns_, rows_) - 1));
  std::vector<KeyedIndex> order(n);
  for_each_range(n, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t t = first; t < end; ++t) {
      ProjectedBox const& box = boxes[t];
      std::uint64_t const code =
          spread_bits(column(0.5 * (box.lo_x + box.hi_x))) | spread_bits(row(0.5 * (box.lo_y + box.hi_y))) << 1;
      order[t] = {code << (63 - 2 * code_bits), static_cast<unsigned>(t)};
    }
  });
  sort_keyed(order, threads);
  std::size_t const cells = std::size_t{columns_} * rows_;
  std::vector<std::uint64_t> first_entry(cells + 1, 0);
  for_each_range(n, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t p = first; p < end; ++p) {
      triangles_[p] = loaded[order[p].second];
      ProjectedBox const& box = boxes[order[p].second];
      for (unsigned r = row(box.lo_y); r <= row(box.hi_y); ++r) {
        for (unsigned c = column(box.lo_x); c <= column(box.hi_x); ++c) {
          std::atomic_ref(first_entry[std::size_t{r} * columns_ + c + 1]).fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  });
  for (std::size_t k = 1; k <= cells; ++k) first_entry[k] += first_entry[k - 1];
  // Left unset until filled (over all cores, where their pages are first touched).
  entry_count_ = first_entry[cells];
  entry_triangles_.reset(new unsigned[entry_count_]);
  entry_bounds_.reset(new float[kEntryRows * entry_count_]);
  std::vector<std::uint64_t> next_entry(first_entry.begin(), first_entry.end() - 1);
  for_each_range(n, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t p = first; p < end; ++p) {
      ProjectedBox const& box = boxes[order[p].second];
      for (unsigned r = row(box.lo_y); r <= row(box.hi_y); ++r) {
        for (unsigned c = column(box.lo_x); c <= column(box.hi_x); ++c) {
          std::uint64_t& next = next_entry[std::size_t{r} * columns_ + c];
          entry_triangles_[std::atomic_ref(next).fetch_add(1, std::memory_order_relaxed)] = static_cast<unsigned>(p);
        }
      }
    }
  });
  // In triangle order within each cell: the same grid on every run.
  for_each_range(cells, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t cell = first; cell < end; ++cell) {
      std::sort(entry_triangles_.get() + first_entry[cell], entry_triangles_.get() + first_entry[cell + 1]);
    }
  });
  for_each_range(entry_count_, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end; ++k) {
      ProjectedBox const& box = boxes[order[entry_triangles_[k]].second];
      float* const bounds = entry_bounds_.get() + k;
      bounds[0] = static_cast<float>(box.lo_x);
      bounds[entry_count_] = static_cast<float>(box.hi_x);
      bounds[2 * entry_count_] = static_cast<float>(box.lo_y);
      bounds[3 * entry_count_] = static_cast<float>(box.hi_y);
      bounds[4 * entry_count_] = static_cast<float>(box.hi_ahead);
    }
  });
  cell_first_ = std::move(first_entry);
}

RayGrid const* RayGridCache::grid(AntipodalView const& view, int threads) {
  std::lock_guard<std::mutex> const lock(mutex_);
  if (!current_) {
    grid_ = RayGrid(view, threads);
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
