// IEEE binary16 (`__half`) and bfloat16 (`__nv_bfloat16`) for code compiled for the CPU device, with the
// names, members and operators kernels use under CUDA. Every conversion and operation is correctly rounded
// (to nearest, ties to even) from the exact result and keeps subnormal halves and bfloat16 values: the
// arithmetic is done on the bit patterns and in float64, which the CPU device's flush-to-zero mode never
// touches (float64 holds every value met here as a normal number).
//
// Self-contained: depends on the standard library and the vector types only, so it can be included before the
// device header.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>

#include "cpu_device/vector_types.h"

namespace cpu_device::half_detail {

// A 16-bit binary floating-point format: sign, `ExponentBits` biased exponent, `MantissaBits` fraction.
template <int MantissaBits, int ExponentBits>
struct Format {
  static constexpr int kMantissaBits = MantissaBits;
  static constexpr int kBias = (1 << (ExponentBits - 1)) - 1;
  static constexpr int kMinExponent = 1 - kBias;  // of the smallest normal number
  static constexpr unsigned kMaxField = (1u << ExponentBits) - 1;
  // Exponent field all ones, fraction zero: 0x7C00 for Binary16, 0x7F80 for Bfloat16. Among
  // patterns without the sign bit, everything above it is a NaN, which is_nan and the overflow
  // clamp in round_to_format build on.
  static constexpr std::uint16_t kInfinity = static_cast<std::uint16_t>(kMaxField << MantissaBits);
  static constexpr std::uint16_t kCanonicalNan = 0x7FFF;
  static constexpr std::uint16_t kSignBit = 0x8000;
};
using Binary16 = Format<10, 5>;
using Bfloat16 = Format<7, 8>;

// Rounds (-1)^negative * significand * 2^exponent (exact) to the nearest value of format F, ties to even.
template <class F>
constexpr std::uint16_t round_to_format(bool negative, std::uint64_t significand, int exponent) {
  const std::uint16_t sign = negative ? F::kSignBit : 0;
  // Must come before the normalisation: zero has no leading one, and countl_zero would return 64.
  // The sign survives, so -0 stays -0.
  if (significand == 0) return sign;
  // Leading one at bit 62: every rounding shift below is then at least 62 - kMantissaBits and below 64. (A
  // leading one at bit 63 shifts right by one; the lost bit stays as a sticky bit.)
  const int normalize = 62 - (63 - std::countl_zero(significand));
  significand = normalize >= 0 ? significand << normalize : (significand >> 1) | (significand & 1);
  // Keeps significand * 2^exponent unchanged: moving the bits up by n is paid for by lowering the
  // exponent by n.
  exponent -= normalize;
  const int leading_exponent = exponent + 62;
  // Only clear overflows leave here. A leading exponent of exactly kBias + 1 goes on and is
  // clamped to infinity at the end, as are values that round up to it.
  if (leading_exponent > F::kBias + 1) return sign | F::kInfinity;
  // Subnormals share the exponent of the smallest normal number, so the scale stops there and
  // smaller values lose more bits to the shift instead of lowering the exponent field.
  const int scale = leading_exponent > F::kMinExponent ? leading_exponent : F::kMinExponent;
  // Chosen so that one unit of kept is worth 2^(scale - kMantissaBits), the spacing of F at this
  // size. A normal Binary16 result drops 52 bits; each power of two below the normal range drops
  // one more.
  const int shift = scale - F::kMantissaBits - exponent;
  if (shift >= 64) return sign;  // below half the smallest subnormal
  std::uint64_t kept = significand >> shift;
  const std::uint64_t rest = significand & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t halfway = std::uint64_t{1} << (shift - 1);
  // Above half rounds up, exactly half goes to the even neighbour. Binary16 values from 2048 to
  // 4096 are 2 apart: 2049 is 1024.5 units and becomes 2048, while 2051 is 1025.5 units and
  // becomes 2052.
  if (rest > halfway || (rest == halfway && (kept & 1))) ++kept;
  // The exponent field is 0 for subnormals; a carry out of the significand moves into the exponent field.
  const unsigned field = static_cast<unsigned>(scale + F::kBias - 1);
  // For a normal number kept still holds the leading one, which adds 1 to the exponent field; that
  // is why field was made one too small. For 1.0 in Binary16: field 14, kept 1024, together
  // 0x3C00. A subnormal has no such bit and its field stays 0.
  unsigned magnitude = (field << F::kMantissaBits) + static_cast<unsigned>(kept);
  // Rounding up can pass the largest finite value: in Binary16 65519 gives 65504, but 65520 is a
  // tie that goes up to 65536 and so becomes infinity.
  if (magnitude >= F::kInfinity) magnitude = F::kInfinity;
  return static_cast<std::uint16_t>(sign | magnitude);
}

// The common case of the two conversions below: a result that is a normal number of F, or infinity reached by
// rounding up. Rounding to nearest even is then an addition on the bit pattern (a carry out of the fraction moves
// into the exponent field), and the exponent only needs its bias changed.
template <class F, class Bits, int kSourceMantissaBits, int kSourceBias>
struct NormalRounding {
  // Fraction bits to discard: 13 from float32 to Binary16, 16 from float32 to Bfloat16, 42 from
  // float64 to Binary16. The rounding below needs at least one.
  static constexpr int kDrop = kSourceMantissaBits - F::kMantissaBits;
  // Difference of the two biases, placed in the source's exponent field. From float32 to Binary16
  // it is 127 - 15 = 112; to Bfloat16 it is 0, since the biases agree.
  static constexpr Bits kRebias = static_cast<Bits>(kSourceBias - F::kBias) << kSourceMantissaBits;
  // Magnitudes from the smallest normal number of F up to (not including) the power of two above its largest.
  static constexpr Bits kLow = static_cast<Bits>(kSourceBias + F::kMinExponent) << kSourceMantissaBits;
  // For float32 to Binary16 this is the pattern of 65536. For float32 to Bfloat16 it is the
  // pattern of infinity itself, so infinities and NaNs stay outside in either case.
  static constexpr Bits kHigh = static_cast<Bits>(kSourceBias + F::kBias + 1) << kSourceMantissaBits;

