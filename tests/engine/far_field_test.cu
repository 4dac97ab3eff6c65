// The far field of a cluster: the acceptance test at its boundary, the three expansion terms against an
// independent float64 evaluation and against hand-derived bits, and the whole expansion against exact sums. The
// second-order term in both of its arithmetics: bfloat16 (the CPU device's and that of devices with bfloat16
// instructions) and float32 from the widened values (that of devices without them, compute capability 7.5). The
// host walk's value polynomial of a record against the float64 expansion. The bound under which the host walk
// needs no half value of a record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "device_memory.h"
#include "expansion/refusal.h"
#include "host/value_polynomial.h"
#include "kernels/node_approx.h"
#include "platform/launch_1d.h"
#include "point_moments.h"

namespace {

using vortan::platform::Bf16Arithmetic;
constexpr Bf16Arithmetic kArithmetics[] = {Bf16Arithmetic::kBfloat16, Bf16Arithmetic::kFloat32};
// The bits that the other tests of this build fix are those of the bfloat16 arithmetic.
static_assert(vortan::platform::bf16_arithmetic() == Bf16Arithmetic::kBfloat16);

std::string name(Bf16Arithmetic arithmetic) {
  return arithmetic == Bf16Arithmetic::kBfloat16 ? "bfloat16 arithmetic" : "float32 arithmetic";
}

struct AcceptanceCase {
  Vec3 query;
  AABB box;
  float beta_sq;
  float smoothing_reach = 0.0f;
};

struct TermCase {
  Vec3_f16 u;
  TailorCoefficientsF16 record;
};
struct Terms {
  float zero, first, second;
};

struct ExpansionCase {
  Vec3 query;
  Vec3 center;
  TailorCoefficientsF16 record;
};

__global__ void acceptance_kernel(AcceptanceCase const* cases, unsigned n, int* accepted) {
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    accepted[i] = should_node_be_approximated(cases[i].query, cases[i].box, cases[i].beta_sq, cases[i].smoothing_reach);
}

template <Bf16Arithmetic arithmetic>
__global__ void terms_kernel(TermCase const* cases, unsigned n, Terms* terms) {
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  TailorCoefficientsF16 const& r = cases[i].record;
  terms[i] = {computeZeroOrderContribution(r.zero_order, cases[i].u),
              computeFirstOrderContribution(r.first_order, cases[i].u),
              computeSecondOrderContribution<arithmetic>(r.second_order, cases[i].u)};
}

template <Bf16Arithmetic arithmetic>
__global__ void expansion_kernel(ExpansionCase const* cases, unsigned n, float* values) {
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  TailorCoefficientsF16 const& r = cases[i].record;
  values[i] = compute_node_approximation<arithmetic>(cases[i].query, cases[i].center, r.zero_order, r.first_order,
                                                     r.second_order);
}

template <typename Case, typename Out, typename Kernel>
std::vector<Out> run(Kernel kernel, std::vector<Case> const& cases) {
  DeviceCopy<Case> device_cases(cases);
  DeviceCopy<Out> out(std::vector<Out>(cases.size()));
  unsigned const n = static_cast<unsigned>(cases.size());
  EXPECT_TRUE(VORTAN_LAUNCH_1D(kernel, n, 64, 0, nullptr, device_cases.get(), n, out.get()));
  return to_host(out.get(), cases.size());
}

std::vector<Terms> terms_of(std::vector<TermCase> const& cases, Bf16Arithmetic arithmetic) {
  return arithmetic == Bf16Arithmetic::kBfloat16 ? run<TermCase, Terms>(terms_kernel<Bf16Arithmetic::kBfloat16>, cases)
                                                 : run<TermCase, Terms>(terms_kernel<Bf16Arithmetic::kFloat32>, cases);
}

std::vector<float> expansions(std::vector<ExpansionCase> const& cases,
                              Bf16Arithmetic arithmetic = Bf16Arithmetic::kBfloat16) {
  return arithmetic == Bf16Arithmetic::kBfloat16
             ? run<ExpansionCase, float>(expansion_kernel<Bf16Arithmetic::kBfloat16>, cases)
             : run<ExpansionCase, float>(expansion_kernel<Bf16Arithmetic::kFloat32>, cases);
}

AABB sphere(Vec3 center, float radius) {
  AABB box{};
  box.com = center;
  box.radius = __float2half_rn(radius);
  return box;
}

TailorCoefficientsF16 zero_record() {
  TailorCoefficientsF16 record{};
  record.zero_order = Vec3_f16::from_float({0.0f, 0.0f, 0.0f});
  for (__half& m : record.first_order.m) m = __float2half_rn(0.0f);
  for (__nv_bfloat16& t : record.second_order.t) t = __float2bfloat16_rn(0.0f);
  return record;
}

double widen(__half h) { return __half2float(h); }
double widen(__nv_bfloat16 b) { return __bfloat162float(b); }

// Index of the stored pair (a, b) in either order.
int pair_index(int a, int b) { return static_cast<int>(tensor3_pair(a, b)); }

TEST(FarFieldAcceptance, StrictlyFartherThanBetaRadii) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  float const above_two = std::nextafter(2.0f, 3.0f);
  float const below_two = std::nextafter(2.0f, 1.0f);
  Vec3 const origin{0.0f, 0.0f, 0.0f};
  Vec3 const offset_centre{10.0f, 20.0f, 30.0f};
  AABB infinite_radius = sphere(origin, 1.0f);
  infinite_radius.radius = __float2half_rn(1e6f);
  struct Row {
    char const* label;
    AcceptanceCase c;
    bool accepted;
  };
  std::vector<Row> const rows = {
      {"on the boundary", {{2.0f, 0.0f, 0.0f}, sphere(origin, 1.0f), 4.0f}, false},
      {"one float beyond", {{above_two, 0.0f, 0.0f}, sphere(origin, 1.0f), 4.0f}, true},
      {"one float inside", {{0.0f, 0.0f, below_two}, sphere(origin, 1.0f), 4.0f}, false},
      {"boundary about an offset centre", {{12.0f, 20.0f, 30.0f}, sphere(offset_centre, 1.0f), 4.0f}, false},
      {"beyond an offset centre", {{10.0f, 20.0f, 32.5f}, sphere(offset_centre, 1.0f), 4.0f}, true},
      {"radius 1.5 boundary", {{0.0f, 3.0f, 0.0f}, sphere(origin, 1.5f), 4.0f}, false},
      {"NaN query", {{nan, 100.0f, 0.0f}, sphere(origin, 1.0f), 4.0f}, false},
      {"NaN beta", {{100.0f, 0.0f, 0.0f}, sphere(origin, 1.0f), nan}, false},
      {"infinite radius", {{6e4f, 6e4f, 6e4f}, infinite_radius, 4.0f}, false},
      {"radius 0, query at the centre", {origin, sphere(origin, 0.0f), 4.0f}, false},
      {"radius 0, query next to it", {{1e-3f, 0.0f, 0.0f}, sphere(origin, 0.0f), 1e6f}, true},
      {"beta 0 accepts any other point", {{0.0f, 1e-3f, 0.0f}, sphere(origin, 1000.0f), 0.0f}, true},
      {"beta 0, query at the centre", {origin, sphere(origin, 1000.0f), 0.0f}, false},
      // Smoothing: every point of the cluster must lie beyond the reach, the stored radius widened by 2^-10.
      {"beyond beta, points within the reach", {{3.0f, 0.0f, 0.0f}, sphere(origin, 1.0f), 4.0f, 2.5f}, false},
      {"beyond beta and the reach", {{3.6f, 0.0f, 0.0f}, sphere(origin, 1.0f), 4.0f, 2.5f}, true},
      {"within the rounding margin", {{3.502f, 0.0f, 0.0f}, sphere(origin, 1.0f), 4.0f, 2.5f}, false},
      {"radius 0 within the reach", {{1e-3f, 0.0f, 0.0f}, sphere(origin, 0.0f), 4.0f, 2e-3f}, false},
      {"radius 0 beyond the reach", {{3e-3f, 0.0f, 0.0f}, sphere(origin, 0.0f), 4.0f, 2e-3f}, true},
      {"the reach does not lift beta", {{1.5f, 0.0f, 0.0f}, sphere(origin, 1.0f), 4.0f, 1e-3f}, false},
  };
  std::vector<AcceptanceCase> cases;
  for (Row const& row : rows) cases.push_back(row.c);
  std::vector<int> const accepted = run<AcceptanceCase, int>(acceptance_kernel, cases);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(accepted[i] != 0, rows[i].accepted) << rows[i].label;
}

