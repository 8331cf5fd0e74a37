#include "kavrel_ops/application/linalg/wide.hpp"

#include <algorithm>
#include <cmath>

namespace kavrel_ops::application::linalg::wide {

namespace detail {

Wide fma_rest(Wide a, Wide b, Wide c) noexcept {
    // A zero, infinite or NaN operand: the IEEE result, with the exponent of whichever side the
    // result keeps (every significand operation below is exact or rounds like the wide one).
    if (!std::isnormal(a.m) || !std::isnormal(b.m)) return normalised(std::fma(a.m, b.m, c.m), c.e);
    const long e = a.e + b.e;
    if (!std::isnormal(c.m)) return normalised(std::fma(a.m, b.m, c.m), e);
    // The exact product p has 106 bits at most, |p| in [2^e, 2^(e+2)).
    const long d = c.e - e;
    // |p| < 2^-198·|c|: below a quarter of c's last place, so c is the rounded sum.
    if (d > apart) return c;
    // |c| < 2^-199·|p|: c lies below p's last bit and only breaks a tie of p's rounding, as any
    // value of its sign down there does; closer, c·2^d is exact and one fma rounds the sum.
    return normalised(std::fma(a.m, b.m, c.m * power_of_two(d < -apart ? -apart : d)), e);
}

}  // namespace detail

Wide sub_dot(Wide c, const Wide* x, const Wide* y, std::size_t count) noexcept {
    constexpr std::size_t lanes = 8;
    Wide lane[lanes];
    lane[0] = c;
    for (std::size_t k = 1; k < lanes; ++k) lane[k] = of(0.0);
    std::size_t t = 0;
    for (; t + lanes <= count; t += lanes)
        for (std::size_t k = 0; k < lanes; ++k) lane[k] = fma(negated(x[t + k]), y[t + k], lane[k]);
    for (std::size_t k = 0; t + k < count; ++k) lane[k] = fma(negated(x[t + k]), y[t + k], lane[k]);
    for (std::size_t half = lanes / 2; half > 0; half /= 2)
        for (std::size_t k = 0; k < half; ++k) lane[k] = add(lane[k], lane[k + half]);
    return lane[0];
}

Wide sqrt(Wide a) noexcept {
    if (!std::isnormal(a.m) || a.m < 0.0) return {std::sqrt(a.m), 0};
    // An even exponent halves exactly; 2m of an odd one is exact in [2, 4).
    const long odd = a.e & 1;
    return detail::normalised(std::sqrt(odd != 0 ? 2.0 * a.m : a.m), (a.e - odd) / 2);
}

Wide exp(double x) noexcept {
    if (std::isnan(x)) return {x, 0};
    constexpr double bound = 0x1p40;
    constexpr double log2e = 0x1.71547652b82fep0;
    // ln 2 = ln2_hi + ln2_lo with 32 significant bits in ln2_hi: k·ln2_hi is exact for |k| < 2^21,
    // and x − k·ln2_hi then too (the two are within a factor 2 of each other, or k = 0).
    constexpr double ln2_hi = 0x1.62e42feep-1;
    constexpr double ln2_lo = 0x1.a39ef35793c76p-33;
    const double y = std::clamp(x, -bound, bound);
    const double k = std::nearbyint(y * log2e);
    const double r = (y - k * ln2_hi) - k * ln2_lo;
    return detail::normalised(std::exp(r), static_cast<long>(k));
}

double narrow(Wide a) noexcept { return std::scalbln(a.m, a.e); }

bool narrow_exactly(std::span<const Wide> a, std::span<double> out) noexcept {
    for (std::size_t i = 0; i < a.size(); ++i) {
        out[i] = narrow(a[i]);
        const Wide back = of(out[i]);
        if (!std::isfinite(out[i]) || back.m != a[i].m || back.e != a[i].e) return false;
    }
    return true;
}

namespace {

// Results with an exponent from here up are normal or beyond the range: rounded to 53 bits and
// then scaled, which is exact or overflows as the one operation would.
constexpr long normal_exponent = -1000;
// Below this one the result is under a quarter of 2^-1074 (both significands lie in [1, 2)): ±0.
constexpr long zero_exponent = -1100;

// op(a, b)·2^e for significands a, b in [1, 2), op a product or a quotient, rounded once.
// Below the normal range a carries 2^-1000 and b the rest of e, both still exact and normal, so
// that the one operation rounds the result straight to the subnormal grid. `b_power` is +1 for a
// product (b·2^(e+1000)) and −1 for a quotient (b·2^-(e+1000)).
template <class Op>
double narrow_op(Wide a, Wide b, long e, Op op, int b_power) noexcept {
    if (!std::isnormal(a.m) || !std::isnormal(b.m)) return op(a.m, b.m);
    if (e >= normal_exponent) return std::scalbln(op(a.m, b.m), e);
    if (e < zero_exponent) return op(a.m, b.m) * 0.0;
    const long rest = e - normal_exponent;
    return op(a.m * detail::power_of_two(normal_exponent), b.m * detail::power_of_two(b_power * rest));
}

}  // namespace

double narrow_mul(Wide a, Wide b) noexcept {
    return narrow_op(a, b, a.e + b.e, [](double x, double y) { return x * y; }, 1);
}

double narrow_div(Wide a, Wide b) noexcept {
    return narrow_op(a, b, a.e - b.e, [](double x, double y) { return x / y; }, -1);
}

}  // namespace kavrel_ops::application::linalg::wide
