/*
 * Helpers for linear solves: building a result vector after checking b's length, reading strided
 * 1-D views, and triangular substitutions with n×n row-major factors of Wide values. The upper and
 * transposed-lower substitutions also write a narrowed double per row.
 */
#include "kavrel_ops/application/linalg/systems.hpp"

#include <algorithm>
#include <cmath>

namespace kavrel_ops::application::linalg::systems {

namespace err = kavrel::domain::error;
namespace sw = linalg::wide;

Result<Array<double, 1>> solution_vector(std::uint64_t n, const ArrayView<double, 1>& b) {
    auto x = Array<double, 1>::from_elem({n});
    const std::uint64_t len = b.layout.shape[0];
    // A b whose length differs from n returns ShapeMismatch with b's length first and n second. x
    // is allocated before the check.
    if (len != n) return std::unexpected(err::KavrelError(err::ShapeMismatch{{len}, {n}}));
    return x;
}

double element(const ArrayView<double, 1>& v, std::uint64_t i) {
    // The arithmetic is signed, so a negative stride reads backward from offset.
    const auto at = static_cast<std::int64_t>(v.layout.offset) + static_cast<std::int64_t>(i) * v.layout.strides[0];
    return v.ptr[at];
}

void wide_lower_solve(std::span<const Wide> f, std::uint64_t n, bool unit, std::span<Wide> x) noexcept {
    // A leading run of +0 stays +0 and adds only +0 terms to the rows below, which change no sum
    // (no −0 among them to turn into +0): the unit columns of an inverse start there.
    const auto plus_zero = [](Wide v) { return v.m == 0.0 && !std::signbit(v.m); };
    // The +0 skip applies only when no entry anywhere in x is −0.
    const bool no_minus_zero = std::none_of(x.begin(), x.end(), [](Wide v) { return v.m == 0.0 && std::signbit(v.m); });
    std::uint64_t first = 0;
    while (no_minus_zero && first < n && plus_zero(x[first])) ++first;
    // For x = {+0, +0, 1}: first = 2, rows 0 and 1 stay +0, and row 2 starts its sum at column 2.
    for (std::uint64_t i = first; i < n; ++i) {
        Wide h = x[i];
        for (std::uint64_t k = first; k < i; ++k) h = sw::fma(sw::negated(f[i * n + k]), x[k], h);
        // unit skips the division by the diagonal.
        x[i] = unit ? h : sw::div(h, f[i * n + i]);
    }
}

void wide_upper_solve(std::span<const Wide> f, std::uint64_t n, std::span<Wide> x, std::span<double> out) noexcept {
    for (std::uint64_t i = n; i-- > 0;) {
        Wide h = x[i];
        for (std::uint64_t k = i + 1; k < n; ++k) h = sw::fma(sw::negated(f[i * n + k]), x[k], h);
        x[i] = sw::div(h, f[i * n + i]);
        // x keeps the wide quotient for the rows above, and out gets the narrowed one.
        out[i] = sw::narrow_div(h, f[i * n + i]);
    }
}

void wide_lower_transposed_solve(std::span<const Wide> f, std::uint64_t n, std::span<Wide> x,
                                 std::span<double> out) noexcept {
    for (std::uint64_t i = n; i-- > 0;) {
        Wide h = x[i];
        // Reads column i below the diagonal, so the lower-triangular f acts as its transpose in
        // this back substitution.
        for (std::uint64_t k = i + 1; k < n; ++k) h = sw::fma(sw::negated(f[k * n + i]), x[k], h);
        x[i] = sw::div(h, f[i * n + i]);
        out[i] = sw::narrow_div(h, f[i * n + i]);
    }
}

}  // namespace kavrel_ops::application::linalg::systems