TEST(FarFieldTerms, AgreeWithFloat64EvaluationOfTheSameRoundedInputs) {
  std::mt19937 generator(2024);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<TermCase> cases(300);
  for (TermCase& c : cases) {
    Vec3 direction{uniform(generator), uniform(generator), uniform(generator)};
    direction = direction * (1.0f / std::sqrt(direction.dot(direction)));
    c.u = Vec3_f16::from_float(direction);
    c.record.zero_order =
        Vec3_f16::from_float({100 * uniform(generator), 100 * uniform(generator), 100 * uniform(generator)});
    for (__half& m : c.record.first_order.m) m = __float2half_rn(10 * uniform(generator));
    for (__nv_bfloat16& t : c.record.second_order.t) t = __float2bfloat16_rn(uniform(generator));
  }
  double const half_unit = std::ldexp(1.0, -11);
  for (Bf16Arithmetic const arithmetic : kArithmetics) {
    std::vector<Terms> const terms = terms_of(cases, arithmetic);
    // bfloat16 arithmetic takes the second order in bfloat16 directions and rounds to 8 bits; float32 arithmetic
    // takes the half directions widened and rounds to 24 bits.
    bool const in_bfloat16 = arithmetic == Bf16Arithmetic::kBfloat16;
    double const second_unit = std::ldexp(1.0, in_bfloat16 ? -8 : -24);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      TermCase const& c = cases[k];
      double const u[3] = {widen(c.u.x), widen(c.u.y), widen(c.u.z)};
      double const a[3] = {widen(c.record.zero_order.x), widen(c.record.zero_order.y), widen(c.record.zero_order.z)};
      // Each bound: a few units of the format's rounding times the sum of the magnitudes that enter the term.
      double zero = 0, zero_scale = 0;
      for (int i = 0; i < 3; ++i) {
        zero += a[i] * u[i];
        zero_scale += std::abs(a[i] * u[i]);
      }
      double trace = 0, form = 0, first_scale = 0;
      for (int i = 0; i < 3; ++i) {
        double const diagonal = widen(c.record.first_order.m[4 * i]);
        trace += diagonal;
        first_scale += std::abs(diagonal);
        for (int j = 0; j < 3; ++j) {
          double const term = widen(c.record.first_order.m[3 * i + j]) * u[i] * u[j];
          form += term;
          first_scale += 3 * std::abs(term);
        }
      }
      double const m[3] = {widen(__float2bfloat16_rn(c.u.x)), widen(__float2bfloat16_rn(c.u.y)),
                           widen(__float2bfloat16_rn(c.u.z))};
      double const* const direction = in_bfloat16 ? m : u;
      // T(a, b, i) over all nine pairs (a, b).
      auto const tensor = [&c](int a, int b, int i) {
        return widen(c.record.second_order.t[3 * pair_index(a, b) + i]);
      };
      double cubic = 0, p = 0, q = 0, second_scale = 0;
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
          for (int i = 0; i < 3; ++i) {
            double const term = tensor(a, b, i) * direction[a] * direction[b] * direction[i];
            cubic += term;
            second_scale += 15 * std::abs(term);
          }
          p += direction[a] * tensor(a, b, b);
          q += direction[b] * tensor(a, a, b);
          second_scale += 6 * std::abs(direction[a] * tensor(a, b, b)) + 3 * std::abs(direction[b] * tensor(a, a, b));
        }
      }
      EXPECT_NEAR(terms[k].zero, zero, 4 * half_unit * zero_scale) << name(arithmetic) << ", case " << k;
      EXPECT_NEAR(terms[k].first, trace - 3 * form, 8 * half_unit * first_scale) << name(arithmetic) << ", case " << k;
      EXPECT_NEAR(terms[k].second, 15 * cubic - 6 * p - 3 * q, 8 * second_unit * second_scale)
          << name(arithmetic) << ", case " << k;
    }
  }
}

