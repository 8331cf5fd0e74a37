// Float64 arithmetic with an unbounded exponent: a value is a float64 significand and a binary
// exponent of its own, and every operation rounds its significand to 53 bits as float64
// arithmetic does in the normal range, so nothing overflows or underflows. Where float64 itself
// raises no overflow or underflow, each operation gives its bits exactly; a power of two 2^k
// commutes with every operation. The way back to float64 rounds each value once. The range
// fallback of the factorisations computes in it (see linalg/range.hpp).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace kavrel_ops::application::linalg::wide {

// m·2^e: 1 ≤ |m| < 2, or m = ±0, ±inf or NaN with e = 0. Exponents saturate at ±exponent_limit,
// which no float64 result comes near, so a chain of exponents that would pass it (products of
// products of ever smaller fill-in) stays defined; a value held there is ±0 or ±inf in float64.
struct Wide {
    double m;
    long e;
};

inline constexpr long exponent_limit = long{1} << 50;

// Implementation details

namespace detail {

inline constexpr std::uint64_t exponent_field = std::uint64_t{0x7ff} << 52;
inline constexpr std::uint64_t unit_exponent = std::uint64_t{1023} << 52;

// r·2^e with r zero, infinite, NaN or normal: the significand operations below never form a
// subnormal. The exponent field is read from the bits, which costs less than frexp's call.
[[nodiscard]] inline Wide normalised(double r, long e) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(r);
    const auto biased = static_cast<long>((bits & exponent_field) >> 52);
    if (biased == 0 || biased == 0x7ff) [[unlikely]]
        return {r, 0};
    const long shifted = e + (biased - 1023);
    return {std::bit_cast<double>((bits & ~exponent_field) | unit_exponent),
            shifted < -exponent_limit ? -exponent_limit : shifted > exponent_limit ? exponent_limit : shifted};
}

// 2^k for −1022 ≤ k ≤ 1023.
[[nodiscard]] inline double power_of_two(long k) noexcept {
    return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// A nonzero finite significand: its exponent field is 1023's.
[[nodiscard]] inline bool ordinary(double m) noexcept {
    return (std::bit_cast<std::uint64_t>(m) & exponent_field) == unit_exponent;
}

// Where the product's and c's exponents lie further apart than this, the smaller only decides
// how a tie rounds, or nothing (see fma).
inline constexpr long apart = 200;

// fma for the operands the inline part does not take.
[[nodiscard]] Wide fma_rest(Wide a, Wide b, Wide c) noexcept;

}  // namespace detail

// x exactly.
[[nodiscard]] inline Wide of(double x) noexcept {
    if (std::fpclassify(x) == FP_SUBNORMAL) return detail::normalised(x * 0x1p64, -64);
    return detail::normalised(x, 0);
}

// 0.0 − a, as float64 forms it: +0 for either zero.
[[nodiscard]] inline Wide zero_minus(Wide a) noexcept { return {0.0 - a.m, a.e}; }
// −a: the other sign, zeros included.
[[nodiscard]] inline Wide negated(Wide a) noexcept { return {-a.m, a.e}; }

// a·b and a/b, each rounded once. Significands in [1, 2) give a product in [1, 4) and a quotient
// in (1/2, 2): normal, with the IEEE results for zero, infinite and NaN operands.
[[nodiscard]] inline Wide mul(Wide a, Wide b) noexcept { return detail::normalised(a.m * b.m, a.e + b.e); }
[[nodiscard]] inline Wide div(Wide a, Wide b) noexcept { return detail::normalised(a.m / b.m, a.e - b.e); }

// a·b + c rounded once, as std::fma rounds it with room for the result. Inline where all three
// are nonzero and finite and c lies within 2^200 of the product, where c·2^d is exact and one
// fma of the significands rounds the sum (the fallback's eliminations spend their time here).
[[nodiscard]] inline Wide fma(Wide a, Wide b, Wide c) noexcept {
    const long e = a.e + b.e, d = c.e - e;
    if (detail::ordinary(a.m) && detail::ordinary(b.m) && detail::ordinary(c.m) &&
        static_cast<unsigned long>(d + detail::apart) <= 2 * detail::apart) [[likely]]
        return detail::normalised(std::fma(a.m, b.m, c.m * detail::power_of_two(d)), e);
    return detail::fma_rest(a, b, c);
}

// a + b and a − b, each rounded once (an fma with ±1, whose product is exact).
[[nodiscard]] inline Wide add(Wide a, Wide b) noexcept { return fma(a, of(1.0), b); }
[[nodiscard]] inline Wide sub(Wide a, Wide b) noexcept { return fma(b, of(-1.0), a); }

