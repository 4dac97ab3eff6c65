// One query's winding number of a triangle mesh as ray crossings plus boundary strips. Sweeping every boundary
// edge (a, b) of the mesh to infinity along -d closes it with a semi-infinite strip; the ray from q along d never
// meets a strip, so
//   w(q) = (signed crossings of the ray with the mesh) + sum over boundary edges of Omega(a - q, b - q, -d) / 4 pi,
// a crossing counting +1 where the ray leaves through a triangle's front (normal . d > 0) and the edge running
// a -> b as its triangle's corners do. The crossings are exact: every triangle the ray's box walk reaches is
// tested in a sheared frame where the ray is the z axis, with edge functions whose signs are exact (products of
// float32 coordinates are exact in float64) and ties broken by one infinitesimal shift of the ray, so a ray
// through an edge or a vertex counts each sheet once. A ray that passes (to within rounding) through a boundary
// edge would make the strip's angle and the crossing disagree: that direction is replaced by the next of a
// fixed list. On the surface, the triangles holding q are left out and their edges' strips taken away, which
// gives the principal value the exact sums give (they leave those triangles out too).
// Host and device code alike: one lane per query on the GPU, one core per query batch on the host (which finds the
// triangles of a query's first ray in a grid of their projections instead of walking the boxes: host/ray_grid.h).
#pragma once

#include "bvh8.h"
#include "geometry.h"
#include "kernels/work_counts.h"
#include "platform/atan2.h"
#include "platform/sass_marker.h"

// The boundary edges as structure of arrays: rows a.x, a.y, a.z, b.x, b.y, b.z, multiplicity of `count` columns.
struct BoundaryEdgesView {
  float const* data;
  unsigned count;
};

// What a walk reads: the build's hierarchy and ordered triangles (in the frame) and the boundary.
struct AntipodalView {
  BVH8Node const* nodes;  // none when a single leaf cluster holds every triangle
  LeafPointers const* leaf_pointers;
  AABB const* leaf_aabbs;  // leaf cluster k's box
  SoAView<Triangle> triangles;
  unsigned triangle_count;
  BoundaryEdgesView edges;
};