TEST(FarFieldTerms, AxisDirectionsGiveHandDerivedBits) {
  // Along an axis every product with u is exact, so only the sums round. Entries that the direction does
  // not reach are large, to show that they stay out.
  TermCase along_x{Vec3_f16::from_float({1.0f, 0.0f, 0.0f}), zero_record()};
  TermCase along_y{Vec3_f16::from_float({0.0f, 1.0f, 0.0f}), zero_record()};
  along_x.record.zero_order = Vec3_f16::from_float({-3.25f, 60000.0f, 60000.0f});
  along_y.record.zero_order = Vec3_f16::from_float({60000.0f, 65504.0f, -60000.0f});
  // First order: tr M = (1024 + 1) + 0.25 rounds to 1025 in half, so F = 1025 - 3 * 1024 = -2047, where
  // exact arithmetic gives -2046.75.
  float const x_matrix[9] = {1024, 100, 100, 100, 1, 100, 100, 100, 0.25f};
  float const y_matrix[9] = {1, 100, 100, 100, 1024, 100, 100, 100, 0.25f};
  for (int k = 0; k < 9; ++k) {
    along_x.record.first_order.m[k] = __float2half_rn(x_matrix[k]);
    along_y.record.first_order.m[k] = __float2half_rn(y_matrix[k]);
  }
  // Second order along x: C = T[0] = 1; P = (T[0] + T[4]) + T[8] = (1 + 2^-8) + 2^-8, both sums tie to 1 in
  // bfloat16; Q = (T[0] + T[9]) + T[15] = 1.5; S = 15 - fma(1, 6, 4.5) = 4.5 in bfloat16 arithmetic, and the
  // exact 15 - 6 * 1.0078125 - 4.5 = 4.453125 in float32 arithmetic, where P is 1 + 2^-7.
  // Along y the same with T[10] for C, (T[3] + T[10]) + T[14] for P and (T[1] + T[10]) + T[16] for Q.
  auto const fill_tensor = [](TailorCoefficientsF16& record, int cubic, int p_first, int p_last, int q_first,
                              int q_last) {
    for (__nv_bfloat16& t : record.second_order.t) t = __float2bfloat16_rn(-1000.0f);
    record.second_order.t[cubic] = __float2bfloat16_rn(1.0f);
    record.second_order.t[p_first] = __float2bfloat16_rn(std::ldexp(1.0f, -8));
    record.second_order.t[p_last] = __float2bfloat16_rn(std::ldexp(1.0f, -8));
    record.second_order.t[q_first] = __float2bfloat16_rn(0.5f);
    record.second_order.t[q_last] = __float2bfloat16_rn(0.0f);
  };
  fill_tensor(along_x.record, 0, 4, 8, 9, 15);
  fill_tensor(along_y.record, 10, 3, 14, 1, 16);
  // The entries shared by more than one contraction of the other direction must not matter either: with the
  // off-axis entries at -1000 every product with a zero component is still an exact zero.
  for (Bf16Arithmetic const arithmetic : kArithmetics) {
    std::vector<Terms> const terms = terms_of({along_x, along_y}, arithmetic);
    float const second = arithmetic == Bf16Arithmetic::kBfloat16 ? 4.5f : 4.453125f;
    EXPECT_EQ(terms[0].zero, -3.25f) << name(arithmetic);
    EXPECT_EQ(terms[1].zero, 65504.0f) << name(arithmetic);
    EXPECT_EQ(terms[0].first, -2047.0f) << name(arithmetic);
    EXPECT_EQ(terms[1].first, -2047.0f) << name(arithmetic);
    EXPECT_EQ(terms[0].second, second) << name(arithmetic);
    EXPECT_EQ(terms[1].second, second) << name(arithmetic);
  }
}

