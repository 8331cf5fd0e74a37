// The float64 exponent-range constants and power-of-two arithmetic shared by the factorisations
// and eigensolvers: eps, safmin and the largest finite value, binary exponents (ilogb,
// ceil_log2), exact rescaling by 2^k with the C library's scalbn semantics and the largest exact
// one, and float64 arithmetic with an unbounded exponent for results at the ends of the range.
// Every rescaling of a matrix or a result in linalg goes through these, so it stays exact.
#pragma once

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <span>

namespace kavrel_ops::application::linalg::scaling::exponent {

inline constexpr double eps = 0x1p-52;
// The smallest positive normal value 2^-1022, found once by halving 1 while the half is non-zero
// and keeps a full significand.
[[nodiscard]] double safmin() noexcept;
// The largest finite value (2 − 2^-52)·2^1023, found once by doubling 1 to the largest finite power
// of two and multiplying by the largest significand.
[[nodiscard]] double dbl_max() noexcept;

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

// A float64 significand with an exponent of its own: m·2^e with m = ±0 or 0.5 ≤ |m| < 1. Each
// operation rounds as float64 arithmetic does in the normal range, and no value overflows or
// underflows, so a computation that would leave the range keeps every bit of its own. An addend
// more than 2^1074 times smaller than the other is lost below the sum's last bit.
struct Wide {
    double m;
    long e;
};
// m·2^e in the form above (frexp leaves ±inf and NaN as they are).
[[nodiscard]] inline Wide normalised(double m, long e) noexcept {
    int carry = 0;
    const double n = std::frexp(m, &carry);
    return {n, n == 0.0 ? 0 : e + carry};
}
[[nodiscard]] inline Wide wide_of(double x) noexcept { return normalised(x, 0); }
[[nodiscard]] inline Wide wide_mul(Wide a, Wide b) noexcept { return normalised(a.m * b.m, a.e + b.e); }
// Requires: b non-zero.
[[nodiscard]] inline Wide wide_div(Wide a, Wide b) noexcept { return normalised(a.m / b.m, a.e - b.e); }
// |a| > |b|, as the magnitudes of float64 values compare.
[[nodiscard]] inline bool wide_abs_greater(Wide a, Wide b) noexcept {
    if (a.m == 0.0 || b.m == 0.0) return b.m == 0.0 && a.m != 0.0;
    return a.e != b.e ? a.e > b.e : std::fabs(a.m) > std::fabs(b.m);
}
[[nodiscard]] Wide wide_sub(Wide a, Wide b) noexcept;
// a·2^k rounded once to float64: ±inf beyond the range, rounded to the subnormal grid below it.
// Past the bounds of int scalbln saturates all the same.
[[nodiscard]] inline double narrow(Wide a, long k = 0) noexcept {
    return std::scalbln(a.m, std::clamp<long>(a.e + k, INT_MIN, INT_MAX));
}
// (a·b)·2^k and (a/b)·2^k as one float64 operation would round them with room for the result:
// once, straight to the subnormal grid where the result lies below the normal range (narrowing a
// product or quotient already rounded to 53 bits would round such a result twice).
// Requires: a and b finite, b non-zero for the quotient.
[[nodiscard]] double narrow_mul(Wide a, Wide b, long k = 0) noexcept;
[[nodiscard]] double narrow_div(Wide a, Wide b, long k = 0) noexcept;

// Watches this thread's float64 arithmetic, from its construction to raised(), for a result
// rounded below the normal range (the IEEE underflow flag: tiny and inexact), and leaves the flag
// as the caller had it when it ends. Arithmetic at a power of two 2^-k that rounds nothing so
// is exactly the arithmetic 2^k higher.
class UnderflowWatch {
public:
    UnderflowWatch() noexcept;
    ~UnderflowWatch();
    UnderflowWatch(const UnderflowWatch&) = delete;
    UnderflowWatch& operator=(const UnderflowWatch&) = delete;
    [[nodiscard]] bool raised() const noexcept;

private:
    std::fexcept_t saved_{};
};

// True where c·u has no bit below 2^-1074, so that fma(c, u, a) is exact wherever its result
// lies below the normal range (see small_results_exact).
[[nodiscard]] bool product_on_grid(double c, double u) noexcept;
// True where every out[i] below the normal range is exactly fma(c, u[i], a[i]) for the a[i] it
// was formed from: c·u[i] has no bit below 2^-1074 (a[i] has none, so the sum is a multiple of
// 2^-1074 below 2^53 of them). Where c·u[i] has such bits, the float64 grid there rounds what the
// same operation 2^s higher keeps: a value of a line scaled by 2^-s has then lost bits that the
// unscaled arithmetic keeps. Requires: u.size() == out.size().
[[nodiscard]] bool small_results_exact(double c, std::span<const double> u, std::span<const double> out) noexcept;

// The largest k ≥ 0 with x·2^-k exact: x's lowest set bit may sink to 2^-1074 and no further.
// no_scale_limit for ±0, which every scale keeps. Requires: x finite.
inline constexpr int no_scale_limit = 1 << 30;
[[nodiscard]] int exact_scale_limit(double x) noexcept;
// The least exact_scale_limit over the values (no_scale_limit for none).
[[nodiscard]] int exact_scale_limit(std::span<const double> values) noexcept;

}  // namespace kavrel_ops::application::linalg::scaling::exponent
