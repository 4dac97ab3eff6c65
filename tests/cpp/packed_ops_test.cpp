// Packed half2 / bfloat162 operations on a table of hard cases, bit for bit, evaluated on the host and inside a
// kernel (where the CPU device flushes float32 subnormals: the 16-bit arithmetic must not be affected).
#include <gtest/gtest.h>

#include <vector>

#include "packed_cases.h"
#include "platform_test_kernels.h"

namespace platform_tests {
namespace {

using Op = PackedOp;

// Each row: op, a {x, y}, b {x, y}, c {x, y}, want {x, y}; the two lanes hold different cases.
const std::vector<PackedCase> kHalfCases = {
    // 1 + 2^-11 ties down to 1; (1 + 2^-10) + 2^-11 ties up to 1 + 2^-9.
    {Op::kAdd, {0x3C00, 0x3C01}, {0x1000, 0x1000}, {0, 0}, {0x3C00, 0x3C02}},
    // 2^-14 - 2^-24 is the largest subnormal; 65504 - (-16) = 65520 ties up to +inf.
    {Op::kSub, {0x0400, 0x7BFF}, {0x0001, 0xCC00}, {0, 0}, {0x03FF, 0x7C00}},
    // 2^-24 * 0.5 ties down to 0; 3 * 2^-24 * 0.5 ties up to 2^-23.
    {Op::kMul, {0x0001, 0x0003}, {0x3800, 0x3800}, {0, 0}, {0x0000, 0x0002}},
    // 1 / 3; -1 / 0 = -inf.
    {Op::kDiv, {0x3C00, 0xBC00}, {0x4200, 0x0000}, {0, 0}, {0x3555, 0xFC00}},
    // 3 * (683 * 2^-11) = 1 + 2^-11 is a tie that + 2^-24 lifts to 1 + 2^-10 (float32 would round the sum onto
    // the tie, then to 1); 1.75 * (293 * 2^-9) = 1 + 3 * 2^-11 is a tie that - 2^-24 lowers to 1 + 2^-10.
    {Op::kFma, {0x4200, 0x3F00}, {0x3556, 0x3894}, {0x0001, 0x8001}, {0x3C01, 0x3C01}},
    // 2^-13 * 2^-12 + 2^-24 = 1.5 * 2^-24 ties up to 2^-23; 65504 * 1 + 16 ties up to +inf.
    {Op::kFma, {0x0800, 0x7BFF}, {0x0C00, 0x3C00}, {0x0001, 0x4C00}, {0x0002, 0x7C00}},
    // 1 * 1 - 1 = +0; inf * 0 + 1 = NaN.
    {Op::kFma, {0x3C00, 0x7C00}, {0x3C00, 0x0000}, {0xBC00, 0x3C00}, {0x0000, 0x7FFF}},
    // A NaN operand is ignored; min(-0, +0) = -0.
    {Op::kMin, {0x7E00, 0x8000}, {0x4000, 0x0000}, {0, 0}, {0x4000, 0x8000}},
    // max(2, NaN) = 2; subnormals compare as values.
    {Op::kMax, {0x4000, 0x0001}, {0x7E00, 0x0002}, {0, 0}, {0x4000, 0x0002}},
    {Op::kNeg, {0x3C00, 0x8000}, {0, 0}, {0, 0}, {0xBC00, 0x0000}},
    // 2^-24 < 2^-23; nothing is less than NaN.
    {Op::kLess, {0x0001, 0x7E00}, {0x0002, 0x3C00}, {0, 0}, {1, 0}},
};

const std::vector<PackedCase> kBfloat16Cases = {
    // 1 + 2^-8 ties down to 1; (1 + 2^-7) + 2^-8 ties up to 1 + 2^-6.
    {Op::kAdd, {0x3F80, 0x3F81}, {0x3B80, 0x3B80}, {0, 0}, {0x3F80, 0x3F82}},
    // 2^-126 - 2^-133 is the largest subnormal; max - (-2^119) ties up to +inf.
    {Op::kSub, {0x0080, 0x7F7F}, {0x0001, 0xFB00}, {0, 0}, {0x007F, 0x7F80}},
    // 2^-133 * 0.5 ties down to 0; 3 * 2^-133 * 0.5 ties up to 2^-132.
    {Op::kMul, {0x0001, 0x0003}, {0x3F00, 0x3F00}, {0, 0}, {0x0000, 0x0002}},
    // 1 / 3 rounds up; 2^-132 / 2 = 2^-133, a subnormal that must not flush.
    {Op::kDiv, {0x3F80, 0x0002}, {0x4040, 0x4000}, {0, 0}, {0x3EAB, 0x0001}},
    // 1.75 * 0.578125 = 1 + 2^-7 + 2^-8 is a tie (up) that - 2^-60 lowers to 1 + 2^-7;
    // 1.125 * 0.90625 = 1 + 2^-6 + 2^-8 is a tie (down) that + 2^-60 lifts to 1 + 3 * 2^-7.
    // (Rounding the sum to float32 or even float64 first lands on the tie.)
    {Op::kFma, {0x3FE0, 0x3F90}, {0x3F14, 0x3F68}, {0xA180, 0x2180}, {0x3F81, 0x3F83}},
    // max * 1 + 2^119 ties up to +inf; 1 * 1 - 1 = +0.
    {Op::kFma, {0x7F7F, 0x3F80}, {0x3F80, 0x3F80}, {0x7B00, 0xBF80}, {0x7F80, 0x0000}},
    // NaN * 1 + 1 = NaN; -0 * 1 + -0 = -0.
    {Op::kFma, {0x7FC0, 0x8000}, {0x3F80, 0x3F80}, {0x3F80, 0x8000}, {0x7FFF, 0x8000}},
    // Subnormal results: 3 * 2^-67 * 2^-67 = 3 * 2^-134 ties up to 2^-132; 2^-66 * 2^-66 = 2^-132.
    {Op::kFma, {0x1EC0, 0x1E80}, {0x1E00, 0x1E80}, {0x0000, 0x0000}, {0x0002, 0x0002}},
    {Op::kMin, {0x7FC0, 0x8000}, {0x4000, 0x0000}, {0, 0}, {0x4000, 0x8000}},
    {Op::kMax, {0x4000, 0x0001}, {0x7FC0, 0x0002}, {0, 0}, {0x4000, 0x0002}},
    {Op::kNeg, {0x3F80, 0x0001}, {0, 0}, {0, 0}, {0xBF80, 0x8001}},
    // Subnormals compare as values: 2^-133 < 2^-132, -2^-133 < 2^-133.
    {Op::kLess, {0x0001, 0x8001}, {0x0002, 0x0001}, {0, 0}, {1, 1}},
};

// The fma_bf16x2 rows: the bfloat16 FMA rows whose products and sums stay in float32's normal range.
std::vector<PackedCase> platform_fma_cases() {
  std::vector<PackedCase> cases;
  for (PackedCase c : kBfloat16Cases) {
    const bool subnormal_result = c.want[0] < 0x0080 && c.want[0] != 0;
    if (c.op != Op::kFma || subnormal_result) continue;
    c.op = Op::kPlatformFma;
    cases.push_back(c);
  }
  return cases;
}

void expect_results(const std::vector<PackedCase>& cases, const std::vector<PackedBits>& results) {
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].x, cases[i].want[0]) << "row " << i << std::hex << " got " << results[i].x;
    EXPECT_EQ(results[i].y, cases[i].want[1]) << "row " << i << std::hex << " got " << results[i].y;
  }
}