TEST(FarFieldExpansion, SinglePointAboutItselfIsTheExactDipole) {
  Vec3 const point{0.25f, -1.5f, 2.0f};
  Vec3 const normal{0.3f, -0.7f, 1.9f};
  TailorCoefficientsF16 record = zero_record();
  record.zero_order = Vec3_f16::from_float(normal);
  std::vector<ExpansionCase> cases;
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (float distance : {0.01f, 0.5f, 3.0f, 40.0f, 900.0f}) {
    for (int k = 0; k < 8; ++k) {
      Vec3 direction{uniform(generator), uniform(generator), uniform(generator)};
      direction = direction * (distance / std::sqrt(direction.dot(direction)));
      cases.push_back({point - direction, point, record});
    }
  }
  std::vector<float> const values = expansions(cases);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    double const d[3] = {double(point.x) - cases[k].query.x, double(point.y) - cases[k].query.y,
                         double(point.z) - cases[k].query.z};
    double const r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    double const exact = (d[0] * normal.x + d[1] * normal.y + d[2] * normal.z) / (4 * M_PI * r * r * r);
    double const scale = std::sqrt(double(normal.dot(normal))) / (4 * M_PI * r * r);
    EXPECT_NEAR(values[k], exact, std::ldexp(scale, -8)) << "case " << k;
  }
}

