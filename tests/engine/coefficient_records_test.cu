// Expansion records: the rounding of every narrowing and widening conversion, bit for bit, inside a kernel and
// on the host, and the small vector, matrix and tensor operations the expansions are made of.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "device_memory.h"
#include "platform/launch_1d.h"
#include "tailor_coefficients.h"

namespace {

std::uint16_t bits(__half h) { return __half_as_ushort(h); }
std::uint16_t bits(__nv_bfloat16 b) { return __bfloat16_as_ushort(b); }
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// ---- The operations under test, each applied element by element on the host and in a kernel ----------------

// Every field of a binary32 record set to one value, then stored through the three field conversions.
struct NarrowRecord {
  using In = float;
  using Out = TailorCoefficientsF16;
  __host__ __device__ Out operator()(float value) const {
    TailorCoefficients full;
    full.zero_order = {value, value, value};
    for (float& m : full.first_order.m) m = value;
    for (float& t : full.second_order.t) t = value;
    Out reduced;
    reduced.zero_order = full.zero_order;
    reduced.first_order = full.first_order;
    reduced.second_order = full.second_order;
    return reduced;
  }
};

struct WidenRecord {
  using In = TailorCoefficientsF16;
  using Out = TailorCoefficients;
  __host__ __device__ Out operator()(In const& reduced) const { return TailorCoefficients::from_f16(reduced); }
};

struct HalfToBfloat16 {
  using In = Vec3_f16;
  using Out = Vec3_bf16;
  __host__ __device__ Out operator()(In const& v) const { return Vec3_bf16::from_f16(v); }
};

struct HalfLength2 {
  using In = Vec3_f16;
  using Out = __half;
  __host__ __device__ Out operator()(In const& v) const { return v.length2(); }
};

struct VectorPair {
  Vec3 left, right;
};
struct OuterProduct {
  using In = VectorPair;
  using Out = Mat3x3;
  __host__ __device__ Out operator()(In const& p) const { return p.left.outer_product(p.right); }
};

template <typename Op>
__global__ void apply_kernel(typename Op::In const* in, typename Op::Out* out, unsigned count) {
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) out[i] = Op{}(in[i]);
}

// The results of `Op` over `inputs`: [0] computed on the host, [1] in a kernel.
template <typename Op>
std::vector<std::vector<typename Op::Out>> on_host_and_device(std::vector<typename Op::In> const& inputs) {
  using Out = typename Op::Out;
  std::vector<Out> host;
  for (auto const& in : inputs) host.push_back(Op{}(in));
  DeviceCopy<typename Op::In> device_in(inputs);
  DeviceCopy<Out> device_out(std::vector<Out>(inputs.size()));
  auto const count = static_cast<unsigned>(inputs.size());
  cudaStream_t stream = nullptr;
  EXPECT_TRUE(VORTAN_LAUNCH_1D(apply_kernel<Op>, count, 64, 0, stream, device_in.get(), device_out.get(), count));
  return {host, to_host(device_out.get(), inputs.size())};
}
constexpr char const* kWhere[] = {"host", "device"};

Vec3_f16 half_vector(std::uint16_t x, std::uint16_t y, std::uint16_t z) {
  return {__ushort_as_half(x), __ushort_as_half(y), __ushort_as_half(z)};
}

// ---- Conversions ---------------------------------------------------------------------------------------------

struct NarrowingCase {
  char const* label;
  float value;
  std::uint16_t half;      // zero and first order
  std::uint16_t bfloat16;  // second order
};