  // Expects the sign bit already cleared. Positive floating-point patterns sort like their values,
  // so two integer comparisons settle the range; zeros, results that may be subnormal, infinities
  // and NaNs take the slow path.
  static constexpr bool applies(Bits magnitude) { return magnitude >= kLow && magnitude < kHigh; }
  static constexpr std::uint16_t round(Bits magnitude) {
    // Adds just under half a unit, plus 1 if the lowest kept bit is odd. When 13 bits are dropped
    // that is 4095 or 4096: a remainder of exactly 4096 reaches 8191 on an even value and is cut
    // off, but 8192 on an odd one and carries.
    const Bits rounded = magnitude + ((Bits{1} << (kDrop - 1)) - 1) + ((magnitude >> kDrop) & 1);
    // The bias is changed after rounding, so a carry into the exponent is already included; a
    // carry out of the largest finite value lands exactly on infinity's pattern.
    return static_cast<std::uint16_t>((rounded - kRebias) >> kDrop);
  }
};

// Takes the addition in NormalRounding for normal results; otherwise splits float32 into sign,
// field and fraction and leaves the rounding to round_to_format.
template <class F>
constexpr std::uint16_t from_float(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const bool negative = (bits >> 31) != 0;
  using Fast = NormalRounding<F, std::uint32_t, 23, 127>;
  if (Fast::applies(bits & 0x7FFFFFFF)) [[likely]] {
    return static_cast<std::uint16_t>((negative ? F::kSignBit : 0) | Fast::round(bits & 0x7FFFFFFF));
  }
  const std::uint32_t field = (bits >> 23) & 0xFF;
  const std::uint32_t fraction = bits & 0x7FFFFF;
  // An all-ones field is infinity or NaN. Infinity keeps its sign; every NaN becomes the one
  // canonical pattern, losing sign and payload.
  if (field == 0xFF)
    return fraction != 0 ? F::kCanonicalNan : static_cast<std::uint16_t>((negative ? F::kSignBit : 0) | F::kInfinity);
  // A float32 subnormal is fraction * 2^-149 with no implied leading one. All of them round to
  // zero in Binary16, but Bfloat16 reaches down to 2^-133 and can keep some.
  if (field == 0) return round_to_format<F>(negative, fraction, -149);
  // Restores the implied leading one and reads the 24 bits as an integer, hence 150 = 127 + 23.
  // For 1.0f the field is 127: 0x800000 * 2^-23 = 1.
  return round_to_format<F>(negative, fraction | 0x800000, static_cast<int>(field) - 150);
}

// The float64 twin of from_float, and the last step of the arithmetic below. Converting directly
// matters: going through float32 would round twice.
template <class F>
constexpr std::uint16_t from_double(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  using Fast = NormalRounding<F, std::uint64_t, 52, 1023>;
  if (Fast::applies(bits & 0x7FFFFFFFFFFFFFFF)) [[likely]] {
    return static_cast<std::uint16_t>((negative ? F::kSignBit : 0) | Fast::round(bits & 0x7FFFFFFFFFFFFFFF));
  }
  const std::uint64_t field = (bits >> 52) & 0x7FF;
  const std::uint64_t fraction = bits & 0xFFFFFFFFFFFFF;
  if (field == 0x7FF)
    return fraction != 0 ? F::kCanonicalNan : static_cast<std::uint16_t>((negative ? F::kSignBit : 0) | F::kInfinity);
  if (field == 0) return round_to_format<F>(negative, fraction, -1074);
  return round_to_format<F>(negative, fraction | (std::uint64_t{1} << 52), static_cast<int>(field) - 1075);
}

// Rounds from the exact integer, not by way of a float, so there is one rounding only. 70000 does
// not fit Binary16 and becomes infinity.
template <class F, std::integral T>
constexpr std::uint16_t from_integer(T value) {
  if constexpr (std::signed_integral<T>) {
    // The magnitude through unsigned arithmetic, so the most negative value does not overflow.
    const auto magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return round_to_format<F>(value < 0, magnitude, 0);
  } else {
    return round_to_format<F>(false, static_cast<std::uint64_t>(value), 0);
  }
}

// The exact value as a float64 (always a normal number or zero there), assembled bit by bit so that the
// CPU device's denormals-are-zero mode cannot flush a subnormal input.
template <class F>
constexpr double to_double(std::uint16_t bits) {
  constexpr int kM = F::kMantissaBits;
  constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << kM) - 1;
  const std::uint64_t sign = static_cast<std::uint64_t>(bits >> 15) << 63;
  const unsigned field = (bits >> kM) & F::kMaxField;
  if (field != 0 && field != F::kMaxField) [[likely]] {
    constexpr std::uint64_t kRebias = static_cast<std::uint64_t>(1023 - F::kBias) << kM;
    // The bias difference is added while the number is still in 16-bit position, then everything
    // shifts into place. Binary16 1.0 is 15 << 10; adding 1008 << 10 gives 1023 << 10, and the
    // shift by 42 makes float64 1.0. The mask keeps the sign out of the sum.
    return std::bit_cast<double>(sign | (((bits & 0x7FFFu) + kRebias) << (52 - kM)));
  }
  std::uint64_t fraction = bits & kFractionMask;
  if (field == F::kMaxField) {
    // Sets the quiet bit on a NaN so that later arithmetic treats it as a quiet one; an infinity
    // must keep a zero fraction, or it would turn into a NaN.
    const std::uint64_t quiet = fraction != 0 ? std::uint64_t{1} << 51 : 0;
    return std::bit_cast<double>(sign | 0x7FF0000000000000 | quiet | (fraction << (52 - kM)));
  }
  int exponent = static_cast<int>(field) - F::kBias;
  if (field == 0) {
    if (fraction == 0) return std::bit_cast<double>(sign);
    const int lead = std::bit_width(fraction) - 1;
    // The value is fraction * 2^(kMinExponent - kM), so the position of its leading one fixes the
    // exponent. For Binary16 0x0003: lead 1, exponent -14 - 9 = -23, and the fraction becomes
    // 0x200, which reads as 1.5 * 2^-23 = 3 * 2^-24.
    exponent = F::kMinExponent - (kM - lead);
    fraction = (fraction << (kM - lead)) & kFractionMask;
  }
  return std::bit_cast<double>(sign | (static_cast<std::uint64_t>(exponent + 1023) << 52) | (fraction << (52 - kM)));
}

