// Scalar half / bfloat16 arithmetic against independent references, and the NaN and signed-zero rules of the
// minimum, maximum and comparisons.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "platform/cuda_platform.h"

namespace {

// Builds operands from raw bit patterns, runs them through the half and bfloat16 intrinsics and
// compares the results as bit patterns, which tells -0 from +0. NaN has many patterns, so such
// results go through the two predicates here instead. Two tests draw operands from fixed seeds and
// compute the reference separately; the others use hand-picked operands around rounding ties,
// overflow, subnormals, NaN and signed zeros.
bool is_half_nan(std::uint16_t bits) { return (bits & 0x7C00) == 0x7C00 && (bits & 0x03FF) != 0; }
// The masks leave out the sign, so NaNs of either sign match; the non-zero mantissa condition
// keeps infinity, 0x7F80, out.
bool is_bfloat16_nan(std::uint16_t bits) { return (bits & 0x7F80) == 0x7F80 && (bits & 0x007F) != 0; }

#if defined(__FLT16_MAX__)
// The compiler's _Float16 (operations rounded once from float32, which is exact for + - * /) is the reference.
TEST(HalfArithmetic, MatchesCompilerFloat16OnRandomOperands) {
  const auto to_f16 = [](std::uint16_t bits) { return std::bit_cast<_Float16>(bits); };
  const auto f16_bits = [](_Float16 value) { return std::bit_cast<std::uint16_t>(value); };
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    // The low 16 bits are taken unfiltered, so NaNs, infinities, subnormals and both zeros can
    // come up as operands.
    const auto a = static_cast<std::uint16_t>(rng());
    const auto b = static_cast<std::uint16_t>(rng());
    const __half ha = __ushort_as_half(a);
    const __half hb = __ushort_as_half(b);
    const struct {
      const char* name;
      std::uint16_t got;
      _Float16 want;
    } results[] = {{"add", __half_as_ushort(__hadd(ha, hb)), to_f16(a) + to_f16(b)},
                   {"sub", __half_as_ushort(__hsub(ha, hb)), to_f16(a) - to_f16(b)},
                   {"mul", __half_as_ushort(__hmul(ha, hb)), to_f16(a) * to_f16(b)},
                   {"div", __half_as_ushort(__hdiv(ha, hb)), to_f16(a) / to_f16(b)}};
    for (const auto& r : results) {
      // Only NaN differs from itself. Its sign and payload are left open, so the result just has
      // to be some NaN; other results must match bit for bit.
      if (r.want != r.want) {
        ASSERT_TRUE(is_half_nan(r.got)) << r.name << std::hex << " " << a << " " << b;
      } else {
        ASSERT_EQ(r.got, f16_bits(r.want)) << r.name << std::hex << " " << a << " " << b;
      }
    }
  }
}
#endif

// float32 arithmetic rounded to bfloat16 by the integer midpoint trick is correctly rounded while the float32
// result is normal (8-bit operands: one rounding to 24 bits cannot create a false bfloat16 midpoint).
TEST(Bfloat16Arithmetic, MatchesRoundedFloat32OnRandomOperands) {
  const auto round_to_bfloat16 = [](float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Rounds to nearest, ties to even: the addend is 0x7FFF plus the lowest kept bit, so an exact
    // tie carries only when that bit is odd. 0x3F808000 becomes 0x3F80FFFF and gives 0x3F80, while
    // 0x3F818000 becomes 0x3F820000 and gives 0x3F82.
    return static_cast<std::uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
  };
  // A bfloat16 is the upper half of a float32, so widening is exact.
  const auto widen = [](std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); };
  std::mt19937 rng(11);
  // Operands in [2^-60, 2^60): every result is a normal float32.
  const auto random_operand = [&rng] {
    // Fields 67 to 186 less the bias of 127 give exponents -60 to 59. Products and quotients thus
    // stay between 2^-120 and 2^120, and no operand is zero, infinite or NaN, so the checks below
    // need no NaN branch.
    const std::uint32_t field = 67 + rng() % 120;
    return static_cast<std::uint16_t>((rng() & 0x8000) | (field << 7) | (rng() & 0x7F));
  };
  for (int i = 0; i < 100000; ++i) {
    const std::uint16_t a = random_operand();
    const std::uint16_t b = random_operand();
    const __nv_bfloat16 ha = __ushort_as_bfloat16(a);
    const __nv_bfloat16 hb = __ushort_as_bfloat16(b);
    ASSERT_EQ(__bfloat16_as_ushort(__hadd(ha, hb)), round_to_bfloat16(widen(a) + widen(b)))
        << std::hex << a << " " << b;
    ASSERT_EQ(__bfloat16_as_ushort(__hsub(ha, hb)), round_to_bfloat16(widen(a) - widen(b)))
        << std::hex << a << " " << b;
    ASSERT_EQ(__bfloat16_as_ushort(__hmul(ha, hb)), round_to_bfloat16(widen(a) * widen(b)))
        << std::hex << a << " " << b;
    ASSERT_EQ(__bfloat16_as_ushort(__hdiv(ha, hb)), round_to_bfloat16(widen(a) / widen(b)))
        << std::hex << a << " " << b;
  }
}

