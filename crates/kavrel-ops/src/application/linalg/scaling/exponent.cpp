/*
 * Wraps the C library's scalbn and ilogb and builds on them the ceiling of log2 for counts and for
 * positive doubles, in-place scaling of a buffer by 2^k, and the largest exact downscale of a
 * value, read from its bit pattern.
 */
#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kavrel_ops::application::linalg::scaling::exponent {

double scalbn(double x, int k) noexcept { return std::scalbn(x, k); }

int ilogb(double x) noexcept { return std::ilogb(x); }

int ceil_log2(std::uint64_t n) noexcept {
    if (n <= 1) return 0;
    // n − 1 has exactly ceil(log2 n) bits: n = 5 gives bit_width(4) = 3 and 2^3 = 8 ≥ 5, while n =
    // 4 gives bit_width(3) = 2.
    return static_cast<int>(std::bit_width(n - 1));
}

int ceil_log2(double x) noexcept {
    const int e = ilogb(x);
    return scalbn(1.0, e) == x ? e : e + 1;
}

void scale_by_power_of_two(std::span<double> values, int k) noexcept {
    for (double& v : values) v = scalbn(v, k);
}

int exact_scale_limit(double x) noexcept {
    constexpr std::uint64_t fraction_bits = (std::uint64_t{1} << 52) - 1;
    const std::uint64_t magnitude = std::bit_cast<std::uint64_t>(x) & ~(std::uint64_t{1} << 63);
    if (magnitude == 0) return no_scale_limit;
    const auto biased = static_cast<int>(magnitude >> 52);
    const std::uint64_t fraction = magnitude & fraction_bits;
    // A subnormal is fraction·2^-1074; a normal (2^52 + fraction)·2^(biased − 1075).
    if (biased == 0) return std::countr_zero(fraction);
    // The OR restores the implicit leading bit, so a zero fraction counts 52 zeros. For example,
    // 1.0 has biased 1023 and gives 52 + 1023 − 1 = 1074, and 1.0·2^-1074 is the least subnormal.
    return std::countr_zero(fraction | (fraction_bits + 1)) + biased - 1;
}

int exact_scale_limit(std::span<const double> values) noexcept {
    int limit = no_scale_limit;
    for (double v : values) limit = std::min(limit, exact_scale_limit(v));
    return limit;
}

}  // namespace kavrel_ops::application::linalg::scaling::exponent