template <class F>
constexpr bool is_nan(std::uint16_t bits) {
  return (bits & 0x7FFF) > F::kInfinity;
}

template <class F>
constexpr std::uint16_t add(std::uint16_t a, std::uint16_t b) {
  // float64 carries more than 2 * 11 + 2 bits, so rounding its correctly rounded result again is exact.
  return from_double<F>(to_double<F>(a) + to_double<F>(b));
}
// Infinity minus infinity is NaN in float64 and comes back as the canonical NaN, as does any NaN
// operand.
template <class F>
constexpr std::uint16_t sub(std::uint16_t a, std::uint16_t b) {
  return from_double<F>(to_double<F>(a) - to_double<F>(b));
}
// The product of two 11-bit significands has at most 22 bits and is exact in float64, so
// from_double does the only rounding.
template <class F>
constexpr std::uint16_t mul(std::uint16_t a, std::uint16_t b) {
  return from_double<F>(to_double<F>(a) * to_double<F>(b));
}
// Division by zero follows float64 at run time: a nonzero finite value gives a signed infinity, 0
// / 0 the canonical NaN.
template <class F>
constexpr std::uint16_t div(std::uint16_t a, std::uint16_t b) {
  return from_double<F>(to_double<F>(a) / to_double<F>(b));
}

// a * b + c with a single rounding. The product is exact in float64; the sum is made round-to-odd (its
// TwoSum error decides the last bit), which float64 → 16-bit rounding then turns into the correct result.
template <class F>
constexpr std::uint16_t fma(std::uint16_t a, std::uint16_t b, std::uint16_t c) {
  const double product = to_double<F>(a) * to_double<F>(b);
  const double addend = to_double<F>(c);
  const double sum = product + addend;
  auto sum_bits = std::bit_cast<std::uint64_t>(sum);
  // Infinities and NaNs leave before the error is computed: the subtractions below would turn
  // infinity into NaN, and the correction would then change a finished result.
  if ((sum_bits & 0x7FF0000000000000) == 0x7FF0000000000000) return from_double<F>(sum);
  // TwoSum: these three lines recover exactly what the addition rounded away, so that sum + error
  // equals product + addend. They depend on strict evaluation; a compiler allowed to reassociate
  // would reduce the error to 0.
  const double addend_part = sum - product;
  const double product_part = sum - addend_part;
  const double error = (product - product_part) + (addend - addend_part);
  // An odd last bit marks the sum as inexact, so the second rounding cannot mistake it for a tie.
  // Bfloat16 9 * 29 + 2^-100: float64 rounds the sum to 261, midway between 260 and 262, and alone
  // it would go to 260. The error is positive and the last bit even, so the pattern moves up by
  // one and the result is 262.
  if (error != 0.0 && (sum_bits & 1) == 0) {
    // An error with the sign of the sum means the exact value lies further from zero, which is a
    // larger pattern; the opposite sign means a smaller one.
    const bool same_sign = (std::bit_cast<std::uint64_t>(error) >> 63) == (sum_bits >> 63);
    sum_bits = same_sign ? sum_bits + 1 : sum_bits - 1;
  }
  return from_double<F>(std::bit_cast<double>(sum_bits));
}