TEST(FarFieldExpansion, SecondOrderTermCarriesTheClustersSpread) {
  // Four points spread symmetrically in a plane with parallel normals: the first moments cancel, so without
  // the second-order term the cluster looks like a single point dipole, about 5 % off at four radii, and
  // with it about 0.3 % off.
  std::vector<Vec3> const points{{1, 0, 0}, {-1, 0, 0}, {0, 0.5f, 0}, {0, -0.5f, 0}};
  std::vector<Vec3> const normals(4, Vec3{0, 0, 1});
  Vec3 const center{0, 0, 0};
  std::vector<Vec3> const queries{{0.5f, 0.25f, -4}, {-1, 0.5f, 4}, {3, 0, -3}, {0, 2, -3.5f}};
  std::vector<ExpansionCase> cases;
  for (int order = 1; order <= 2; ++order) {
    for (Vec3 const& q : queries) cases.push_back({q, center, point_record(points, normals, center, order)});
  }
  for (Bf16Arithmetic const arithmetic : kArithmetics) {
    std::vector<float> const values = expansions(cases, arithmetic);
    for (std::size_t k = 0; k < queries.size(); ++k) {
      double exact = 0;
      for (Vec3 const& p : points) {
        double const d[3] = {double(p.x) - queries[k].x, double(p.y) - queries[k].y, double(p.z) - queries[k].z};
        double const r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        exact += d[2] / (4 * M_PI * r * r * r);
      }
      double const without_second = values[k];
      double const with_second = values[queries.size() + k];
      EXPECT_GT(std::abs(without_second - exact), 0.03 * std::abs(exact)) << name(arithmetic) << ", query " << k;
      EXPECT_LT(std::abs(with_second - exact), 0.006 * std::abs(exact)) << name(arithmetic) << ", query " << k;
    }
  }
}

