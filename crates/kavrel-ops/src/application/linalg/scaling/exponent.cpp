#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

#include <algorithm>
#include <cfenv>
#include <bit>
#include <climits>
#include <cmath>

namespace kavrel_ops::application::linalg::scaling::exponent {

namespace {

double halve_to_safmin() noexcept {
    double value = 1.0;
    for (;;) {
        const double half = value * 0.5;
        if (half == 0.0 || half + half * eps == half) return value;
        value = half;
    }
}

double double_to_max() noexcept {
    double value = 1.0;
    for (;;) {
        const double twice = value * 2.0;
        if (!std::isfinite(twice)) return value * 1.9999999999999998;
        value = twice;
    }
}

}  // namespace

double safmin() noexcept {
    static const double value = halve_to_safmin();
    return value;
}

double dbl_max() noexcept {
    static const double value = double_to_max();
    return value;
}

double scalbn(double x, int k) noexcept { return std::scalbn(x, k); }

int ilogb(double x) noexcept { return std::ilogb(x); }

int ceil_log2(std::uint64_t n) noexcept {
    if (n <= 1) return 0;
    return static_cast<int>(std::bit_width(n - 1));
}

int ceil_log2(double x) noexcept {
    const int e = ilogb(x);
    return scalbn(1.0, e) == x ? e : e + 1;
}

void scale_by_power_of_two(std::span<double> values, int k) noexcept {
    for (double& v : values) v = scalbn(v, k);
}

Wide wide_sub(Wide a, Wide b) noexcept {
    if (b.m == 0.0) return {a.m - b.m, a.e};  // −0 − (−0) is +0
    if (a.m == 0.0) return {-b.m, b.e};
    // The smaller operand is aligned to the larger one's exponent; past 2^-1100 it is below every
    // bit of the difference.
    constexpr long lost = 1100;
    if (a.e >= b.e) return normalised(a.m - std::scalbn(b.m, static_cast<int>(-std::min(a.e - b.e, lost))), a.e);
    return normalised(std::scalbn(a.m, static_cast<int>(-std::min(b.e - a.e, lost))) - b.m, b.e);
}

namespace {

// Results with an exponent from here up are normal or beyond the range: rounded to 53 bits and
// then scaled, which is exact or overflows as the one operation would.
constexpr long normal_exponent = -1000;
// Below this one the result is under half of 2^-1074 (both significands lie in [0.5, 1)): ±0.
constexpr long zero_exponent = -1100;

// op(a, b)·2^e for significands a, b in [0.5, 1), op a product or a quotient, rounded once.
// Below the normal range a carries 2^-1000 and b the rest of e, both still exact and normal, so
// that the one operation rounds the result straight to the subnormal grid. `b_power` is +1 for a
// product (b·2^(e+1000)) and −1 for a quotient (b·2^-(e+1000)).
template <class Op>
double narrow_op(double a, double b, long e, Op op, int b_power) noexcept {
    if (e >= normal_exponent) return std::scalbln(op(a, b), std::min<long>(e, INT_MAX));
    if (e < zero_exponent) return op(a, b) * 0.0;
    const int rest = static_cast<int>(e - normal_exponent);
    return op(std::scalbn(a, static_cast<int>(normal_exponent)), std::scalbn(b, b_power * rest));
}

}  // namespace

double narrow_mul(Wide a, Wide b, long k) noexcept {
    return narrow_op(a.m, b.m, a.e + b.e + k, [](double x, double y) { return x * y; }, 1);
}

double narrow_div(Wide a, Wide b, long k) noexcept {
    return narrow_op(a.m, b.m, a.e - b.e + k, [](double x, double y) { return x / y; }, -1);
}

int exact_scale_limit(double x) noexcept {
    constexpr std::uint64_t fraction_bits = (std::uint64_t{1} << 52) - 1;
    const std::uint64_t magnitude = std::bit_cast<std::uint64_t>(x) & ~(std::uint64_t{1} << 63);
    if (magnitude == 0) return no_scale_limit;
    const auto biased = static_cast<int>(magnitude >> 52);
    const std::uint64_t fraction = magnitude & fraction_bits;
    // A subnormal is fraction·2^-1074; a normal (2^52 + fraction)·2^(biased − 1075).
    if (biased == 0) return std::countr_zero(fraction);
    return std::countr_zero(fraction | (fraction_bits + 1)) + biased - 1;
}

int exact_scale_limit(std::span<const double> values) noexcept {
    int limit = no_scale_limit;
    for (double v : values) limit = std::min(limit, exact_scale_limit(v));
    return limit;
}

UnderflowWatch::UnderflowWatch() noexcept {
    std::fegetexceptflag(&saved_, FE_UNDERFLOW);
    std::feclearexcept(FE_UNDERFLOW);
}

UnderflowWatch::~UnderflowWatch() { std::fesetexceptflag(&saved_, FE_UNDERFLOW); }

bool UnderflowWatch::raised() const noexcept { return std::fetestexcept(FE_UNDERFLOW) != 0; }

bool product_on_grid(double c, double u) noexcept {
    // A zero's limit is no_scale_limit: the sum is taken in long, where two of them fit.
    return static_cast<long>(exact_scale_limit(c)) + exact_scale_limit(u) >= 1074;
}

bool small_results_exact(double c, std::span<const double> u, std::span<const double> out) noexcept {
    for (std::size_t i = 0; i < out.size(); ++i)
        if (std::fabs(out[i]) < 0x1p-1022 && !product_on_grid(c, u[i])) return false;
    return true;
}

}  // namespace kavrel_ops::application::linalg::scaling::exponent