template <class F>
constexpr std::uint16_t neg(std::uint16_t a) {
  return static_cast<std::uint16_t>(a ^ F::kSignBit);
}
template <class F>
constexpr std::uint16_t abs(std::uint16_t a) {
  return static_cast<std::uint16_t>(a & ~F::kSignBit);
}

// Ordering for min/max: +0 counts as greater than -0.
template <class F>
constexpr bool less_for_min_max(std::uint16_t a, std::uint16_t b) {
  // Callers must have dealt with NaN first: each comparison with one is false.
  const double x = to_double<F>(a);
  const double y = to_double<F>(b);
  // Equal values differ in pattern only when they are the two zeros; the sign bits then decide.
  if (x == y) return (a & F::kSignBit) != 0 && (b & F::kSignBit) == 0;
  return x < y;
}

// A NaN operand is ignored (the other one is returned); two NaNs give the canonical NaN.
template <class F>
constexpr std::uint16_t min(std::uint16_t a, std::uint16_t b) {
  if (is_nan<F>(a)) return is_nan<F>(b) ? F::kCanonicalNan : b;
  if (is_nan<F>(b)) return a;
  // The arguments are swapped so that a tie returns a; the minimum of +0 and -0 is -0 in either
  // order.
  return less_for_min_max<F>(b, a) ? b : a;
}
template <class F>
constexpr std::uint16_t max(std::uint16_t a, std::uint16_t b) {
  if (is_nan<F>(a)) return is_nan<F>(b) ? F::kCanonicalNan : b;
  if (is_nan<F>(b)) return a;
  return less_for_min_max<F>(a, b) ? b : a;
}
// A NaN operand gives the canonical NaN.
template <class F>
constexpr std::uint16_t min_nan(std::uint16_t a, std::uint16_t b) {
  return is_nan<F>(a) || is_nan<F>(b) ? F::kCanonicalNan : min<F>(a, b);
}
template <class F>
constexpr std::uint16_t max_nan(std::uint16_t a, std::uint16_t b) {
  return is_nan<F>(a) || is_nan<F>(b) ? F::kCanonicalNan : max<F>(a, b);
}

// The sign is part of the answer: -1 for negative infinity, 1 for positive, 0 for everything else,
// NaN included.
template <class F>
constexpr int is_inf(std::uint16_t a) {
  if ((a & 0x7FFF) != F::kInfinity) return 0;
  return (a & F::kSignBit) != 0 ? -1 : 1;
}

constexpr float binary16_to_float(std::uint16_t bits) {
  const unsigned field = (bits >> 10) & 0x1F;
  if (field != 0 && field != 0x1F) [[likely]] {
    constexpr std::uint32_t kRebias = (127 - 15) << 10;
    // For 1.0: 0x3C00 plus 112 << 10 is 0x1FC00, and shifted by 13 it is 0x3F800000. The sign
    // travels separately from bit 15 to bit 31.
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits & 0x8000) << 16 | ((bits & 0x7FFFu) + kRebias) << 13);
  }
  // Every binary16 value is a normal float32, so narrowing from float64 is exact.
  return static_cast<float>(to_double<Binary16>(bits));
}
// A Bfloat16 is the upper half of a float32 with the same exponent field, so 0x3F80 becomes
// 0x3F800000. No arithmetic is involved, and subnormals and NaN payloads pass unchanged.
constexpr float bfloat16_to_float(std::uint16_t bits) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

}  // namespace cpu_device::half_detail

// Carries a bit pattern with no conversion attached. The distinction matters: __half_raw{0x3C00}
// turns into the half 1.0, while constructing a __half from the integer 0x3C00 gives the value
// 15360.
struct __half_raw {
  unsigned short x;
};
struct __half2_raw {
  unsigned short x, y;
};
struct __nv_bfloat16_raw {
  unsigned short x;
};
struct __nv_bfloat162_raw {
  unsigned short x, y;
};

// Stores only the 16-bit pattern. Numbers are rounded on the way in, widening to float is exact,
// and the raw type is the way to read or set the bits from outside, the member being protected.
struct __half {
  // Defaulted and therefore trivial: a default-initialised half is indeterminate, not zero.
  __half() = default;
  constexpr __half(const __half_raw& raw) : __x(raw.x) {}
  constexpr __half(float value) : __x(cpu_device::half_detail::from_float<cpu_device::half_detail::Binary16>(value)) {}
  constexpr __half(double value)
      : __x(cpu_device::half_detail::from_double<cpu_device::half_detail::Binary16>(value)) {}
  // Catches integer types, which would otherwise be ambiguous between the float and double
  // constructors. An unsigned short is taken as a number here, not as a pattern.
  template <std::integral T>
  constexpr __half(T value) : __x(cpu_device::half_detail::from_integer<cpu_device::half_detail::Binary16>(value)) {}
  constexpr __half& operator=(const __half_raw& raw) {
    __x = raw.x;
    return *this;
  }
  constexpr operator __half_raw() const { return {__x}; }
  constexpr operator float() const { return cpu_device::half_detail::binary16_to_float(__x); }

 protected:
  unsigned short __x;
};