TEST(FarFieldExpansion, TermsBeyondTheHalfRangeAreNotFinite) {
  // The traversal tells an unusable expansion by its value: any overflow must reach the result.
  Vec3 const query{0.0f, 0.0f, 0.0f};
  Vec3 const center{3.0f, 4.0f, 0.0f};
  TailorCoefficientsF16 stored_infinity = zero_record();
  stored_infinity.zero_order = Vec3_f16::from_float({1.0f, 1.0f, 70000.0f});  // z meets u.z = 0: inf * 0
  TailorCoefficientsF16 trace_overflow = zero_record();
  for (int k : {0, 4, 8}) trace_overflow.first_order.m[k] = __float2half_rn(30000.0f);
  TailorCoefficientsF16 quadratic_overflow = zero_record();
  quadratic_overflow.first_order.m[1] = __float2half_rn(-40000.0f);  // s01 = -80000
  quadratic_overflow.first_order.m[3] = __float2half_rn(-40000.0f);
  TailorCoefficientsF16 finite = zero_record();
  finite.zero_order = Vec3_f16::from_float({60000.0f, -60000.0f, 60000.0f});
  for (int k = 0; k < 9; ++k) finite.first_order.m[k] = __float2half_rn(k % 2 == 0 ? 10000.0f : -10000.0f);
  std::vector<float> const values = expansions({{query, center, stored_infinity},
                                                {query, center, trace_overflow},
                                                {query, center, quadratic_overflow},
                                                {query, center, finite}});
  EXPECT_FALSE(std::isfinite(values[0])) << values[0];
  EXPECT_FALSE(std::isfinite(values[1])) << values[1];
  EXPECT_FALSE(std::isfinite(values[2])) << values[2];
  EXPECT_TRUE(std::isfinite(values[3])) << values[3];
}

TEST(FarFieldValuePolynomial, AgreesWithTheFloat64Expansion) {
  // Random float32 records (each order at a scale of its own) and queries at distances 1e-2 to 1e2 in random
  // directions: a coefficient folded onto the wrong monomial, or a term's power of 1/r wrong, is off by the size
  // of that term; the folding's and evaluation's roundings stay below 2^-18 of the terms' magnitudes.
  std::mt19937 generator(12);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(-6.0f, 6.0f);
  Vec3 const centre{0.25f, 1.5f, -0.75f};
  for (int r = 0; r < 200; ++r) {
    float const scales[3] = {std::exp2(exponent(generator)), std::exp2(exponent(generator)),
                             std::exp2(exponent(generator))};
    TailorCoefficients record;
    record.zero_order = Vec3{unit(generator), unit(generator), unit(generator)} * scales[0];
    for (float& m : record.first_order.m) m = unit(generator) * scales[1];
    for (float& t : record.second_order.t) t = unit(generator) * scales[2];
    float terms[vortan::host::kValueTerms];
    vortan::host::fold_value_terms(record, terms);
    Vec3 direction{unit(generator), unit(generator), unit(generator)};
    direction = direction * (1.0f / std::sqrt(direction.dot(direction)));
    float const distance = std::exp2(std::uniform_real_distribution<float>(-6.6f, 6.6f)(generator));
    Vec3 const d = direction * distance;
    Vec3 const query = centre - d;
    Vec3 const actual_d = centre - query;  // as rounded
    double const dd[3] = {actual_d.x, actual_d.y, actual_d.z};
    double const length = std::sqrt(dd[0] * dd[0] + dd[1] * dd[1] + dd[2] * dd[2]);
    double const u[3] = {dd[0] / length, dd[1] / length, dd[2] / length};
    double const A[3] = {record.zero_order.x, record.zero_order.y, record.zero_order.z};
    double zero = 0, trace = 0, form = 0, cubic = 0, p = 0, q = 0;
    double magnitude0 = 0, magnitude1 = 0, magnitude2 = 0;
    for (int a = 0; a < 3; ++a) {
      zero += A[a] * u[a];
      magnitude0 += std::abs(A[a] * u[a]);
      trace += record.first_order.m[4 * a];
      for (int b = 0; b < 3; ++b) {
        double const m = record.first_order.m[3 * a + b];
        form += m * u[a] * u[b];
        magnitude1 += std::abs(m) * (1.0 + 3.0 * std::abs(u[a] * u[b]));
        for (int i = 0; i < 3; ++i) {
          double const t = record.second_order.t[3 * pair_index(a, b) + i];
          cubic += t * u[a] * u[b] * u[i];
          if (b == i) p += t * u[a];
          if (a == b) q += t * u[i];
          magnitude2 += std::abs(t) * (15.0 * std::abs(u[a] * u[b] * u[i]) + 6.0 + 3.0);
        }
      }
    }
    double const s = 1.0 / length;
    double const expected =
        (zero * s * s + (trace - 3.0 * form) * s * s * s + (15.0 * cubic - 6.0 * p - 3.0 * q) * s * s * s * s) /
        (4.0 * M_PI);
    double const magnitude = (magnitude0 * s * s + magnitude1 * s * s * s + magnitude2 * s * s * s * s) / (4.0 * M_PI);
    float const value = vortan::host::value_polynomial(terms, 1, actual_d, actual_d.dot(actual_d));
    ASSERT_LE(std::abs(value - expected), std::ldexp(magnitude, -18))
        << "record " << r << ", distance " << distance << ": " << value << " against " << expected;
  }
}