// c − Σ x[t]·y[t] over t < count in eight lanes: lane 0 starts at c and the others at +0, term t
// goes into lane t mod 8 by one fma of −x[t], then the lanes are added in halves, lane k + lane
// k+4, then k + k+2, then 0 + 1. Eight chains a term apart keep the rounding error of a long sum
// an eighth as large as one chain's and run side by side, and c − x[0]·y[0] alone is rounded
// once (a difference that cancels, a pivot's, keeps its bits).
[[nodiscard]] Wide sub_dot(Wide c, const Wide* x, const Wide* y, std::size_t count) noexcept;

// The square root, rounded once. A negative operand gives NaN.
[[nodiscard]] Wide sqrt(Wide a) noexcept;

// a·2^k exactly, the exponent saturating as every other one does.
[[nodiscard]] inline Wide scaled(Wide a, long k) noexcept {
    if (!std::isnormal(a.m)) return a;
    const long e = a.e + k;
    return {a.m, e < -exponent_limit ? -exponent_limit : e > exponent_limit ? exponent_limit : e};
}

// e^x for a finite x, as 2^k·e^r with k the integer nearest x/ln 2 and r = x − k·ln 2 taken in two
// parts (k times the first is exact): e^r cannot leave the range, so e^x keeps its 53 bits where
// std::exp would overflow or round it below the normal range. Past |x| = 2^40 (far beyond the
// range of any product of float64 values) x is taken as ±2^40. NaN stays NaN.
[[nodiscard]] Wide exp(double x) noexcept;

// |a| > |b|, as the magnitudes of float64 values compare (false where either is NaN).
[[nodiscard]] inline bool greater_magnitude(Wide a, Wide b) noexcept {
    if (!std::isnormal(a.m) || !std::isnormal(b.m) || a.e == b.e) return std::fabs(a.m) > std::fabs(b.m);
    return a.e > b.e;
}

// The way back to float64, each value rounded once: ±inf beyond the range, rounded straight to
// the subnormal grid (or ±0) below it. narrow_mul and narrow_div round a product or quotient of
// two values once, as one float64 operation with room for its operands would: narrowing the
// 53-bit product would round a result below the normal range twice.
[[nodiscard]] double narrow(Wide a) noexcept;
// out[i] := a[i] where every a[i] is a finite float64 (normal, subnormal or zero), else false.
// Requires: out.size() == a.size().
[[nodiscard]] bool narrow_exactly(std::span<const Wide> a, std::span<double> out) noexcept;
[[nodiscard]] double narrow_mul(Wide a, Wide b) noexcept;
[[nodiscard]] double narrow_div(Wide a, Wide b) noexcept;

// The operations of the eliminations written once over their number type (lu::eliminate, the
// Cholesky factor, bunch_kaufman): on double each is one rounded float64 operation, on Wide the
// same operation with an unbounded exponent.
namespace ops {

inline double magnitude(double x) noexcept { return std::fabs(x); }
inline Wide magnitude(Wide x) noexcept { return {std::fabs(x.m), x.e}; }
// For magnitudes (non-negative), as the float64 comparisons a > b and a ≥ b.
inline bool greater(double a, double b) noexcept { return a > b; }
inline bool greater(Wide a, Wide b) noexcept { return greater_magnitude(a, b); }
inline bool at_least(double a, double b) noexcept { return a >= b; }
inline bool at_least(Wide a, Wide b) noexcept { return !greater_magnitude(b, a); }
inline bool is_zero(double x) noexcept { return x == 0.0; }
inline bool is_zero(Wide x) noexcept { return x.m == 0.0; }
// x > 0, false for NaN.
inline bool positive(double x) noexcept { return x > 0.0; }
inline bool positive(Wide x) noexcept { return x.m > 0.0; }
inline double times(double a, double b) noexcept { return a * b; }
inline Wide times(Wide a, Wide b) noexcept { return mul(a, b); }
inline double over(double a, double b) noexcept { return a / b; }
inline Wide over(Wide a, Wide b) noexcept { return div(a, b); }
inline double plus(double a, double b) noexcept { return a + b; }
inline Wide plus(Wide a, Wide b) noexcept { return add(a, b); }
inline double minus(double a, double b) noexcept { return a - b; }
inline Wide minus(Wide a, Wide b) noexcept { return sub(a, b); }
inline double negative(double x) noexcept { return -x; }
inline Wide negative(Wide x) noexcept { return negated(x); }
// 0.0 − x: +0 for either zero, as an elimination's multiplier coefficient.
inline double from_zero(double x) noexcept { return 0.0 - x; }
inline Wide from_zero(Wide x) noexcept { return zero_minus(x); }
inline double root(double x) noexcept { return std::sqrt(x); }
inline Wide root(Wide x) noexcept { return sqrt(x); }
// The float64 value x in the number type.
template <class Num>
[[nodiscard]] Num constant(double x) noexcept {
    if constexpr (std::is_same_v<Num, double>) {
        return x;
    } else {
        return of(x);
    }
}

}  // namespace ops

}  // namespace kavrel_ops::application::linalg::wide