struct __nv_bfloat16 {
  __nv_bfloat16() = default;
  constexpr __nv_bfloat16(const __nv_bfloat16_raw& raw) : __x(raw.x) {}
  constexpr __nv_bfloat16(float value)
      : __x(cpu_device::half_detail::from_float<cpu_device::half_detail::Bfloat16>(value)) {}
  constexpr __nv_bfloat16(double value)
      : __x(cpu_device::half_detail::from_double<cpu_device::half_detail::Bfloat16>(value)) {}
  template <std::integral T>
  constexpr __nv_bfloat16(T value)
      : __x(cpu_device::half_detail::from_integer<cpu_device::half_detail::Bfloat16>(value)) {}
  constexpr __nv_bfloat16& operator=(const __nv_bfloat16_raw& raw) {
    __x = raw.x;
    return *this;
  }
  constexpr operator __nv_bfloat16_raw() const { return {__x}; }
  constexpr operator float() const { return cpu_device::half_detail::bfloat16_to_float(__x); }

 protected:
  unsigned short __x;
};

// The alignment to 4 lets a pair be handled as one 32-bit word; x is the half at the lower
// address.
struct alignas(4) __half2 {
  __half x, y;
  __half2() = default;
  constexpr __half2(const __half& low, const __half& high) : x(low), y(high) {}
  // Each half is wrapped as raw on its own; passing raw.x directly would convert it as an integer.
  constexpr __half2(const __half2_raw& raw) : x(__half_raw{raw.x}), y(__half_raw{raw.y}) {}
  constexpr __half2& operator=(const __half2_raw& raw) { return *this = __half2(raw); }
  constexpr operator __half2_raw() const { return {static_cast<__half_raw>(x).x, static_cast<__half_raw>(y).x}; }
};

struct alignas(4) __nv_bfloat162 {
  __nv_bfloat16 x, y;
  __nv_bfloat162() = default;
  constexpr __nv_bfloat162(const __nv_bfloat16& low, const __nv_bfloat16& high) : x(low), y(high) {}
  constexpr __nv_bfloat162(const __nv_bfloat162_raw& raw) : x(__nv_bfloat16_raw{raw.x}), y(__nv_bfloat16_raw{raw.y}) {}
  constexpr __nv_bfloat162& operator=(const __nv_bfloat162_raw& raw) { return *this = __nv_bfloat162(raw); }
  constexpr operator __nv_bfloat162_raw() const {
    return {static_cast<__nv_bfloat16_raw>(x).x, static_cast<__nv_bfloat16_raw>(y).x};
  }
};

namespace cpu_device::half_detail {

constexpr std::uint16_t bits(__half h) { return static_cast<__half_raw>(h).x; }
constexpr std::uint16_t bits(__nv_bfloat16 h) { return static_cast<__nv_bfloat16_raw>(h).x; }
// Goes through the raw type for the pattern's sake: returning b itself would pick the integer
// constructor.
constexpr __half make_half(std::uint16_t b) { return __half_raw{b}; }
constexpr __nv_bfloat16 make_bfloat16(std::uint16_t b) { return __nv_bfloat16_raw{b}; }

// The format of a 16-bit scalar type and its packed pair.
template <class T>
struct Traits;
// Links a scalar type to its format and to the function that wraps a pattern. The primary template
// has no definition, so using another type fails to compile.
template <>
struct Traits<__half> {
  using Format = Binary16;
  static constexpr __half make(std::uint16_t b) { return make_half(b); }
};
template <>
struct Traits<__nv_bfloat16> {
  using Format = Bfloat16;
  static constexpr __nv_bfloat16 make(std::uint16_t b) { return make_bfloat16(b); }
};

// The exact value (compared in float64: a float32 compare would see subnormal bfloat16 values as zero).
template <class T>
constexpr double value(T a) {
  return to_double<typename Traits<T>::Format>(bits(a));
}

// Lifts a function on bit patterns to the scalar type. Op is a template argument, so the call is
// fixed at compile time and can be inlined.
template <class T, auto Op>
constexpr T unary(T a) {
  return Traits<T>::make(Op(bits(a)));
}
template <class T, auto Op>
constexpr T binary(T a, T b) {
  return Traits<T>::make(Op(bits(a), bits(b)));
}

}  // namespace cpu_device::half_detail

// ---- binary16: conversions and bit casts -------------------------------------------------------------
constexpr __half __float2half(float a) { return __half(a); }
// Conversions here round to nearest already, so the _rn forms equal the plain ones.
constexpr __half __float2half_rn(float a) { return __half(a); }
constexpr __half __double2half(double a) { return __half(a); }
constexpr float __half2float(__half a) { return static_cast<float>(a); }
constexpr __half2 __float2half2_rn(float a) { return {__half(a), __half(a)}; }
constexpr __half2 __floats2half2_rn(float low, float high) { return {__half(low), __half(high)}; }
constexpr __half2 __float22half2_rn(float2 a) { return {__half(a.x), __half(a.y)}; }
constexpr __half2 __halves2half2(__half low, __half high) { return {low, high}; }
constexpr __half2 __half2half2(__half a) { return {a, a}; }
constexpr __half __low2half(__half2 a) { return a.x; }
constexpr __half __high2half(__half2 a) { return a.y; }
constexpr float __low2float(__half2 a) { return __half2float(a.x); }
constexpr float __high2float(__half2 a) { return __half2float(a.y); }
constexpr float2 __half22float2(__half2 a) { return {__half2float(a.x), __half2float(a.y)}; }
constexpr unsigned short __half_as_ushort(__half h) { return cpu_device::half_detail::bits(h); }
constexpr __half __ushort_as_half(unsigned short i) { return __half_raw{i}; }
constexpr short __half_as_short(__half h) { return static_cast<short>(cpu_device::half_detail::bits(h)); }
constexpr __half __short_as_half(short i) { return __half_raw{static_cast<unsigned short>(i)}; }

