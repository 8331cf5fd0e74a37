#include "kavrel_ops/application/linalg/working.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "kavrel/domain/checked/arithmetic.hpp"
#include "kavrel/application/view/contiguous.hpp"
#include "kavrel/domain/layout/layout.hpp"

namespace kavrel_ops::application::linalg::working {

namespace err = kavrel::domain::error;

namespace checked = kavrel::domain::checked;

Result<std::uint64_t> square_order(std::uint64_t rows, std::uint64_t cols) {
    if (rows != cols) return std::unexpected(err::KavrelError(err::ShapeMismatch{{rows, cols}, {rows, rows}}));
    return rows;
}

Result<void> require_tall(std::uint64_t rows, std::uint64_t cols) {
    if (rows < cols) return std::unexpected(err::KavrelError(err::ShapeMismatch{{rows, cols}, {cols, cols}}));
    return {};
}

std::vector<double> working_copy(const ArrayView<double, 2>& a) {
    return std::move(kavrel::application::view::contiguous::to_contiguous(a).storage.data);
}

std::span<const double> row_major_elements(const ArrayView<double, 2>& a, std::vector<double>& copy) {
    if (kavrel::domain::layout::is_c_contiguous(a.layout))
        if (auto window = kavrel::application::view::immutable::contiguous_window(a)) return *window;
    copy = working_copy(a);
    return copy;
}

std::vector<double> column_major_copy(const ArrayView<double, 2>& a) {
    std::vector<double> copy;
    // The row-major elements read as the column-major n×m matrix Aᵀ, whose row-major copy it is.
    return kavrel::domain::error::expect(
        kavrel::application::view::contiguous::dense_transpose<double>(row_major_elements(a, copy), a.cols(), a.rows()),
        "invariant: a validated view fits its transpose storage");
}

namespace {

// True when some entry is infinite or NaN: 0·x is ±0 for every finite x and NaN for the others,
// so sums of those products stay zero exactly when all are finite. Eight independent sums run at
// the vector units' rate on the baseline instruction set (measured 0.12 ns an entry here, against
// 0.56 for a test of the exponent bits, which wants 64-bit compares the baseline lacks, and 0.37
// for a test per entry that ends the loop).
bool any_non_finite(std::span<const double> entries) noexcept {
    constexpr std::size_t lanes = 8;
    double sums[lanes] = {};
    const std::size_t n = entries.size();
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        for (std::size_t j = 0; j < lanes; ++j) sums[j] += 0.0 * entries[i + j];
    for (; i < n; ++i) sums[0] += 0.0 * entries[i];
    double total = 0.0;
    for (double s : sums) total += s;
    return total != 0.0;  // NaN compares unequal
}

}  // namespace

bool all_finite(std::span<const double> values) noexcept { return !any_non_finite(values); }

Result<void> check_finite(std::span<const double> entries, const char* non_finite) {
    if (any_non_finite(entries)) return err::storage_error(non_finite);
    return {};
}

Result<double> finite_max_abs(std::span<const double> entries, const char* non_finite) {
    const auto amax = max_abs_if_finite(entries);
    if (!amax) return err::storage_error(non_finite);
    return *amax;
}

std::optional<double> max_abs_if_finite(std::span<const double> entries) noexcept {
    // Magnitudes order as their bit patterns do, and every infinite or NaN one lies at or above
    // infinity's, so one integer maximum (vectorised) gives both the largest |x| and the verdict.
    constexpr std::uint64_t infinity = 0x7ff0000000000000;
    std::uint64_t top = 0;
    for (double x : entries) top = std::max(top, std::bit_cast<std::uint64_t>(x) & ~(std::uint64_t{1} << 63));
    if (top >= infinity) return std::nullopt;
    return std::bit_cast<double>(top);
}

double least_row_max_abs(const ArrayView<double, 2>& a) {
    std::vector<double> copy;
    const std::span<const double> m = row_major_elements(a, copy);
    const std::size_t cols = a.cols();
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < a.rows(); ++i)
        least = std::min(least, max_abs_if_finite(m.subspan(i * cols, cols)).value_or(least));
    return least;
}

Result<std::vector<double>> finite_working_copy(const ArrayView<double, 2>& a, const char* non_finite) {
    std::vector<double> w = working_copy(a);
    if (auto finite = check_finite(w, non_finite); !finite) return std::unexpected(std::move(finite.error()));
    return w;
}

Result<FiniteSquare> finite_square_copy(const ArrayView<double, 2>& a, const char* non_finite) {
    const auto n = square_order(a.rows(), a.cols());
    if (!n) return std::unexpected(std::move(n.error()));
    std::vector<double> w = working_copy(a);
    const auto amax = finite_max_abs(w, non_finite);
    if (!amax) return std::unexpected(std::move(amax.error()));
    return FiniteSquare{std::move(w), *n, *amax};
}

std::vector<double> identity(std::uint64_t n) {
    const std::uint64_t count = checked::saturating_mul(n, n);
    if (count > std::vector<double>().max_size()) throw std::bad_alloc();
    std::vector<double> out(count, 0.0);
    for (std::uint64_t i = 0; i < n; ++i) out[i * n + i] = 1.0;
    return out;
}

}  // namespace kavrel_ops::application::linalg::working
