// Conversions between float32 and the 16-bit formats, and the scalar operations on their bit patterns.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>

#include "platform/cuda_platform.h"

namespace {

static_assert(std::is_trivially_default_constructible_v<__half> && std::is_trivially_copyable_v<__half>);
static_assert(std::is_trivially_default_constructible_v<__nv_bfloat162> &&
              std::is_trivially_copyable_v<__nv_bfloat162>);
static_assert(sizeof(__half) == 2 && alignof(__half) == 2 && sizeof(__half2) == 4 && alignof(__half2) == 4);
static_assert(sizeof(__nv_bfloat16) == 2 && sizeof(__nv_bfloat162) == 4 && alignof(__nv_bfloat162) == 4);

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }
float float_of(std::uint32_t bits) { return std::bit_cast<float>(bits); }
bool is_half_nan(std::uint16_t bits) { return (bits & 0x7C00) == 0x7C00 && (bits & 0x03FF) != 0; }
bool is_bfloat16_nan(std::uint16_t bits) { return (bits & 0x7F80) == 0x7F80 && (bits & 0x007F) != 0; }

struct FloatToBits {
  float value;
  std::uint16_t want;
};

TEST(HalfConversion, FloatToHalfRoundsToNearestEven) {
  const FloatToBits cases[] = {
      {65504.0f, 0x7BFF},                          // largest finite
      {65519.0f, 0x7BFF},                          // below the midpoint to 2^16
      {65520.0f, 0x7C00},                          // the midpoint rounds to the even neighbour: +inf
      {-65520.0f, 0xFC00},                         //
      {std::ldexp(1.0f, -24), 0x0001},             // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},             // half of it ties to even zero
      {3 * std::ldexp(1.0f, -26), 0x0001},         // above that midpoint
      {std::ldexp(1.0f, -14) * 1.5f, 0x0600},      // smallest normal range, exact
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},      // tie to even (down)
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // tie to even (up)
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -23), 0x3C01},  // just above the tie
      {-0.0f, 0x8000},
      {kInf, 0x7C00},
      {std::ldexp(1.0f, -130), 0x0000},  // float32 subnormal
  };
  for (const FloatToBits& c : cases) {
    EXPECT_EQ(__half_as_ushort(__float2half_rn(c.value)), c.want) << std::hexfloat << c.value;
    EXPECT_EQ(__half_as_ushort(__float2half(c.value)), c.want) << std::hexfloat << c.value;
    EXPECT_EQ(__half_as_ushort(__half(c.value)), c.want) << std::hexfloat << c.value;
  }
  EXPECT_TRUE(is_half_nan(__half_as_ushort(__float2half_rn(kNan))));
  EXPECT_TRUE(is_half_nan(__half_as_ushort(__float2half_rn(-kNan))));
  EXPECT_TRUE(is_half_nan(__half_as_ushort(__float2half_rn(float_of(0x7F800001)))));  // signalling NaN
}

TEST(HalfConversion, FloatToBfloat16RoundsToNearestEven) {
  const FloatToBits cases[] = {
      {1.0f + std::ldexp(1.0f, -8), 0x3F80},      // tie to even (down)
      {1.0f + 3 * std::ldexp(1.0f, -8), 0x3F82},  // tie to even (up)
      {float_of(0x3F808001), 0x3F81},             // just above the tie
      {3.38e38f, 0x7F7E},
      {float_of(0x7F7F7FFF), 0x7F7F},  // largest finite stays finite below the midpoint
      {float_of(0x7F7F8000), 0x7F80},  // the midpoint to 2^128 rounds to the even neighbour: +inf
      {std::numeric_limits<float>::max(), 0x7F80},
      {std::ldexp(1.0f, -130), 0x0008},  // float32 subnormals stay subnormal
      {std::ldexp(1.0f, -134), 0x0000},  // tie to even zero
      {-0.0f, 0x8000},
      {-kInf, 0xFF80},
  };
  for (const FloatToBits& c : cases) {
    EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(c.value)), c.want) << std::hexfloat << c.value;
    EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16(c.value)), c.want) << std::hexfloat << c.value;
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(c.value)), c.want) << std::hexfloat << c.value;
  }
  EXPECT_TRUE(is_bfloat16_nan(__bfloat16_as_ushort(__float2bfloat16_rn(kNan))));
  // A NaN whose payload sits only in the low float32 bits must not become infinity.
  EXPECT_TRUE(is_bfloat16_nan(__bfloat16_as_ushort(__float2bfloat16_rn(float_of(0x7F800001)))));
}