// ---- bfloat16: conversions and bit casts -------------------------------------------------------------
constexpr __nv_bfloat16 __float2bfloat16(float a) { return __nv_bfloat16(a); }
constexpr __nv_bfloat16 __float2bfloat16_rn(float a) { return __nv_bfloat16(a); }
constexpr __nv_bfloat16 __double2bfloat16(double a) { return __nv_bfloat16(a); }
constexpr float __bfloat162float(__nv_bfloat16 a) { return static_cast<float>(a); }
constexpr __nv_bfloat162 __float2bfloat162_rn(float a) { return {__nv_bfloat16(a), __nv_bfloat16(a)}; }
constexpr __nv_bfloat162 __floats2bfloat162_rn(float low, float high) {
  return {__nv_bfloat16(low), __nv_bfloat16(high)};
}
constexpr __nv_bfloat162 __float22bfloat162_rn(float2 a) { return {__nv_bfloat16(a.x), __nv_bfloat16(a.y)}; }
constexpr __nv_bfloat162 __halves2bfloat162(__nv_bfloat16 low, __nv_bfloat16 high) { return {low, high}; }
constexpr __nv_bfloat162 __bfloat162bfloat162(__nv_bfloat16 a) { return {a, a}; }
constexpr __nv_bfloat16 __low2bfloat16(__nv_bfloat162 a) { return a.x; }
constexpr __nv_bfloat16 __high2bfloat16(__nv_bfloat162 a) { return a.y; }
constexpr float __low2float(__nv_bfloat162 a) { return __bfloat162float(a.x); }
constexpr float __high2float(__nv_bfloat162 a) { return __bfloat162float(a.y); }
constexpr float2 __bfloat1622float2(__nv_bfloat162 a) { return {__bfloat162float(a.x), __bfloat162float(a.y)}; }
constexpr unsigned short __bfloat16_as_ushort(__nv_bfloat16 h) { return cpu_device::half_detail::bits(h); }
constexpr __nv_bfloat16 __ushort_as_bfloat16(unsigned short i) { return __nv_bfloat16_raw{i}; }
constexpr short __bfloat16_as_short(__nv_bfloat16 h) { return static_cast<short>(cpu_device::half_detail::bits(h)); }
constexpr __nv_bfloat16 __short_as_bfloat16(short i) { return __nv_bfloat16_raw{static_cast<unsigned short>(i)}; }

