/*
 * Moves a matrix's largest magnitude amax into a window by an exact power of two, and undoes that
 * scaling on results. gate_copy takes a row-major working copy and its amax. balanced,
 * balanced_by_rows and balanced_below_overflow each build a Window (from a solver's bound, from
 * the row count, or from the larger side) and pass it to balanced_in. balanced_in checks the
 * window, gets k from balancing_exponent and returns NoScaling or the copy scaled by 2^-k.
 * balance_below_overflow and balance_in_place do the same on a caller's buffer, and restore
 * multiplies results by 2^k and checks that they stay finite.
 */
#include "kavrel_ops/application/linalg/scaling/gate.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kavrel_ops/application/linalg/scaling/exponent.hpp"
#include "kavrel_ops/application/linalg/scaling/norm_ratio.hpp"
#include "kavrel_ops/application/linalg/working.hpp"

namespace kavrel_ops::application::linalg::scaling::gate {

namespace ex = exponent;
using kavrel::domain::error::fail_invariant;

std::int32_t exponent_of(const GateOutcome& outcome) noexcept {
    const Scaled* s = std::get_if<Scaled>(&outcome);
    return s ? s->k : 0;
}

ArrayView<double, 2> operand(const GateOutcome& outcome, const ArrayView<double, 2>& input) {
    if (const Scaled* s = std::get_if<Scaled>(&outcome)) return ArrayView<double, 2>::of(s->matrix);
    return input;
}

std::optional<std::int32_t> balancing_exponent(double value, double lo, double hi) {
    // The negated test also rejects NaN, which compares false with everything.
    if (!(value > 0.0) || !std::isfinite(value))
        fail_invariant("invariant: a balanced magnitude is positive and finite");
    if (lo <= value && value <= hi) return std::nullopt;
    // Both searches start at the difference of the binary exponents, which is within one or two
    // shifts of the answer, and the tests are monotone in the shift, so the loops are short.
    if (value > hi) {
        if (!(hi > 0.0)) fail_invariant("invariant: the upper bound of a window is positive");
        const auto fits = [&](int j) { return ex::scalbn(value, -j) <= hi; };
        int j = std::max(1, ex::ilogb(value) - ex::ilogb(hi));
        while (!fits(j)) ++j;
        while (j > 1 && fits(j - 1)) --j;
        return j;
    }
    // This branch is reached only with value < lo, so lo is positive here. It must also be finite
    // for ilogb and for the loop to end.
    if (!std::isfinite(lo)) fail_invariant("invariant: the lower bound of a window is finite");
    const auto reaches = [&](int j) { return ex::scalbn(value, j) >= lo; };
    int j = std::max(1, ex::ilogb(lo) - ex::ilogb(value));
    while (!reaches(j)) ++j;
    while (j > 1 && reaches(j - 1)) --j;
    // The result is negative for an upward scale: scaled() multiplies by 2^-k, which here is 2^j.
    return -j;
}

Result<void> check_window(const Window& window) {
    // Both checks run before any exponent is sought, so an unusable window fails even for a matrix
    // that needs no scaling.
    if (window.lo > window.hi) return kavrel::domain::error::overflow(order_exceeds_range);
    if (window.floor > window.hi) return kavrel::domain::error::overflow(floor_exceeds_range);
    return {};
}

std::optional<std::int32_t> window_exponent(double amax, const Window& window) {
    // The floor lifts the lower bound, so an amax in [lo, floor) is scaled up as well.
    return balancing_exponent(amax, std::max(window.floor, window.lo), window.hi);
}

double window_lo() noexcept {
    const double s = std::sqrt(ex::safmin / ex::eps);
    // 2^-1022/2^-52 = 2^-970 has an exact square root 2^-485, and adding eps·s gives the next
    // float64 above it.
    return s + ex::eps * s;
}

double window_hi(std::int32_t w) noexcept {
    const double s = std::sqrt(ex::scalbn(ex::dbl_max, w));
    return s - ex::eps * s;
}

namespace {

// max |entry| when every entry is finite and one is non-zero: the magnitudes the gate may scale.
std::optional<double> scalable_amax(std::span<const double> entries) {
    const auto amax = working::max_abs_if_finite(entries);
    // An all-zero matrix is left unscaled, since no power of two moves 0 into a window.
    if (!amax || *amax == 0.0) return std::nullopt;
    return amax;
}

Window rows_window(std::uint64_t rows) {
    // For 1000 rows, ceil_log2 is 10, so hi ≈ sqrt(2^1024·2^-10) = 2^507.
    return {window_lo(), window_hi(-ex::ceil_log2(std::max<std::uint64_t>(rows, 1))), ex::safmin / ex::eps};
}

Window overflow_window(std::uint64_t rows, std::uint64_t cols) {
    const int c = ex::ceil_log2(std::max<std::uint64_t>({rows, cols, 1}));
    // For a 100×100 matrix, c = 7, so the top is DBL_MAX·2^-22, which is DBL_MAX/(256·N²) with N²
    // taken as 2^14.
    return {window_lo(), ex::scalbn(ex::dbl_max, -(8 + 2 * c)), ex::safmin / ex::eps};
}

// check_window, then the exponent that brings amax into the window (none: it is inside).
Result<std::optional<std::int32_t>> exponent_in(double amax, const Window& window) {
    if (auto checked = check_window(window); !checked) return std::unexpected(std::move(checked.error()));
    return window_exponent(amax, window);
}

// The copy scaled into `window`, or NoScaling.
Result<GateOutcome> balanced_in(std::optional<GateCopy>&& copy, const Window& window) {
    if (!copy) return NoScaling{};
    const auto k = exponent_in(copy->amax, window);
    if (!k) return std::unexpected(k.error());
    // An amax already inside the window discards the copy and gives NoScaling.
    if (!*k) return NoScaling{};
    return scaled(std::move(*copy), **k);
}

}  // namespace

std::optional<GateCopy> gate_copy(const ArrayView<double, 2>& view) {
    const std::uint64_t rows = view.rows(), cols = view.cols();
    if (rows == 0 || cols == 0) return std::nullopt;
    // The gate works on a copy, so the caller's view is never written; scaled() later scales this
    // copy in place.
    std::vector<double> entries = working::working_copy(view);
    const std::optional<double> amax = scalable_amax(entries);
    if (!amax) return std::nullopt;
    return GateCopy{std::move(entries), rows, cols, *amax};
}

GateOutcome scaled(GateCopy&& copy, std::int32_t k) {
    // A positive k scales down and a negative k scales up.
    ex::scale_by_power_of_two(copy.entries, -k);
    auto matrix = kavrel::domain::error::expect(Array<double, 2>::from_vec({copy.rows, copy.cols}, std::move(copy.entries)),
                                                "invariant: a copy of a view keeps its shape and length");
    return Scaled{std::move(matrix), k};
}

Result<GateOutcome> balanced(const ArrayView<double, 2>& view, Bound bound) {
    std::optional<GateCopy> copy = gate_copy(view);
    if (!copy) return NoScaling{};
    const std::int32_t r = norm_ratio::norm_ratio_log2(copy->entries, copy->amax);
    const BoundTerms terms = bound(copy->rows, copy->cols, r);
    const std::int32_t u = norm_ratio::half_ceil_log2(terms.order);
    // A lower bound of log2(‖A‖_F / amax) from the same sum, with its error taken off.
    std::int32_t c = 0;
    if (const auto sum = norm_ratio::RatioSum::of(copy->entries, copy->amax))
        c = std::max(sum->exponent + ex::ilogb((1.0 - 2.0 * sum->bound) * sum->mantissa), 0) / 2;
    return balanced_in(std::move(copy), {window_lo(), window_hi(terms.hi_shift), ex::scalbn(ex::safmin / ex::eps, u - c)});
}

Result<GateOutcome> balanced_by_rows(const ArrayView<double, 2>& view) {
    return balanced_in(gate_copy(view), rows_window(view.rows()));
}

Result<GateOutcome> balanced_below_overflow(const ArrayView<double, 2>& view) {
    return balanced_in(gate_copy(view), overflow_window(view.rows(), view.cols()));
}

Result<std::int32_t> balance_below_overflow(std::span<double> entries, std::uint64_t rows, std::uint64_t cols) {
    const std::optional<double> amax = scalable_amax(entries);
    // A buffer with an infinite or NaN entry, or with no non-zero entry, is left as it is, with
    // exponent 0.
    if (!amax) return 0;
    return balance_in_place(entries, *amax, overflow_window(rows, cols));
}

Result<std::int32_t> balance_in_place(std::span<double> entries, double amax, const Window& window) {
    const auto k = exponent_in(amax, window);
    if (!k) return std::unexpected(k.error());
    if (!*k) return 0;
    // The entries are already scaled here; the caller undoes this with restore(…, k, …).
    ex::scale_by_power_of_two(entries, -**k);
    return **k;
}

Result<void> restore(std::span<double> values, std::int32_t k, const char* reason) {
    // All values are multiplied before any is checked, so on an overflow error they are left
    // scaled.
    ex::scale_by_power_of_two(values, k);
    for (double v : values)
        if (!std::isfinite(v)) return kavrel::domain::error::overflow(reason);
    return {};
}

Result<void> restore_if_scaled(std::span<double> values, std::int32_t k, const char* reason) {
    // With k = 0 the values are never read, so infinities that an unscaled solver produced pass
    // through without an error.
    if (k == 0) return {};
    return restore(values, k, reason);
}

}  // namespace kavrel_ops::application::linalg::scaling::gate
