// Fused multiply-add on half and bfloat16, checked against exact integer arithmetic: the stand-in's __hfma,
// and the platform's fma_bf16x2 both on the host and inside a kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/bf16_fma.h"
#include "platform/cuda_platform.h"
#include "platform_test_kernels.h"

namespace {

using Exact = __int128;

struct Format {
  int mantissa_bits;
  int bias;
  std::uint16_t largest_finite;
  std::uint16_t smallest_candidate;  // no result of the generated cases lies below this pattern's value
  int unit_exponent;                 // c, a * b and every candidate result are multiples of 2^unit_exponent
};
// Half values are multiples of 2^-24, so a and b count in units of 2^-24 and the sums in units of 2^-48.
constexpr Format kHalf{10, 15, 0x7BFF, 0x0000, -48};
// The bfloat16 cases keep a, b in [2^-20, 2^21) (multiples of 2^-32) and c in [2^-47, 2^42): the sums are
// multiples of 2^-64 below 2^43.
constexpr Format kBfloat16{7, 127, 0x7F7F, 70 << 7, -64};

// The value of a non-negative pattern in units of 2^unit_exponent; infinity's pattern stands for the power of two
// above the largest finite value, where rounding to nearest switches to infinity.
Exact magnitude(const Format& format, std::uint16_t pattern, int unit_exponent) {
  const int field = pattern >> format.mantissa_bits;
  const Exact mantissa = pattern & ((1 << format.mantissa_bits) - 1);
  const Exact significand = field == 0 ? mantissa : mantissa + (Exact{1} << format.mantissa_bits);
  const int shift = (field == 0 ? 1 : field) - format.bias - format.mantissa_bits - unit_exponent;
  if (shift < 0) ADD_FAILURE() << "pattern " << pattern << " is finer than the unit";
  if (shift + format.mantissa_bits >= 125) return Exact{1} << 125;  // beyond every generated result
  return significand << shift;
}

Exact value(const Format& format, std::uint16_t bits, int unit_exponent) {
  const Exact m = magnitude(format, bits & 0x7FFF, unit_exponent);
  return (bits & 0x8000) != 0 ? -m : m;
}

// The nearest pattern to x != 0 in units of 2^unit_exponent (ties to the even pattern), found by bisection
// over the ordered finite patterns.
std::uint16_t round_exact(const Format& format, Exact x) {
  const auto value_of = [&format](std::uint16_t pattern) { return magnitude(format, pattern, format.unit_exponent); };
  const std::uint16_t sign = x < 0 ? 0x8000 : 0x0000;
  const Exact m = x < 0 ? -x : x;
  const auto infinity = static_cast<std::uint16_t>(format.largest_finite + 1);
  EXPECT_LE(value_of(format.smallest_candidate), m);
  if (value_of(infinity) <= m) return sign | infinity;
  std::uint16_t low = format.smallest_candidate;  // value(low) <= m < value(high)
  std::uint16_t high = infinity;
  while (high - low > 1) {
    const auto middle = static_cast<std::uint16_t>((low + high) / 2);
    (value_of(middle) <= m ? low : high) = middle;
  }
  const Exact below = m - value_of(low);
  const Exact above = value_of(high) - m;
  const std::uint16_t nearest = below < above ? low : above < below ? high : (low % 2 == 0 ? low : high);
  return sign | nearest;
}

struct Triple {
  std::uint16_t a, b, c;
};

std::uint16_t pattern(std::mt19937& rng, const Format& format, int field) {
  const auto mantissa = rng() & ((1u << format.mantissa_bits) - 1);
  return static_cast<std::uint16_t>((rng() & 0x8000) | (field << format.mantissa_bits) | mantissa);
}

// k * 2^exponent for a k of at most mantissa_bits + 1 bits, as a pattern (normal range).
std::uint16_t scaled_integer(const Format& format, unsigned k, int exponent) {
  const int lead = std::bit_width(k) - 1;
  const unsigned fraction = (k << (format.mantissa_bits - lead)) & ((1u << format.mantissa_bits) - 1);
  return static_cast<std::uint16_t>(((lead + exponent + format.bias) << format.mantissa_bits) | fraction);
}

// Hard cases: a * b lies exactly halfway between two neighbours and a small c decides the direction, which
// the float32 sum alone no longer shows. The product's odd significand of mantissa_bits + 2 bits is split into
// two factors that fit the format.
Triple tie_case(std::mt19937& rng, const Format& format, int min_exponent, int max_exponent, int max_gap) {
  const unsigned width = format.mantissa_bits + 2;
  for (;;) {
    const unsigned product = (1u << (width - 1)) | (rng() & ((1u << (width - 1)) - 1)) | 1u;
    for (unsigned f = 3; f * f <= product; f += 2) {
      if (product % f != 0 || product / f >= (1u << (width - 1))) continue;
      const int exponent_a = min_exponent + static_cast<int>(rng() % (max_exponent - min_exponent + 1));
      const int exponent_b = min_exponent + static_cast<int>(rng() % (max_exponent - min_exponent + 1));
      const int product_lead = static_cast<int>(width) - 1 + exponent_a + exponent_b;
      // c far below the product's last bit: its exponent gap is width .. max_gap.
      const int gap = static_cast<int>(width) + static_cast<int>(rng() % (max_gap - width + 1));
      // (A field below 1 gives a subnormal c, still below the product's last bit.)
      const std::uint16_t c = pattern(rng, format, std::max(0, product_lead - gap + format.bias));
      return {scaled_integer(format, f, exponent_a), scaled_integer(format, product / f, exponent_b), c};
    }
  }
}

std::vector<Triple> half_cases() {
  std::mt19937 rng(3);
  std::vector<Triple> cases;
  for (int i = 0; i < 100000; ++i) {
    // Any finite operands, and c in the neighbourhood of the product (cancellation, mixed magnitudes).
    const Triple t{pattern(rng, kHalf, rng() % 31), pattern(rng, kHalf, rng() % 31), 0};
    const int product_field = ((t.a >> 10) & 31) + ((t.b >> 10) & 31) - 15;
    const int c_field = std::clamp(product_field - 12 + static_cast<int>(rng() % 16), 0, 30);
    cases.push_back({t.a, t.b, rng() % 2 ? pattern(rng, kHalf, rng() % 31) : pattern(rng, kHalf, c_field)});
    // Products 2^-1 .. 2^12 leave room for c down to 2^-24.
    cases.push_back(tie_case(rng, kHalf, -6, 0, 23));
  }
  return cases;
}

std::vector<Triple> bfloat16_cases() {
  std::mt19937 rng(5);
  std::vector<Triple> cases;
  for (int i = 0; i < 50000; ++i) {
    const std::uint16_t a = pattern(rng, kBfloat16, 107 + rng() % 41);
    const std::uint16_t b = pattern(rng, kBfloat16, 107 + rng() % 41);
    const int product_field = ((a >> 7) & 255) + ((b >> 7) & 255) - 127;
    const int c_field = std::clamp(product_field - 10 + static_cast<int>(rng() % 14), 80, 168);
    cases.push_back({a, b, pattern(rng, kBfloat16, rng() % 2 ? 80 + rng() % 89 : c_field)});
    cases.push_back(tie_case(rng, kBfloat16, -12, 4, 31));
  }
  return cases;
}

std::uint16_t exact_fma(const Format& format, const Triple& t) {
  const int unit = format.unit_exponent;
  const Exact sum = value(format, t.a, unit / 2) * value(format, t.b, unit / 2) + value(format, t.c, unit);
  if (sum != 0) return round_exact(format, sum);
  // An exact zero is -0 only when both the product and c are -0.
  const bool product_negative = ((t.a ^ t.b) & 0x8000) != 0;
  const bool product_zero = (t.a & 0x7FFF) == 0 || (t.b & 0x7FFF) == 0;
  return product_zero && product_negative && t.c == 0x8000 ? 0x8000 : 0x0000;
}

TEST(CorrectlyRoundedFma, HalfMatchesExactArithmetic) {
  for (const Triple& t : half_cases()) {
    const __half got = __hfma(__ushort_as_half(t.a), __ushort_as_half(t.b), __ushort_as_half(t.c));
    ASSERT_EQ(__half_as_ushort(got), exact_fma(kHalf, t)) << std::hex << t.a << " " << t.b << " " << t.c;
  }
}

TEST(CorrectlyRoundedFma, Bfloat16MatchesExactArithmeticOnTheHost) {
  const std::vector<Triple> cases = bfloat16_cases();
  const auto bf = __ushort_as_bfloat16;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Triple& t = cases[i];
    const Triple& u = cases[(i + 1) % cases.size()];  // the y lane
    const std::uint16_t want = exact_fma(kBfloat16, t);
    ASSERT_EQ(__bfloat16_as_ushort(__hfma(bf(t.a), bf(t.b), bf(t.c))), want)
        << std::hex << t.a << " " << t.b << " " << t.c;
    const __nv_bfloat162 platform =
        vortan::platform::fma_bf16x2({bf(t.a), bf(u.a)}, {bf(t.b), bf(u.b)}, {bf(t.c), bf(u.c)});
    ASSERT_EQ(__bfloat16_as_ushort(platform.x), want) << std::hex << t.a << " " << t.b << " " << t.c;
    ASSERT_EQ(__bfloat16_as_ushort(platform.y), exact_fma(kBfloat16, u)) << std::hex << u.a << " " << u.b << " " << u.c;
  }
}

TEST(CorrectlyRoundedFma, Bfloat16MatchesExactArithmeticInAKernel) {
  std::vector<std::uint16_t> a, b, c;
  for (const Triple& t : bfloat16_cases()) {
    a.push_back(t.a);
    b.push_back(t.b);
    c.push_back(t.c);
  }
  std::vector<std::uint16_t> platform, intrinsic;
  ASSERT_EQ(platform_tests::bfloat16_fma_on_device(a, b, c, platform, intrinsic), cudaSuccess);
  ASSERT_EQ(platform.size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint16_t want = exact_fma(kBfloat16, {a[i], b[i], c[i]});
    ASSERT_EQ(intrinsic[i], want) << std::hex << a[i] << " " << b[i] << " " << c[i];
    ASSERT_EQ(platform[i], want) << std::hex << a[i] << " " << b[i] << " " << c[i];
  }
}

}  // namespace