// ---- scalar arithmetic and comparisons, the same names for both formats --------------------------------
// The operation `op` of half_detail on the format of T.
#define CPU_DEVICE_HALF_OP(T, op) cpu_device::half_detail::op<typename cpu_device::half_detail::Traits<T>::Format>
// Defines the scalar set for one type; overloads rather than templates, so both formats share the
// names. Each unordered comparison is the negation of the opposite ordered one: __hltu is !(a >=
// b), true when a < b or an operand is NaN. __hne is built from < and > because a plain != would
// be true for NaN; with a NaN, __hne is false and both __hequ and __hneu are true.
#define CPU_DEVICE_HALF_SCALAR_FUNCTIONS(T)                                                                         \
  constexpr T __hadd(T a, T b) { return cpu_device::half_detail::binary<T, CPU_DEVICE_HALF_OP(T, add)>(a, b); }     \
  constexpr T __hsub(T a, T b) { return cpu_device::half_detail::binary<T, CPU_DEVICE_HALF_OP(T, sub)>(a, b); }     \
  constexpr T __hmul(T a, T b) { return cpu_device::half_detail::binary<T, CPU_DEVICE_HALF_OP(T, mul)>(a, b); }     \
  constexpr T __hdiv(T a, T b) { return cpu_device::half_detail::binary<T, CPU_DEVICE_HALF_OP(T, div)>(a, b); }     \
  constexpr T __hadd_rn(T a, T b) { return __hadd(a, b); }                                                          \
  constexpr T __hsub_rn(T a, T b) { return __hsub(a, b); }                                                          \
  constexpr T __hmul_rn(T a, T b) { return __hmul(a, b); }                                                          \
  constexpr T __hfma(T a, T b, T c) {                                                                               \
    using cpu_device::half_detail::bits;                                                                            \
    return cpu_device::half_detail::Traits<T>::make(CPU_DEVICE_HALF_OP(T, fma)(bits(a), bits(b), bits(c)));         \
  }                                                                                                                 \
  constexpr T __hneg(T a) { return cpu_device::half_detail::unary<T, CPU_DEVICE_HALF_OP(T, neg)>(a); }              \
  constexpr T __habs(T a) { return cpu_device::half_detail::unary<T, CPU_DEVICE_HALF_OP(T, abs)>(a); }              \
  constexpr T __hmin(T a, T b) { return cpu_device::half_detail::binary<T, CPU_DEVICE_HALF_OP(T, min)>(a, b); }     \
  constexpr T __hmax(T a, T b) { return cpu_device::half_detail::binary<T, CPU_DEVICE_HALF_OP(T, max)>(a, b); }     \
  constexpr T __hmin_nan(T a, T b) {                                                                                \
    return cpu_device::half_detail::binary<T, CPU_DEVICE_HALF_OP(T, min_nan)>(a, b);                                \
  }                                                                                                                 \
  constexpr T __hmax_nan(T a, T b) {                                                                                \
    return cpu_device::half_detail::binary<T, CPU_DEVICE_HALF_OP(T, max_nan)>(a, b);                                \
  }                                                                                                                 \
  constexpr bool __hisnan(T a) { return CPU_DEVICE_HALF_OP(T, is_nan)(cpu_device::half_detail::bits(a)); }          \
  constexpr int __hisinf(T a) { return CPU_DEVICE_HALF_OP(T, is_inf)(cpu_device::half_detail::bits(a)); }           \
  /* Ordered comparisons are false when an operand is NaN; the unordered (...u) forms are then true. */             \
  constexpr bool __heq(T a, T b) { return cpu_device::half_detail::value(a) == cpu_device::half_detail::value(b); } \
  constexpr bool __hlt(T a, T b) { return cpu_device::half_detail::value(a) < cpu_device::half_detail::value(b); }  \
  constexpr bool __hle(T a, T b) { return cpu_device::half_detail::value(a) <= cpu_device::half_detail::value(b); } \
  constexpr bool __hgt(T a, T b) { return cpu_device::half_detail::value(a) > cpu_device::half_detail::value(b); }  \
  constexpr bool __hge(T a, T b) { return cpu_device::half_detail::value(a) >= cpu_device::half_detail::value(b); } \
  constexpr bool __hne(T a, T b) { return __hlt(a, b) || __hgt(a, b); }                                             \
  constexpr bool __hequ(T a, T b) { return !__hne(a, b); }                                                          \
  constexpr bool __hneu(T a, T b) { return !__heq(a, b); }                                                          \
  constexpr bool __hltu(T a, T b) { return !__hge(a, b); }                                                          \
  constexpr bool __hleu(T a, T b) { return !__hgt(a, b); }                                                          \
  constexpr bool __hgtu(T a, T b) { return !__hle(a, b); }                                                          \
  constexpr bool __hgeu(T a, T b) { return !__hlt(a, b); }

// The packed functions and operators below call these by overload, so both types must be
// instantiated first. The helper macros are then undefined to keep them out of including files.
CPU_DEVICE_HALF_SCALAR_FUNCTIONS(__half)
CPU_DEVICE_HALF_SCALAR_FUNCTIONS(__nv_bfloat16)
#undef CPU_DEVICE_HALF_SCALAR_FUNCTIONS
#undef CPU_DEVICE_HALF_OP

// ---- packed pairs: every operation applies to x and y independently -----------------------------------
#define CPU_DEVICE_HALF_PACKED_FUNCTIONS(T2)                                                        \
  constexpr T2 __hadd2(T2 a, T2 b) { return {__hadd(a.x, b.x), __hadd(a.y, b.y)}; }                 \
  constexpr T2 __hsub2(T2 a, T2 b) { return {__hsub(a.x, b.x), __hsub(a.y, b.y)}; }                 \
  constexpr T2 __hmul2(T2 a, T2 b) { return {__hmul(a.x, b.x), __hmul(a.y, b.y)}; }                 \
  constexpr T2 __h2div(T2 a, T2 b) { return {__hdiv(a.x, b.x), __hdiv(a.y, b.y)}; }                 \
  constexpr T2 __hfma2(T2 a, T2 b, T2 c) { return {__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)}; } \
  constexpr T2 __hmin2(T2 a, T2 b) { return {__hmin(a.x, b.x), __hmin(a.y, b.y)}; }                 \
  constexpr T2 __hmax2(T2 a, T2 b) { return {__hmax(a.x, b.x), __hmax(a.y, b.y)}; }                 \
  constexpr T2 __hmin2_nan(T2 a, T2 b) { return {__hmin_nan(a.x, b.x), __hmin_nan(a.y, b.y)}; }     \
  constexpr T2 __hmax2_nan(T2 a, T2 b) { return {__hmax_nan(a.x, b.x), __hmax_nan(a.y, b.y)}; }     \
  constexpr T2 __hneg2(T2 a) { return {__hneg(a.x), __hneg(a.y)}; }                                 \
  constexpr T2 __habs2(T2 a) { return {__habs(a.x), __habs(a.y)}; }                                 \
  /* Comparisons of pairs that hold for both halves. */                                             \
  constexpr bool __hbeq2(T2 a, T2 b) { return __heq(a.x, b.x) && __heq(a.y, b.y); }                 \
  constexpr bool __hbne2(T2 a, T2 b) { return __hne(a.x, b.x) && __hne(a.y, b.y); }                 \
  constexpr bool __hblt2(T2 a, T2 b) { return __hlt(a.x, b.x) && __hlt(a.y, b.y); }                 \
  constexpr bool __hble2(T2 a, T2 b) { return __hle(a.x, b.x) && __hle(a.y, b.y); }                 \
  constexpr bool __hbgt2(T2 a, T2 b) { return __hgt(a.x, b.x) && __hgt(a.y, b.y); }                 \
  constexpr bool __hbge2(T2 a, T2 b) { return __hge(a.x, b.x) && __hge(a.y, b.y); }                 \
  constexpr bool __hbneu2(T2 a, T2 b) { return __hneu(a.x, b.x) && __hneu(a.y, b.y); }