TEST(HalfConversion, HalfToFloatIsExact) {
  struct Case {
    std::uint16_t bits;
    std::uint32_t want;
  };
  const Case cases[] = {
      {0x0001, bits_of(std::ldexp(1.0f, -24))},
      {0x03FF, bits_of(1023 * std::ldexp(1.0f, -24))},
      {0x8000, 0x80000000},  // -0
      {0x7BFF, bits_of(65504.0f)},
      {0x7C00, bits_of(kInf)},
      {0xFC00, bits_of(-kInf)},
      {0x3555, bits_of(0x1.554p-2f)},
  };
  for (const Case& c : cases) EXPECT_EQ(bits_of(__half2float(__ushort_as_half(c.bits))), c.want) << c.bits;
  EXPECT_TRUE(std::isnan(__half2float(__ushort_as_half(0x7E00))));
  EXPECT_TRUE(std::isnan(__half2float(__ushort_as_half(0x7C01))));
  // bfloat16 widens to the float32 with the same upper bits, subnormals included.
  EXPECT_EQ(bits_of(__bfloat162float(__ushort_as_bfloat16(0x0001))), 0x00010000u);
  EXPECT_EQ(bits_of(__bfloat162float(__ushort_as_bfloat16(0xC0A0))), bits_of(-5.0f));
}

// Every finite value survives the trip through float32; the float32 midpoint between neighbours rounds to the
// even one, and the float32 values just beside the midpoint round to the nearer one.
TEST(HalfConversion, MidpointsBetweenNeighboursRoundCorrectly) {
  struct Format {
    const char* name;
    std::uint16_t largest_finite;
    std::uint16_t (*narrow)(float);
    float (*widen)(std::uint16_t);
  };
  const Format formats[] = {
      {"binary16", 0x7BFF, [](float f) { return __half_as_ushort(__float2half_rn(f)); },
       [](std::uint16_t b) { return __half2float(__ushort_as_half(b)); }},
      {"bfloat16", 0x7F7F, [](float f) { return __bfloat16_as_ushort(__float2bfloat16_rn(f)); },
       [](std::uint16_t b) { return __bfloat162float(__ushort_as_bfloat16(b)); }},
  };
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    for (std::uint32_t magnitude = 0; magnitude <= format.largest_finite; ++magnitude) {
      for (std::uint16_t sign : {0x0000, 0x8000}) {
        const auto low = static_cast<std::uint16_t>(magnitude | sign);
        const float low_value = format.widen(low);
        ASSERT_EQ(format.narrow(low_value), low);
        // The upper neighbour; past the largest finite value, infinity stands at the next power of two.
        const auto high = static_cast<std::uint16_t>(low + 1);
        const double high_value = magnitude == format.largest_finite
                                      ? std::copysign(std::ldexp(1.0, std::ilogb(low_value) + 1), low_value)
                                      : format.widen(high);
        const auto midpoint = static_cast<float>((low_value + high_value) / 2);  // exact in float32
        const std::uint16_t even = (low & 1) == 0 ? low : high;
        ASSERT_EQ(format.narrow(midpoint), even) << std::hex << low;
        ASSERT_EQ(format.narrow(std::nextafter(midpoint, static_cast<float>(2 * high_value))), high) << std::hex << low;
        ASSERT_EQ(format.narrow(std::nextafter(midpoint, low_value)), low) << std::hex << low;
      }
    }
  }
}

// Doubles and integers round once, straight to the 16-bit format (rounding through float32 first would turn
// the values just above a midpoint into midpoints).
TEST(HalfConversion, DoublesAndIntegersRoundOnce) {
  const double just_above_half_tie = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
  EXPECT_EQ(__half_as_ushort(__double2half(just_above_half_tie)), 0x3C01);
  EXPECT_EQ(__half_as_ushort(__half(just_above_half_tie)), 0x3C01);
  const double just_above_bfloat16_tie = 1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -40);
  EXPECT_EQ(__bfloat16_as_ushort(__double2bfloat16(just_above_bfloat16_tie)), 0x3F81);
  EXPECT_EQ(__half_as_ushort(__double2half(1e300)), 0x7C00);
  EXPECT_EQ(__bfloat16_as_ushort(__double2bfloat16(-1e-300)), 0x8000);

  EXPECT_EQ(__half_as_ushort(__half(2049)), 0x6800);    // tie to even 2048
  EXPECT_EQ(__half_as_ushort(__half(2051)), 0x6802);    // tie to even 2052
  EXPECT_EQ(__half_as_ushort(__half(-65520)), 0xFC00);  // -inf
  EXPECT_EQ(__half_as_ushort(__half(0u)), 0x0000);
  EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(257)), 0x4380);  // tie to even 256
  // 2^62 + 2^54 + 1 is above the bfloat16 midpoint 2^62 + 2^54 (float64 would round it onto the midpoint).
  EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16((1LL << 62) + (1LL << 54) + 1)), 0x5E81);
  EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(std::numeric_limits<long long>::min())), 0xDF00);
  // 2^63 + 2^55 + 1: the lowest bit alone lifts the value above the midpoint.
  EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16((1ULL << 63) + (1ULL << 55) + 1)), 0x5F01);
}

}  // namespace