namespace antipodal {

// Stack entries a walk needs: at most seven siblings wait per level, the hierarchy's depth is below 64.
inline constexpr unsigned kMaxDepth = 64;
inline constexpr unsigned kStackCapacity = 7 * kMaxDepth + 8;

// A ray direction d with d[kz] = sign and d[kx] = shear_x d[kz], d[ky] = shear_y d[kz] (kx, ky, kz a cyclic
// order of the axes): the shear that makes it the z axis is exact up to one rounding per coordinate.
struct RayDirection {
  int kz;
  float sign;
  float shear_x;
  float shear_y;
};
// Oblique, so that grid-aligned meshes rarely put a vertex on the ray; the others cover the first's grazing.
inline constexpr unsigned kDirectionCount = 6;
__host__ __device__ __forceinline__ RayDirection ray_direction(unsigned k) {
  constexpr RayDirection directions[kDirectionCount] = {{2, 1.0f, 0.3125f, 0.4375f},  {0, 1.0f, -0.375f, 0.25f},
                                                        {1, 1.0f, 0.1875f, -0.3125f}, {2, -1.0f, -0.25f, 0.375f},
                                                        {0, -1.0f, 0.4375f, 0.1875f}, {1, -1.0f, -0.3125f, -0.4375f}};
  return directions[k];
}

__host__ __device__ __forceinline__ float component(Vec3 const& v, int axis) {
  return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

// Minimum and maximum as selections, inlined everywhere (the host's fminf and fmaxf are library calls that
// care for NaN, which no coordinate here is).
__host__ __device__ __forceinline__ float smaller(float a, float b) { return a < b ? a : b; }
__host__ __device__ __forceinline__ float larger(float a, float b) { return a > b ? a : b; }

__host__ __device__ __forceinline__ Vec3 direction_vector(RayDirection const& r) {
  int const kx = (r.kz + 1) % 3;
  int const ky = (r.kz + 2) % 3;
  float d[3];
  d[r.kz] = r.sign;
  d[kx] = r.shear_x * r.sign;
  d[ky] = r.shear_y * r.sign;
  return {d[0], d[1], d[2]};
}

// A point relative to the query in the sheared frame: the ray is the positive z axis.
struct Sheared {
  float x, y, z;
};
__host__ __device__ __forceinline__ Sheared shear(Vec3 const& v, Vec3 const& q, RayDirection const& r) {
  Vec3 const a = v - q;
  float const z = component(a, r.kz);
  return {fmaf(-r.shear_x, z, component(a, (r.kz + 1) % 3)), fmaf(-r.shear_y, z, component(a, (r.kz + 2) % 3)),
          z * r.sign};
}

// Side of the (shifted) ray's foot to the edge x -> y: the sign of cross(x, y), exact; on the edge, the sign the
// shift by (e, e^2), e -> 0+, gives it, which is the opposite for the edge y -> x.
__host__ __device__ __forceinline__ int edge_side(Sheared const& x, Sheared const& y, double& value) {
  value = static_cast<double>(x.x) * y.y - static_cast<double>(x.y) * y.x;
  if (value != 0.0) return value > 0.0 ? 1 : -1;
  if (x.y != y.y) return x.y > y.y ? 1 : -1;
  if (x.x != y.x) return y.x > x.x ? 1 : -1;
  return 0;
}

// +1 or -1 for a crossing ahead of the query (leaving through the front: +1), 0 otherwise.
__host__ __device__ __forceinline__ int crossing(Triangle const& t, Vec3 const& q, RayDirection const& r) {
  Sheared const a = shear(t.v0, q, r);
  Sheared const b = shear(t.v1, q, r);
  Sheared const c = shear(t.v2, q, r);
  // Strictly on one side of an axis: the shifted foot is outside as well.
  if ((a.x > 0.0f && b.x > 0.0f && c.x > 0.0f) || (a.x < 0.0f && b.x < 0.0f && c.x < 0.0f) ||
      (a.y > 0.0f && b.y > 0.0f && c.y > 0.0f) || (a.y < 0.0f && b.y < 0.0f && c.y < 0.0f)) {
    return 0;
  }
  double e_ab;
  double e_bc;
  double e_ca;
  int const side = edge_side(a, b, e_ab);
  if (side == 0 || edge_side(b, c, e_bc) != side || edge_side(c, a, e_ca) != side) return 0;
  // The hit's depth, times the (nonzero) doubled area in the side's sign: ahead when positive.
  double const depth = e_bc * a.z + e_ca * b.z + e_ab * c.z;
  if (!(depth * side > 0.0)) return 0;
  return side * (r.sign > 0.0f ? 1 : -1);
}

// Within a few ulp of the direction's rounding the strip's angle jumps where the crossing count does: too close
// to call.
inline constexpr double kGrazing = 0x1p-18;
inline constexpr double kPi = 3.141592653589793;
// A segment this close to the query (relative to its ends' distances) passes through it.
inline constexpr float kThroughQuery = 0x1p-20f;

// Float64 vectors of the strips: a strip passes next to the queries below its edge, where its angle changes as
// fast as (distance to the edge) / (distance to the strip), so float32's rounding of a - q alone would cost up to
// 10^-4 at a tenth of a degree from the ray; in float64 the differences of float32 coordinates are exact.
struct Double3 {
  double x, y, z;
};
__host__ __device__ __forceinline__ Double3 difference(Vec3 const& p, Vec3 const& q) {
  return {static_cast<double>(p.x) - q.x, static_cast<double>(p.y) - q.y, static_cast<double>(p.z) - q.z};
}
__host__ __device__ __forceinline__ double dot(Double3 const& u, Double3 const& v) {
  return u.x * v.x + u.y * v.y + u.z * v.z;
}

// A strip's angle Omega(p - q, r - q, c) / 2 for a unit c, as the complex number den + i det; `grazing` set when
// the ray from the query lies on (or next to) the strip, within what the crossing test's float32 shear can move it.
struct StripAngle {
  double den, det;
};
__host__ __device__ __forceinline__ StripAngle strip_angle(Vec3 const& p, Vec3 const& r, Vec3 const& q,
                                                           Double3 const& c, bool& grazing) {
  Double3 const a = difference(p, q);
  Double3 const b = difference(r, q);
  double const la = sqrt(dot(a, a));
  double const lb = sqrt(dot(b, b));
  Double3 const bc{b.y * c.z - b.z * c.y, b.z * c.x - b.x * c.z, b.x * c.y - b.y * c.x};
  double const det = dot(a, bc);
  double const den = la * lb + dot(a, b) + lb * dot(a, c) + la * dot(b, c);
  double const tolerance = kGrazing * la * lb;
  grazing = grazing || (fabs(det) <= tolerance && den <= tolerance);
  return {den, det};
}

// Omega(p - q, r - q, c) / 4 pi for a unit c, `grazing` as strip_angle sets it.
__host__ __device__ __forceinline__ double strip_term(Vec3 const& p, Vec3 const& r, Vec3 const& q, Double3 const& c,
                                                      bool& grazing) {
  StripAngle const angle = strip_angle(p, r, q, c, grazing);
  return atan2(angle.det, angle.den) * (0.5 / kPi);
}

// A power of two that brings x (positive, normal) to [1, 2): exact, so that a running product keeps its angle and
// stays in range whatever the edges' distances.
__host__ __device__ __forceinline__ double exponent_scale(double x) {
#if defined(__CUDA_ARCH__)
  return __longlong_as_double(0x7FE0000000000000ll - (__double_as_longlong(x) & 0x7FF0000000000000ll));
#else
  return __builtin_bit_cast(double,
                            0x7FE0000000000000ull - (__builtin_bit_cast(std::uint64_t, x) & 0x7FF0000000000000ull));
#endif
}

// A sum of angles as the angle of a product of complex numbers, so that many angles take one atan2: the product,
// renormalised, and the times its angle passed +pi (+1) or -pi (-1) in `turns`. A factor and the product before
// it both in the upper half plane (angles in [0, pi]) and the product in the lower one have passed +pi, both in
// the lower one and the product in the upper have passed -pi; otherwise the angles' sum lies within (-pi, pi].
// The halves are the sign bits atan2 reads, of the rounded products, so the count follows what atan2 sees.
struct AngleSum {
  double re = 1.0;
  double im = 0.0;
  int turns = 0;

  // A zero factor (the query at a corner of the edge) has the angle atan2(0, 0) = 0 and would void the product.
  __host__ __device__ __forceinline__ void add(StripAngle const& angle) {
    if (angle.den == 0.0 && angle.det == 0.0) return;
    bool const upper = !signbit(im);
    bool const other_upper = !signbit(angle.det);
    double const product_re = re * angle.den - im * angle.det;
    double const product_im = re * angle.det + im * angle.den;
    bool const product_upper = !signbit(product_im);
    turns += static_cast<int>(upper && other_upper && !product_upper) -
             static_cast<int>(!upper && !other_upper && product_upper);
    double const scale = exponent_scale(fabs(product_re) > fabs(product_im) ? fabs(product_re) : fabs(product_im));
    re = product_re * scale;
    im = product_im * scale;
  }
  // The sum over 2 pi.
  __host__ __device__ __forceinline__ double turns_summed() const { return turns + atan2(im, re) * (0.5 / kPi); }
};

// Whether the segment between the points a and b (relative to the query) passes through the query.
__host__ __device__ __forceinline__ bool passes_through_query(Vec3 const& a, Vec3 const& b) {
  float const bound = kThroughQuery * a.length() * b.length();
  return a.dot(b) <= 0.0f && Vec3::cross(a, b).length2() <= bound * bound;
}

// A half-precision box widened by its corners' rounding (half rounds to nearest: half an ulp, 2^-11 relative;
// twice that here, plus an absolute floor for corners rounded to 0). `inverse` holds 1 / d per axis.
__host__ __device__ __forceinline__ bool ray_meets_box(Vec3_f16 const& min, Vec3_f16 const& max, Vec3 const& q,
                                                       Vec3 const& inverse) {
  Vec3 const lo = Vec3::from_f16(min);
  Vec3 const hi = Vec3::from_f16(max);
  float const lo_v[3] = {lo.x, lo.y, lo.z};
  float const hi_v[3] = {hi.x, hi.y, hi.z};
  float const q_v[3] = {q.x, q.y, q.z};
  float const inverse_v[3] = {inverse.x, inverse.y, inverse.z};
  float near = 0.0f;
  float far = INFINITY;
  for (int axis = 0; axis < 3; ++axis) {
    float const widen = 0x1p-10f * larger(fabsf(lo_v[axis]), fabsf(hi_v[axis])) + 0x1p-24f;
    float const t0 = (lo_v[axis] - widen - q_v[axis]) * inverse_v[axis];
    float const t1 = (hi_v[axis] + widen - q_v[axis]) * inverse_v[axis];
    near = larger(near, smaller(t0, t1));
    far = smaller(far, larger(t0, t1));
  }
  // The products' and the inverse's rounding, relative to the distances.
  return near * (1.0f - 0x1p-20f) <= far * (1.0f + 0x1p-20f);
}

// A triangle's box holds the query, with a margin beyond the on-triangle tolerance.
__host__ __device__ __forceinline__ bool box_holds(Triangle const& t, Vec3 const& q) {
  float const margin = 0x1p-16f * larger(larger(fabsf(q.x), fabsf(q.y)), larger(fabsf(q.z), 1.0f));
  return smaller(t.v0.x, smaller(t.v1.x, t.v2.x)) - margin <= q.x &&
         q.x <= larger(t.v0.x, larger(t.v1.x, t.v2.x)) + margin &&
         smaller(t.v0.y, smaller(t.v1.y, t.v2.y)) - margin <= q.y &&
         q.y <= larger(t.v0.y, larger(t.v1.y, t.v2.y)) + margin &&
         smaller(t.v0.z, smaller(t.v1.z, t.v2.z)) - margin <= q.z &&
         q.z <= larger(t.v0.z, larger(t.v1.z, t.v2.z)) + margin;
}

// One direction's walk: the crossings of the triangles that do not hold the query, minus the strips of the edges
// of those that do (on the surface).
struct WalkTally {
  int crossings = 0;
  double held_strips = 0.0;
  bool on_surface = false;
  bool grazing = false;
};

// Which of a leaf's triangles can meet the ray or hold the query, in one pass without branches (vector
// registers on the host): those whose sheared corners straddle the ray's foot and reach ahead of the query, each
// side widened beyond the roundings the exact tests see. `first` + `size` within the triangles.
__host__ __device__ __forceinline__ void leaf_candidates(AntipodalView const& view, unsigned first, unsigned size,
                                                         Vec3 const& q, RayDirection const& r, int* candidate) {
  int const kx = (r.kz + 1) % 3;
  int const ky = (r.kz + 2) % 3;
  float const* rows = view.triangles.data + first;
  std::uint64_t const stride = view.triangles.stride;
  float const qx = component(q, kx);
  float const qy = component(q, ky);
  float const qz = component(q, r.kz);
  float const margin = 0x1p-14f * larger(larger(fabsf(q.x), fabsf(q.y)), larger(fabsf(q.z), 1.0f));
  for (unsigned k = 0; k < size; ++k) {
    float lo_x = INFINITY;
    float hi_x = -INFINITY;
    float lo_y = INFINITY;
    float hi_y = -INFINITY;
    float hi_z = -INFINITY;
    for (int corner = 0; corner < 3; ++corner) {
      float const z = rows[(3 * corner + r.kz) * stride + k] - qz;
      float const x = (rows[(3 * corner + kx) * stride + k] - qx) - r.shear_x * z;
      float const y = (rows[(3 * corner + ky) * stride + k] - qy) - r.shear_y * z;
      float const ahead = z * r.sign;
      lo_x = x < lo_x ? x : lo_x;
      hi_x = x > hi_x ? x : hi_x;
      lo_y = y < lo_y ? y : lo_y;
      hi_y = y > hi_y ? y : hi_y;
      hi_z = ahead > hi_z ? ahead : hi_z;
    }
    candidate[k] = (lo_x <= margin) & (hi_x >= -margin) & (lo_y <= margin) & (hi_y >= -margin) & (hi_z >= -margin);
  }
}

// One triangle the ray may meet: its crossing, or on the surface (it holds the query) its edges' strips taken away.
__host__ __device__ __forceinline__ void visit_triangle(Triangle const& t, Vec3 const& q, RayDirection const& r,
                                                        Double3 const& towards_strips, WalkTally& tally) {
  if (box_holds(t, q) && Triangle::holds(t.solid_angle_terms(q))) {
    tally.on_surface = true;
    Vec3 const corners[3] = {t.v0, t.v1, t.v2};
    for (int c = 0; c < 3; ++c) {
      Vec3 const& a = corners[c];
      Vec3 const& b = corners[(c + 1) % 3];
      if (!passes_through_query(a - q, b - q)) {
        tally.held_strips -= strip_term(a, b, q, towards_strips, tally.grazing);
      }
    }
    return;
  }
  tally.crossings += crossing(t, q, r);
}

__host__ __device__ __forceinline__ void visit_leaf(AntipodalView const& view, unsigned leaf, Vec3 const& q,
                                                    RayDirection const& r, Double3 const& towards_strips,
                                                    WalkTally& tally) {
  unsigned const first = leaf * kLeafSize;
  unsigned const size = view.triangle_count - first < kLeafSize ? view.triangle_count - first : kLeafSize;
  int candidate[kLeafSize];
  leaf_candidates(view, first, size, q, r, candidate);
  for (unsigned k = 0; k < size; ++k) {
    if (candidate[k]) {
      visit_triangle(Triangle::load(view.triangles, first + k, view.triangle_count), q, r, towards_strips, tally);
    }
  }
}

// `work` counts what this lane's walk spends (a counting build's figure; otherwise it compiles away).
__host__ __device__ __forceinline__ WalkTally walk_ray(AntipodalView const& view, Vec3 const& q, RayDirection const& r,
                                                       Double3 const& towards_strips, unsigned* stack,
                                                       WorkTally& work) {
  WalkTally tally;
  if (view.triangle_count == 0) return tally;
  if (view.nodes == nullptr) {
    work.query(kExactIterations, true);
    work.query(kPrimitiveBytes, true, view.triangle_count * 9 * unsigned{sizeof(float)});
    visit_leaf(view, 0, q, r, towards_strips, tally);
    return tally;
  }
  Vec3 const d = direction_vector(r);
  Vec3 const inverse{1.0f / d.x, 1.0f / d.y, 1.0f / d.z};
  if (!ray_meets_box(view.nodes[0].min, view.nodes[0].max, q, inverse)) return tally;
  stack[0] = 0;
  unsigned size = 1;
  while (size > 0) {
    VORTAN_SASS_MARK(VORTAN_MARK_NODE_BEGIN);
    unsigned const node_index = stack[--size];
    BVH8Node const node = view.nodes[node_index];
    work.query(kNodeVisits, true);
    work.query(kNodeBytes, true, unsigned{sizeof(BVH8Node)});
    unsigned internal_children = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
      ChildType const type = node.getChildMeta(slot);
      if (type == ChildType::Internal) {
        VORTAN_SASS_MARK(VORTAN_MARK_SLOT_BEGIN);
        unsigned const child = node.child_base + internal_children++;
        work.query(kChildSlots, true);
        work.query(kNodeBytes, true, 2 * unsigned{sizeof(Vec3_f16)});
        if (ray_meets_box(view.nodes[child].min, view.nodes[child].max, q, inverse)) stack[size++] = child;
        VORTAN_SASS_MARK(VORTAN_MARK_SLOT_END);
      } else if (type == ChildType::Leaf) {
        VORTAN_SASS_MARK(VORTAN_MARK_LEAF_BEGIN);
        unsigned const leaf = view.leaf_pointers[node_index].leaf_index[slot];
        work.query(kLeafSlots, true);
        work.query(kLeafPointerBytes, true, unsigned{sizeof(unsigned)});
        work.query(kNodeBytes, true, 2 * unsigned{sizeof(Vec3_f16)});
        if (ray_meets_box(view.leaf_aabbs[leaf].min, view.leaf_aabbs[leaf].max, q, inverse)) {
          VORTAN_SASS_MARK(VORTAN_MARK_EXACT_BEGIN);
          work.query(kExactIterations, true);
          work.query(kPrimitiveBytes, true, kLeafSize * 9 * unsigned{sizeof(float)});
          visit_leaf(view, leaf, q, r, towards_strips, tally);
          VORTAN_SASS_MARK(VORTAN_MARK_EXACT_END);
        }
        VORTAN_SASS_MARK(VORTAN_MARK_LEAF_END);
      }
    }
    VORTAN_SASS_MARK(VORTAN_MARK_NODE_END);
  }
  return tally;
}

// The boundary's strips (the host sums those of many edges through host/boundary_hierarchy.h instead); on the
// surface, those of edges through the query are left out (the triangles holding the query have them too, and they
// cancel). A chunk of edges at a time, first in float32 without branches (vector registers on the host), then
// again in float64 for those whose angle float32 would not resolve: where det and den are both small against la lb
// (the ray passes near the edge, or the edge near the query), float32's rounding moves the angle by up to about
// 2^-23 la lb / (|det| + |den|); elsewhere by under 2^-20, 2 10^-7 of a winding number, and a few edges in a
// hundred (those seen within some 30 degrees of the ray) take float64, their angles summed by one atan2.
// That figure is the typical one; counting every rounding (a - q and b - q to 2^-24 of la and lb, det's products
// and sums, den's four terms of up to la lb each, |den + i det| >= (|det| + |den|) / sqrt 2) bounds the move by
// about 2^-18 la lb / (|det| + |den|), 5 10^-6 of a winding number at the threshold 1/8. Halving the threshold
// halves the edges taken in float64 (4.5 to 2.1 of 160 per query in the box of four loops) and doubles that
// bound, which the 10^-5 the sum must keep does not leave room for: the threshold stays.
inline constexpr unsigned kStripChunk = 32;
inline constexpr float kResolvedInFloat = 1.0f / 8.0f;
inline constexpr float kNearTheRay = 0x1p-10f;

// The strips of edges [begin, end) of rows a.x, a.y, a.z, b.x, b.y, b.z, multiplicity `stride` floats apart.
__host__ __device__ __forceinline__ double strip_sum(float const* data, std::uint64_t stride, unsigned begin,
                                                     unsigned end, Vec3 const& q, Double3 const& towards_strips,
                                                     bool on_surface, bool& grazing) {
  double sum = 0.0;
  // The float64 strips of multiplicity +-1, whose angles take one atan2 in all.
  AngleSum in_float64_sum;
  bool any_in_float64 = false;
  Vec3 const c{static_cast<float>(towards_strips.x), static_cast<float>(towards_strips.y),
               static_cast<float>(towards_strips.z)};
  for (unsigned first = begin; first < end; first += kStripChunk) {
    unsigned const size = end - first < kStripChunk ? end - first : kStripChunk;
    float terms[kStripChunk];
    int in_float64[kStripChunk];
    // Row pointers: with 32-bit indices (which may wrap) compilers read the rows lane by lane.
    float const* const ax = data + first;
    float const* const ay = ax + stride;
    float const* const az = ay + stride;
    float const* const bx = az + stride;
    float const* const by = bx + stride;
    float const* const bz = by + stride;
    float const* const multiplicity = bz + stride;
    for (unsigned k = 0; k < size; ++k) {
      VORTAN_SASS_MARK(VORTAN_MARK_APPROXIMATION_BEGIN);
      Vec3 const a = Vec3{ax[k], ay[k], az[k]} - q;
      Vec3 const b = Vec3{bx[k], by[k], bz[k]} - q;
      float const la = a.length();
      float const lb = b.length();
      float const det = a.dot(Vec3::cross(b, c));
      float const den = la * lb + a.dot(b) + lb * a.dot(c) + la * b.dot(c);
      // Near the branch cut (det = 0, den < 0) the ray passes by the edge: float64 tells whether it grazes.
      in_float64[k] = fabsf(det) + fabsf(den) < kResolvedInFloat * (la * lb) ||
                      (den < 0.0f && fabsf(det) < kNearTheRay * (la * lb));
      terms[k] = vortan::platform::atan2(det, den) * (geometry_constants::kInvTwoPi * multiplicity[k]);
      VORTAN_SASS_MARK(VORTAN_MARK_APPROXIMATION_END);
    }
    for (unsigned k = 0; k < size; ++k) {
      if (!in_float64[k]) {
        sum += terms[k];
        continue;
      }
      Vec3 const a{ax[k], ay[k], az[k]};
      Vec3 const b{bx[k], by[k], bz[k]};
      if (on_surface && passes_through_query(a - q, b - q)) continue;
      StripAngle angle = strip_angle(a, b, q, towards_strips, grazing);
      if (multiplicity[k] == 1.0f || multiplicity[k] == -1.0f) {
        angle.det *= multiplicity[k];
        in_float64_sum.add(angle);
      } else {
        sum += static_cast<double>(multiplicity[k]) * atan2(angle.det, angle.den) * (0.5 / kPi);
      }
      any_in_float64 = true;
    }
  }
  return any_in_float64 ? sum + in_float64_sum.turns_summed() : sum;
}

__host__ __device__ __forceinline__ double boundary_strips(BoundaryEdgesView const& edges, Vec3 const& q,
                                                           Double3 const& towards_strips, bool on_surface,
                                                           bool& grazing, WorkTally& work) {
  work.query(kApproximations, true, edges.count);
  work.query(kRecordBytes, true, edges.count * 7 * unsigned{sizeof(float)});
  return strip_sum(edges.data, edges.count, 0, edges.count, q, towards_strips, on_surface, grazing);
}

// The unit vector towards the strips (-d) of the direction, in float64.
__host__ __device__ __forceinline__ Double3 towards_strips_of(RayDirection const& r) {
  Vec3 const d = direction_vector(r);
  double const inverse_length = -1.0 / sqrt(static_cast<double>(d.length2()));
  return {d.x * inverse_length, d.y * inverse_length, d.z * inverse_length};
}

// The winding number at q (in the frame), each direction's ray walked by `walk(k, r, towards_strips)` (a WalkTally)
// until one does not graze, the boundary's strips summed by `strips(towards_strips, tally)`.
template <typename Walk, typename Strips>
__host__ __device__ __forceinline__ float winding_number_by(Walk const& walk, Strips const& strips) {
  double value = 0.0;
  for (unsigned k = 0; k < kDirectionCount; ++k) {
    RayDirection const r = ray_direction(k);
    Double3 const towards_strips = towards_strips_of(r);
    WalkTally tally = walk(k, r, towards_strips);
    if (tally.grazing && k + 1 < kDirectionCount) continue;
    value = tally.crossings + tally.held_strips + strips(towards_strips, tally);
    if (!tally.grazing) break;
  }
  return static_cast<float>(value);
}

// … with every boundary edge's strip summed.
template <typename Walk>
__host__ __device__ __forceinline__ float winding_number_by(AntipodalView const& view, Vec3 const& q, Walk const& walk,
                                                            WorkTally& work) {
  return winding_number_by(walk, [&](Double3 const& towards_strips, WalkTally& tally) {
    return boundary_strips(view.edges, q, towards_strips, tally.on_surface, tally.grazing, work);
  });
}

// The winding number at q (in the frame) by walks over the hierarchy; `stack` holds kStackCapacity entries.
__host__ __device__ __forceinline__ float winding_number(AntipodalView const& view, Vec3 const& q, unsigned* stack,
                                                         WorkTally& work) {
  return winding_number_by(
      view, q,
      [&](unsigned, RayDirection const& r, Double3 const& towards_strips) {
        return walk_ray(view, q, r, towards_strips, stack, work);
      },
      work);
}

}  // namespace antipodal