CPU_DEVICE_HALF_PACKED_FUNCTIONS(__half2)
CPU_DEVICE_HALF_PACKED_FUNCTIONS(__nv_bfloat162)
#undef CPU_DEVICE_HALF_PACKED_FUNCTIONS

// ---- operators ----------------------------------------------------------------------------------------
// Scalars: != is unordered (true for NaN), like float; the other comparisons are ordered.
#define CPU_DEVICE_HALF_SCALAR_OPERATORS(T)                                  \
  constexpr T operator+(const T& a, const T& b) { return __hadd(a, b); }     \
  constexpr T operator-(const T& a, const T& b) { return __hsub(a, b); }     \
  constexpr T operator*(const T& a, const T& b) { return __hmul(a, b); }     \
  constexpr T operator/(const T& a, const T& b) { return __hdiv(a, b); }     \
  constexpr T& operator+=(T& a, const T& b) { return a = __hadd(a, b); }     \
  constexpr T& operator-=(T& a, const T& b) { return a = __hsub(a, b); }     \
  constexpr T& operator*=(T& a, const T& b) { return a = __hmul(a, b); }     \
  constexpr T& operator/=(T& a, const T& b) { return a = __hdiv(a, b); }     \
  constexpr T operator+(const T& a) { return a; }                            \
  constexpr T operator-(const T& a) { return __hneg(a); }                    \
  constexpr T& operator++(T& a) { return a += T(1.0f); }                     \
  constexpr T& operator--(T& a) { return a -= T(1.0f); }                     \
  constexpr T operator++(T& a, int) {                                        \
    const T old = a;                                                         \
    a += T(1.0f);                                                            \
    return old;                                                              \
  }                                                                          \
  constexpr T operator--(T& a, int) {                                        \
    const T old = a;                                                         \
    a -= T(1.0f);                                                            \
    return old;                                                              \
  }                                                                          \
  constexpr bool operator==(const T& a, const T& b) { return __heq(a, b); }  \
  constexpr bool operator!=(const T& a, const T& b) { return __hneu(a, b); } \
  constexpr bool operator<(const T& a, const T& b) { return __hlt(a, b); }   \
  constexpr bool operator<=(const T& a, const T& b) { return __hle(a, b); }  \
  constexpr bool operator>(const T& a, const T& b) { return __hgt(a, b); }   \
  constexpr bool operator>=(const T& a, const T& b) { return __hge(a, b); }

CPU_DEVICE_HALF_SCALAR_OPERATORS(__half)
CPU_DEVICE_HALF_SCALAR_OPERATORS(__nv_bfloat16)
#undef CPU_DEVICE_HALF_SCALAR_OPERATORS

// Pairs: comparisons hold when they hold for both halves (!= when both halves differ or are unordered).
#define CPU_DEVICE_HALF_PACKED_OPERATORS(T2)                                     \
  constexpr T2 operator+(const T2& a, const T2& b) { return __hadd2(a, b); }     \
  constexpr T2 operator-(const T2& a, const T2& b) { return __hsub2(a, b); }     \
  constexpr T2 operator*(const T2& a, const T2& b) { return __hmul2(a, b); }     \
  constexpr T2 operator/(const T2& a, const T2& b) { return __h2div(a, b); }     \
  constexpr T2& operator+=(T2& a, const T2& b) { return a = __hadd2(a, b); }     \
  constexpr T2& operator-=(T2& a, const T2& b) { return a = __hsub2(a, b); }     \
  constexpr T2& operator*=(T2& a, const T2& b) { return a = __hmul2(a, b); }     \
  constexpr T2& operator/=(T2& a, const T2& b) { return a = __h2div(a, b); }     \
  constexpr T2 operator+(const T2& a) { return a; }                              \
  constexpr T2 operator-(const T2& a) { return __hneg2(a); }                     \
  constexpr bool operator==(const T2& a, const T2& b) { return __hbeq2(a, b); }  \
  constexpr bool operator!=(const T2& a, const T2& b) { return __hbneu2(a, b); } \
  constexpr bool operator<(const T2& a, const T2& b) { return __hblt2(a, b); }   \
  constexpr bool operator<=(const T2& a, const T2& b) { return __hble2(a, b); }  \
  constexpr bool operator>(const T2& a, const T2& b) { return __hbgt2(a, b); }   \
  constexpr bool operator>=(const T2& a, const T2& b) { return __hbge2(a, b); }

CPU_DEVICE_HALF_PACKED_OPERATORS(__half2)
CPU_DEVICE_HALF_PACKED_OPERATORS(__nv_bfloat162)
#undef CPU_DEVICE_HALF_PACKED_OPERATORS
