// The GPU's atan2 polynomial, run here with an exact division: the special values of atan2f exactly, and within
// 2 ulp of the true angle over every quadrant and a wide range of magnitudes.
#include "platform/atan2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

namespace {

// One unit in the last place of a float32 result near `value`.
double ulp_near(double value) {
  int exponent = 0;
  std::frexp(std::max(std::fabs(value), 0x1p-126), &exponent);
  return std::ldexp(1.0, exponent - 24);
}

TEST(Atan2Polynomial, SpecialValuesMatchAtan2f) {
  float const cases[][2] = {{0.0f, 0.0f},   {-0.0f, 0.0f},  {0.0f, -0.0f},   {-0.0f, -0.0f},
                            {0.0f, -1.0f},  {-0.0f, -1.0f}, {0.0f, 2.0f},    {-0.0f, 2.0f},
                            {1.0f, 0.0f},   {-3.0f, -0.0f}, {1.0f, 1.0f},    {-1.0f, -1.0f},
                            {1e-45f, 1.0f}, {1.0f, 1e-45f}, {-3e38f, 3e38f}, {5e-39f, -5e-39f}};
  for (auto const& [y, x] : cases) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(vortan::platform::atan2_polynomial(y, x)),
              std::bit_cast<std::uint32_t>(atan2f(y, x)))
        << "atan2(" << y << ", " << x << ")";
  }
}

TEST(Atan2Polynomial, WithinTwoUlpOfTheTrueAngle) {
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(-40.0f, 40.0f);
  double worst = 0.0;
  for (int k = 0; k < 200000; ++k) {
    float const y = unit(generator) * std::exp2(exponent(generator));
    // Every other case lies near the diagonal, where the reduction switches between its two octants.
    float const x = k % 2 ? unit(generator) * std::exp2(exponent(generator)) : y * (1.0f + 1e-3f * unit(generator));
    double const exact = std::atan2(double{y}, double{x});
    worst = std::max(worst, std::fabs(vortan::platform::atan2_polynomial(y, x) - exact) / ulp_near(exact));
  }
  EXPECT_LE(worst, 2.0);
}

}  // namespace