TEST(FarFieldRefusal, RecordsInsideTheHalfRangeHaveFiniteValuesInEveryDirection) {
  // The host walk takes a record's float32 value without forming its half one where record_stays_in_range holds:
  // there both must be finite for every direction and every distance beyond 2^-20. Random records, each order's
  // entries up to 2^8 ... 2^17 (half rounds the largest to infinity; the second order's up to 2^36), must fall on
  // both sides of the bound.
  std::mt19937 generator(47);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(8.0f, 17.0f);
  Vec3 const centre{0.5f, -0.25f, 2.0f};
  int inside = 0;
  int outside = 0;
  for (int r = 0; r < 1500; ++r) {
    // Each order at a scale of its own, so that any one of them can be the one near its bound.
    float const zero_scale = std::exp2(exponent(generator));
    float const first_scale = std::exp2(exponent(generator));
    float const second_scale = std::exp2(4.0f * exponent(generator) - 32.0f);  // bfloat16's range: up to 2^36
    TailorCoefficientsF16 record = zero_record();
    record.zero_order = Vec3_f16::from_float(Vec3{unit(generator), unit(generator), unit(generator)} * zero_scale);
    for (__half& m : record.first_order.m) m = __float2half_rn(unit(generator) * first_scale);
    for (__nv_bfloat16& t : record.second_order.t) t = __float2bfloat16_rn(unit(generator) * second_scale);
    if (!expansion::record_stays_in_range(TailorCoefficients::from_f16(record))) {
      ++outside;
      continue;
    }
    ++inside;
    float terms[vortan::host::kValueTerms];
    vortan::host::fold_value_terms(TailorCoefficients::from_f16(record), terms);
    for (int k = 0; k < 40; ++k) {
      // First along the zero order, where its term is largest.
      Vec3 direction =
          k == 0 ? Vec3::from_f16(record.zero_order) : Vec3{unit(generator), unit(generator), unit(generator)};
      direction = direction * (1.0f / std::sqrt(direction.dot(direction)));
      for (float const distance : {0x1.1p-20f, 1e-3f, 1.0f, 1e3f}) {
        Vec3 const query = centre - direction * distance;
        float const half_value =
            compute_node_approximation(query, centre, record.zero_order, record.first_order, record.second_order);
        ASSERT_TRUE(std::isfinite(half_value)) << "record " << r << ", distance " << distance;
        ASSERT_TRUE(std::isfinite(compute_node_approximation_f32(query, centre, record)))
            << "record " << r << ", distance " << distance;
        Vec3 const d = centre - query;
        ASSERT_TRUE(std::isfinite(vortan::host::value_polynomial(terms, 1, d, d.dot(d))))
            << "record " << r << ", distance " << distance;
      }
    }
  }
  EXPECT_GT(inside, 100);
  EXPECT_GT(outside, 100);
  // A NaN or an infinity anywhere in the record is outside.
  for (int k = 0; k < 3; ++k) {
    for (float const bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
      TailorCoefficientsF16 first = zero_record();
      first.first_order.m[3 * k + 1] = __float2half_rn(bad);
      TailorCoefficientsF16 second = zero_record();
      second.second_order.t[6 * k + 5] = __float2bfloat16_rn(bad);
      EXPECT_FALSE(expansion::record_stays_in_range(TailorCoefficients::from_f16(first))) << k << " " << bad;
      EXPECT_FALSE(expansion::record_stays_in_range(TailorCoefficients::from_f16(second))) << k << " " << bad;
    }
  }
}

}  // namespace