TEST(CoefficientRecords, NarrowingRoundsToNearestEvenInEveryField) {
  float const inf = std::numeric_limits<float>::infinity();
  std::vector<NarrowingCase> const cases = {
      {"65519 becomes the largest half", 65519.0f, 0x7BFF, 0x4780},
      {"65520 overflows half", 65520.0f, 0x7C00, 0x4780},
      {"large negative", -1e6f, 0xFC00, 0xC974},
      {"far beyond half, still finite in bfloat16", 1e30f, 0x7C00, 0x714A},
      {"infinity", inf, 0x7C00, 0x7F80},
      {"1 + 2^-8: bfloat16 tie to even goes down", 1.0f + 0x1p-8f, 0x3C04, 0x3F80},
      {"1 + 3 2^-8: bfloat16 tie to even goes up", 1.0f + 3 * 0x1p-8f, 0x3C0C, 0x3F82},
      {"just above a bfloat16 tie", 1.0f + 0x1p-8f + 0x1p-20f, 0x3C04, 0x3F81},
      {"1 + 2^-11: half tie to even goes down", 1.0f + 0x1p-11f, 0x3C00, 0x3F80},
      {"1 + 3 2^-11: half tie to even goes up", 1.0f + 3 * 0x1p-11f, 0x3C02, 0x3F80},
      {"smallest half subnormal", 0x1p-24f, 0x0001, 0x3380},
      {"half of it ties to zero", 0x1p-25f, 0x0000, 0x3300},
      {"three quarters of it rounds up", 3 * 0x1p-26f, 0x0001, 0x3340},
      {"subnormal tie to even", 3 * 0x1p-25f, 0x0002, 0x33C0},
      {"negative zero", -0.0f, 0x8000, 0x8000},
  };
  std::vector<float> values;
  for (auto const& c : cases) values.push_back(c.value);
  values.push_back(std::numeric_limits<float>::quiet_NaN());
  auto const results = on_host_and_device<NarrowRecord>(values);
  for (int where = 0; where < 2; ++where) {
    for (std::size_t n = 0; n < cases.size(); ++n) {
      auto const& r = results[where][n];
      SCOPED_TRACE(std::string(kWhere[where]) + ": " + cases[n].label);
      EXPECT_EQ(bits(r.zero_order.x), cases[n].half);
      EXPECT_EQ(bits(r.zero_order.z), cases[n].half);
      for (__half h : r.first_order.m) EXPECT_EQ(bits(h), cases[n].half);
      for (__nv_bfloat16 b : r.second_order.t) EXPECT_EQ(bits(b), cases[n].bfloat16);
    }
    auto const& nan = results[where].back();
    EXPECT_TRUE(__hisnan(nan.zero_order.y)) << kWhere[where];
    EXPECT_TRUE(__hisnan(nan.first_order.m[8])) << kWhere[where];
    EXPECT_TRUE(__hisnan(nan.second_order.t[17])) << kWhere[where];
  }
}

struct WideningCase {
  char const* label;
  std::uint16_t half;
  float half_value;  // NaN: any NaN
  std::uint16_t bfloat16;
};

TEST(CoefficientRecords, WideningIsExact) {
  float const inf = std::numeric_limits<float>::infinity();
  std::vector<WideningCase> const cases = {
      {"smallest subnormals", 0x0001, 0x1p-24f, 0x0001},
      {"negative zero", 0x8000, -0.0f, 0x8000},
      {"largest finite values", 0x7BFF, 65504.0f, 0x7F7F},
      {"largest half subnormal, bfloat16 with a low bit", 0x03FF, 1023 * 0x1p-24f, 0x3F81},
      {"negative infinities", 0xFC00, -inf, 0xFF80},
      {"NaNs", 0x7E00, std::numeric_limits<float>::quiet_NaN(), 0x7FC1},
  };
  std::vector<TailorCoefficientsF16> records;
  for (auto const& c : cases) {
    TailorCoefficientsF16 r;
    r.zero_order = half_vector(c.half, c.half, c.half);
    for (__half& h : r.first_order.m) h = __ushort_as_half(c.half);
    for (__nv_bfloat16& b : r.second_order.t) b = __ushort_as_bfloat16(c.bfloat16);
    records.push_back(r);
  }
  auto const results = on_host_and_device<WidenRecord>(records);
  for (int where = 0; where < 2; ++where) {
    for (std::size_t n = 0; n < cases.size(); ++n) {
      auto const& c = cases[n];
      auto const& w = results[where][n];
      SCOPED_TRACE(std::string(kWhere[where]) + ": " + c.label);
      std::vector<float> halves = {w.zero_order.x, w.zero_order.y, w.zero_order.z};
      halves.insert(halves.end(), std::begin(w.first_order.m), std::end(w.first_order.m));
      for (float f : halves) {
        if (std::isnan(c.half_value)) {
          EXPECT_TRUE(std::isnan(f));
        } else {
          EXPECT_EQ(bits(f), bits(c.half_value));  // also tells -0 from +0
        }
      }
      // The 16 bits become the upper half of the binary32: subnormals and NaN payloads survive.
      for (float f : w.second_order.t) EXPECT_EQ(bits(f), std::uint32_t{c.bfloat16} << 16);
    }
  }
}