template <class Pair>
std::vector<PackedBits> evaluate_on_host(const std::vector<PackedCase>& cases) {
  std::vector<PackedBits> results;
  for (const PackedCase& c : cases) results.push_back(evaluate<Pair>(c));
  return results;
}

TEST(PackedOps, HalfOnHost) { expect_results(kHalfCases, evaluate_on_host<__half2>(kHalfCases)); }

TEST(PackedOps, Bfloat16OnHost) {
  expect_results(kBfloat16Cases, evaluate_on_host<__nv_bfloat162>(kBfloat16Cases));
  const std::vector<PackedCase> platform = platform_fma_cases();
  expect_results(platform, evaluate_on_host<__nv_bfloat162>(platform));
}

TEST(PackedOps, HalfInKernel) {
  std::vector<PackedBits> results;
  ASSERT_EQ(evaluate_half2_on_device(kHalfCases, results), cudaSuccess);
  expect_results(kHalfCases, results);
}

TEST(PackedOps, Bfloat16InKernel) {
  std::vector<PackedBits> results;
  ASSERT_EQ(evaluate_bfloat162_on_device(kBfloat16Cases, results), cudaSuccess);
  expect_results(kBfloat16Cases, results);
  const std::vector<PackedCase> platform = platform_fma_cases();
  ASSERT_EQ(evaluate_bfloat162_on_device(platform, results), cudaSuccess);
  expect_results(platform, results);
}

}  // namespace
}  // namespace platform_tests