TEST(HalfArithmetic, OverflowAndSubnormalResults) {
  struct Case {
    std::uint16_t got, want;
  };
  const auto h = __ushort_as_half;
  const auto bf = __ushort_as_bfloat16;
  // Ties go to the even pattern. In the first case the spacing at 65504 is 32, so 65520 lies
  // midway to 65536, and the odd 0x7BFF gives way to 0x7C00. In the last, 1.5 * 2^-66 times 2^-67
  // is 1.5 * 2^-133, midway between patterns 1 and 2, so 2 wins.
  const Case cases[] = {
      {__half_as_ushort(__hadd(h(0x7BFF), h(0x4C00))), 0x7C00},               // 65504 + 16 = 65520 ties up to inf
      {__half_as_ushort(__hadd(h(0x7BFF), h(0x4B00))), 0x7BFF},               // 65504 + 14 stays finite
      {__half_as_ushort(__hmul(h(0x0003), h(0x3800))), 0x0002},               // 1.5 * 2^-24 ties up to 2^-23
      {__half_as_ushort(__hdiv(h(0x0001), h(0x4000))), 0x0000},               // 2^-25 ties down to 0
      {__half_as_ushort(__hsub(h(0x0400), h(0x0001))), 0x03FF},               // largest subnormal
      {__bfloat16_as_ushort(__hmul(bf(0x0003), bf(0x3F00))), 0x0002},         // 1.5 * 2^-133 ties up
      {__bfloat16_as_ushort(__hsub(bf(0x0080), bf(0x0001))), 0x007F},         // largest subnormal
      {__bfloat16_as_ushort(__hadd(bf(0x7F7F), bf(0x7B00))), 0x7F80},         // max + half an ulp ties up to inf
      {__bfloat16_as_ushort(__hfma(bf(0x1EC0), bf(0x1E00), bf(0))), 0x0002},  // 3 * 2^-134 ties up
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << std::hex << c.want;
}

TEST(HalfArithmetic, MinMaxIgnoreNanUnlessAskedAndOrderSignedZeros) {
  const __half nan = __ushort_as_half(0x7E00);
  const __half two = __float2half(2.0f);
  const __half one = __float2half(1.0f);
  const __half plus_zero = __ushort_as_half(0x0000);
  const __half minus_zero = __ushort_as_half(0x8000);
  // The plain forms return the number whichever side the NaN is on, so both operand orders are
  // checked.
  EXPECT_EQ(__half_as_ushort(__hmin(nan, two)), 0x4000);
  EXPECT_EQ(__half_as_ushort(__hmin(two, nan)), 0x4000);
  EXPECT_EQ(__half_as_ushort(__hmax(nan, two)), 0x4000);
  EXPECT_EQ(__half_as_ushort(__hmax(two, nan)), 0x4000);
  // With two NaNs there is no number to fall back on, so the result stays NaN.
  EXPECT_TRUE(is_half_nan(__half_as_ushort(__hmax(nan, nan))));
  // The _nan forms let a single NaN operand decide the result.
  EXPECT_TRUE(is_half_nan(__half_as_ushort(__hmin_nan(one, nan))));
  EXPECT_TRUE(is_half_nan(__half_as_ushort(__hmax_nan(nan, one))));
  EXPECT_EQ(__half_as_ushort(__hmin_nan(one, two)), 0x3C00);
  EXPECT_EQ(__half_as_ushort(__hmax_nan(one, two)), 0x4000);
  // The zeros compare equal, so a minimum built on < alone would return an operand by its
  // position. Trying both orders shows that the sign decides: -0 counts as the smaller.
  for (auto [a, b] : {std::pair{plus_zero, minus_zero}, std::pair{minus_zero, plus_zero}}) {
    EXPECT_EQ(__half_as_ushort(__hmin(a, b)), 0x8000);
    EXPECT_EQ(__half_as_ushort(__hmax(a, b)), 0x0000);
  }
  const __nv_bfloat16 bf_nan = __ushort_as_bfloat16(0x7FC0);
  const __nv_bfloat16 bf_two = __float2bfloat16(2.0f);
  EXPECT_EQ(__bfloat16_as_ushort(__hmin(bf_nan, bf_two)), 0x4000);
  EXPECT_EQ(__bfloat16_as_ushort(__hmax(bf_two, bf_nan)), 0x4000);
  EXPECT_TRUE(is_bfloat16_nan(__bfloat16_as_ushort(__hmax_nan(bf_two, bf_nan))));
  // Subnormals are values, not zeros.
  EXPECT_EQ(__bfloat16_as_ushort(__hmax(__ushort_as_bfloat16(0x0001), __ushort_as_bfloat16(0x0002))), 0x0002);
  EXPECT_EQ(__bfloat16_as_ushort(__hmin(__ushort_as_bfloat16(0x0002), __ushort_as_bfloat16(0x0001))), 0x0001);
}

TEST(HalfArithmetic, ComparisonsFollowIeeeOrdering) {
  const __half nan = __ushort_as_half(0x7E00);
  const __half one = __float2half(1.0f);
  EXPECT_FALSE(__heq(nan, nan));
  EXPECT_FALSE(__hne(nan, one));  // ordered: false with a NaN
  // The forms ending in u are true when an operand is NaN, where the plain forms are false.
  EXPECT_TRUE(__hneu(nan, one));
  EXPECT_FALSE(__hlt(nan, one));
  EXPECT_TRUE(__hgeu(nan, one));
  EXPECT_TRUE(nan != nan);  // the operator is unordered, as for float
  EXPECT_FALSE(nan == nan);
  // Equality goes by value, not by pattern, unlike the minimum and maximum, which tell the two
  // zeros apart.
  EXPECT_TRUE(__heq(__ushort_as_half(0x8000), __ushort_as_half(0x0000)));
  EXPECT_TRUE(__hlt(__ushort_as_bfloat16(0x0001), __ushort_as_bfloat16(0x0002)));
  EXPECT_TRUE(__hisnan(nan));
  EXPECT_FALSE(__hisnan(__ushort_as_half(0x7C00)));
  // The result carries the sign: 1 for +infinity, -1 for -infinity, 0 for anything finite.
  EXPECT_EQ(__hisinf(__ushort_as_half(0x7C00)), 1);
  EXPECT_EQ(__hisinf(__ushort_as_half(0xFC00)), -1);
  EXPECT_EQ(__hisinf(__ushort_as_bfloat16(0xFF80)), -1);
  EXPECT_EQ(__hisinf(one), 0);
  EXPECT_EQ(__half_as_ushort(__hneg(one)), 0xBC00);
  // 0x8001 is the negative subnormal nearest zero; only its sign bit may change.
  EXPECT_EQ(__half_as_ushort(__habs(__ushort_as_half(0x8001))), 0x0001);

  // These steps build on one another: 1 + 0.5 = 1.5, whose square is 2.25, or 0x4080.
  __half x = one;
  x += __float2half(0.5f);
  x *= x;  // 2.25
  EXPECT_EQ(__half_as_ushort(x), 0x4080);
  EXPECT_EQ(__half_as_ushort(-x), 0xC080);
  // The postfix form returns the old value, 2.25, and the increment shows only in the next check.
  EXPECT_EQ(__half_as_ushort(x++), 0x4080);
  EXPECT_EQ(__half_as_ushort(x), 0x4280);  // 3.25
  __nv_bfloat162 pair = __floats2bfloat162_rn(1.0f, -2.0f);
  // Per lane this is 1 * 1 + 1 = 2 and -2 * -2 - 2 = 2. Adding the lanes crosswise would give -1
  // and 5 instead.
  pair = pair * pair + pair;
  EXPECT_EQ(__low2float(pair), 2.0f);
  EXPECT_EQ(__high2float(pair), 2.0f);
  EXPECT_TRUE(pair == __float2bfloat162_rn(2.0f));
}

}  // namespace