TEST(CoefficientRecords, HalfToBfloat16DropsThreeBitsTiesToEven) {
  struct Case {
    char const* label;
    std::uint16_t half;
    std::uint16_t bfloat16;
  };
  std::vector<Case> const cases = {
      {"1 + 2^-10: below the tie", 0x3C01, 0x3F80},
      {"3/8 of a unit", 0x3C03, 0x3F80},
      {"tie, even kept", 0x3C04, 0x3F80},
      {"5/8 of a unit", 0x3C05, 0x3F81},
      {"7/8 of a unit", 0x3C07, 0x3F81},
      {"tie, odd rounds up", 0x3C0C, 0x3F82},
      {"65504 rounds up to 65536", 0x7BFF, 0x4780},
      {"negative infinity", 0xFC00, 0xFF80},
      {"negative zero", 0x8000, 0x8000},
      {"smallest subnormal is exact", 0x0001, 0x3380},
      {"eight-bit subnormal is exact", 0x00FF, 0x377F},
      {"largest subnormal rounds up to 2^-14", 0x03FF, 0x3880},
      {"nine-bit subnormal, tie, even kept", 0x0109, 0x3784},
      {"nine-bit subnormal, tie, odd rounds up", 0x010B, 0x3786},
  };
  std::vector<Vec3_f16> inputs;
  // Each case in a different component, so every component is converted.
  for (std::size_t n = 0; n < cases.size(); ++n) {
    std::uint16_t h[3] = {0x3C00, 0x3C00, 0x3C00};
    h[n % 3] = cases[n].half;
    inputs.push_back(half_vector(h[0], h[1], h[2]));
  }
  inputs.push_back(half_vector(0x7E00, 0x7E00, 0x7E00));
  auto const results = on_host_and_device<HalfToBfloat16>(inputs);
  for (int where = 0; where < 2; ++where) {
    for (std::size_t n = 0; n < cases.size(); ++n) {
      Vec3_bf16 const& r = results[where][n];
      __nv_bfloat16 const converted[3] = {r.x, r.y, r.z};
      EXPECT_EQ(bits(converted[n % 3]), cases[n].bfloat16) << kWhere[where] << ": " << cases[n].label;
      EXPECT_EQ(bits(converted[(n + 1) % 3]), 0x3F80) << kWhere[where] << ": " << cases[n].label;
    }
    EXPECT_TRUE(__hisnan(results[where].back().x) && __hisnan(results[where].back().z)) << kWhere[where];
  }
}

TEST(CoefficientRecords, HalfLength2RoundsEveryStepInOrder) {
  struct Case {
    char const* label;
    float x, y, z;
    float expected;
  };
  std::vector<Case> const cases = {
      // z·z = 1 + 2^-9 + 2^-20 rounds to 1 + 2^-9, so 4 + z·z is a tie that goes to 5; a fused z·z + 4
      // would see the 2^-20 and give 5 + 2^-8.
      {"product rounded before the sum", 2.0f, 0.0f, 1.0f + 0x1p-10f, 5.0f},
      // (4096 + 2.25) rounds to 4100, + 2.25 rounds to 4104; 4096 + (2.25 + 2.25) would give 4100.
      {"x·x + y·y first", 64.0f, 1.5f, 1.5f, 4104.0f},
      {"overflow", 256.0f, 0.0f, 0.0f, std::numeric_limits<float>::infinity()},
      {"subnormal squares", 0x1p-12f, 0x1p-12f, 0.0f, 0x1p-23f},
      {"square below half the smallest subnormal", 0x1p-13f, 0.0f, 0.0f, 0.0f},
  };
  std::vector<Vec3_f16> inputs;
  for (auto const& c : cases) inputs.push_back(Vec3_f16::from_float({c.x, c.y, c.z}));
  auto const results = on_host_and_device<HalfLength2>(inputs);
  for (int where = 0; where < 2; ++where) {
    for (std::size_t n = 0; n < cases.size(); ++n) {
      EXPECT_EQ(__half2float(results[where][n]), cases[n].expected) << kWhere[where] << ": " << cases[n].label;
    }
  }
}

