// The float64 exponent-range constants and power-of-two arithmetic shared by the factorisations
// and eigensolvers: eps, safmin and the largest finite value, binary exponents (ilogb,
// ceil_log2), and exact rescaling by 2^k with the C library's scalbn semantics and the largest
// exact one. Every rescaling of a matrix or a result in linalg goes through these, so it stays
// exact. (Arithmetic with an unbounded exponent is linalg::wide.)
#pragma once

#include <cstdint>
#include <span>

namespace kavrel_ops::application::linalg::scaling::exponent {

// Written as literals, not found by halving or doubling at first use: such a loop runs in its
// first caller's floating-point mode, where under directed rounding it never ends (an overflow
// rounds to the largest finite value, half of 2^-1074 rounds up to it) and under flush-to-zero
// or denormals-are-zero it stops one binade high, and a cached value would hold that for the process.
inline constexpr double eps = 0x1p-52;
// The smallest positive normal value 2^-1022.
inline constexpr double safmin = 0x1p-1022;
// The largest finite value (2 − 2^-52)·2^1023.
inline constexpr double dbl_max = 0x1.fffffffffffffp1023;

// A shift far beyond the float64 range: it takes every finite non-zero value to zero or
// infinity as any larger one would, so a wider shift is cut to it before it is narrowed to int.
inline constexpr long out_of_range_shift = 1L << 20;

// x·2^k as the C library's scalbn computes it: exact unless the result overflows or falls
// below the normal range, where it is rounded once.
[[nodiscard]] double scalbn(double x, int k) noexcept;

// The binary exponent of the leading bit of |x| (floor(log2 |x|) without rounding, also for a
// subnormal x). Requires: x finite and non-zero.
[[nodiscard]] int ilogb(double x) noexcept;

// The smallest c with 2^c ≥ n; 0 for n ≤ 1.
[[nodiscard]] int ceil_log2(std::uint64_t n) noexcept;

// The exponent of the leading bit of x, plus one unless x is an exact power of two.
// Requires: x positive and finite.
[[nodiscard]] int ceil_log2(double x) noexcept;

// values[i] := values[i]·2^k for every entry, each with scalbn.
void scale_by_power_of_two(std::span<double> values, int k) noexcept;

// The largest k ≥ 0 with x·2^-k exact: x's lowest set bit may sink to 2^-1074 and no further.
// no_scale_limit for ±0, which every scale keeps. Requires: x finite.
inline constexpr int no_scale_limit = 1 << 30;
[[nodiscard]] int exact_scale_limit(double x) noexcept;
// The least exact_scale_limit over the values (no_scale_limit for none).
[[nodiscard]] int exact_scale_limit(std::span<const double> values) noexcept;

}  // namespace kavrel_ops::application::linalg::scaling::exponent