// ---- Vector, matrix and tensor operations ----------------------------------------------------------------------

TEST(CoefficientRecords, OuterProductIsRowMajorWithOneRoundingPerElement) {
  std::vector<VectorPair> const inputs = {
      {{1.0f, 2.0f, 3.0f}, {5.0f, 7.0f, 11.0f}},
      {{0.1f, 1.0f / 3.0f, -7.77f}, {3.3f, 1e-3f, 123.456f}},
  };
  auto const results = on_host_and_device<OuterProduct>(inputs);
  for (int where = 0; where < 2; ++where) {
    Mat3x3 const& exact = results[where][0];
    EXPECT_EQ(exact(0, 2), 11.0f) << kWhere[where];
    EXPECT_EQ(exact(2, 0), 15.0f) << kWhere[where];
    EXPECT_EQ(exact.m[5], 22.0f) << kWhere[where];  // (1, 2)
    for (std::size_t n = 0; n < inputs.size(); ++n) {
      float const left[3] = {inputs[n].left.x, inputs[n].left.y, inputs[n].left.z};
      float const right[3] = {inputs[n].right.x, inputs[n].right.y, inputs[n].right.z};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          // The product of two floats is exact in double, so the cast is the one rounding.
          float const expected = static_cast<float>(static_cast<double>(left[i]) * right[j]);
          EXPECT_EQ(bits(results[where][n](i, j)), bits(expected))
              << kWhere[where] << " case " << n << " (" << i << ", " << j << ")";
        }
      }
    }
  }
}

TEST(CoefficientRecords, MatrixSumsAreElementWise) {
  Mat3x3 a;
  Mat3x3 b;
  for (int k = 0; k < 9; ++k) {
    a.m[k] = static_cast<float>(k);
    b.m[k] = 100.0f * static_cast<float>(k + 1);
  }
  a.m[4] = 1.0f;
  b.m[4] = 0x1p-24f;  // 1 + 2^-24 is a tie that rounds to 1
  Mat3x3 const sum = a + b;
  for (int k = 0; k < 9; ++k) {
    if (k == 4) continue;
    EXPECT_EQ(sum.m[k], static_cast<float>(k) + 100.0f * static_cast<float>(k + 1)) << k;
  }
  EXPECT_EQ(sum.m[4], 1.0f);
  EXPECT_EQ(a.m[8], 8.0f);  // the left operand is not changed
  a += b;
  for (int k = 0; k < 9; ++k) EXPECT_EQ(bits(a.m[k]), bits(sum.m[k])) << k;

  SymMat3x3 const s{{1, 2, 3, 4, 5, 6}};
  SymMat3x3 const twice = s + s;
  SymMat3x3 const scaled = s * -0.5f;
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(twice.m[k], 2.0f * static_cast<float>(k + 1)) << k;
    EXPECT_EQ(scaled.m[k], -0.5f * static_cast<float>(k + 1)) << k;
  }
}

TEST(CoefficientRecords, CompressedTensorStoresEachPairOnce) {
  // Pair numbers in the order xx, xy, xz, yy, yz, zz, for (a, b) and (b, a) alike.
  unsigned const expected_pair[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  Tensor3_compressed tensor;
  for (int k = 0; k < 18; ++k) tensor.t[k] = static_cast<float>(k);
  for (unsigned a = 0; a < 3; ++a) {
    for (unsigned b = 0; b < 3; ++b) {
      EXPECT_EQ(tensor3_pair(a, b), expected_pair[a][b]) << a << ", " << b;
      for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(tensor(a, b, i), static_cast<float>(3 * expected_pair[a][b] + i)) << a << b << i;
      }
    }
  }
}

}  // namespace
