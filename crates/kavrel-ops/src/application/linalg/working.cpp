#include "kavrel_ops/application/linalg/working.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>

#include "kavrel/domain/checked/arithmetic.hpp"
#include "kavrel/application/view/contiguous.hpp"
#include "kavrel/domain/layout/layout.hpp"
#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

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

std::vector<double> attempt_entries(FiniteSquare& input, const ArrayView<double, 2>& a, std::int32_t k) {
    std::vector<double> w = input.taken ? working_copy(a) : std::move(input.entries);
    input.taken = true;
    if (k != 0) scaling::exponent::scale_by_power_of_two(w, -k);
    return w;
}

std::int32_t exact_scale_limit(const ArrayView<double, 2>& a, Entries read) {
    std::vector<double> copy;
    const std::span<const double> m = row_major_elements(a, copy);
    const std::uint64_t n = a.rows();
    if (read == Entries::all) return scaling::exponent::exact_scale_limit(m);
    std::int32_t limit = scaling::exponent::no_scale_limit;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::span<const double> row = m.subspan(i * n, n);
        const auto part = read == Entries::lower ? row.first(i + 1) : row.subspan(i);
        limit = std::min(limit, scaling::exponent::exact_scale_limit(part));
    }
    return limit;
}

std::vector<double> identity(std::uint64_t n) {
    const std::uint64_t count = checked::saturating_mul(n, n);
    if (count > std::vector<double>().max_size()) throw std::bad_alloc();
    std::vector<double> out(count, 0.0);
    for (std::uint64_t i = 0; i < n; ++i) out[i * n + i] = 1.0;
    return out;
}

Result<Array<double, 1>> solution_vector(std::uint64_t n, const ArrayView<double, 1>& b) {
    auto x = Array<double, 1>::from_elem({n});
    const std::uint64_t len = b.layout.shape[0];
    if (len != n) return std::unexpected(err::KavrelError(err::ShapeMismatch{{len}, {n}}));
    return x;
}

double element(const ArrayView<double, 1>& v, std::uint64_t i) {
    const auto at = static_cast<std::int64_t>(v.layout.offset) + static_cast<std::int64_t>(i) * v.layout.strides[0];
    return v.ptr[at];
}

void wide_lower_solve(std::span<const double> f, std::uint64_t n, bool unit, std::span<Wide> x) noexcept {
    namespace ex = scaling::exponent;
    for (std::uint64_t i = 0; i < n; ++i) {
        Wide h = x[i];
        for (std::uint64_t k = 0; k < i; ++k) h = ex::wide_sub(h, ex::wide_mul(ex::wide_of(f[i * n + k]), x[k]));
        x[i] = unit ? h : ex::wide_div(h, ex::wide_of(f[i * n + i]));
    }
}

namespace {

// x[i] := h / d, kept in last[i] where there is one.
void divide_entry(std::span<Wide> x, std::span<Quotient> last, std::uint64_t i, Wide h, double d) noexcept {
    x[i] = scaling::exponent::wide_div(h, scaling::exponent::wide_of(d));
    if (!last.empty()) last[i] = {h, d};
}

}  // namespace

void wide_upper_solve(std::span<const double> f, std::uint64_t n, std::span<Wide> x, std::span<Quotient> last) noexcept {
    namespace ex = scaling::exponent;
    for (std::uint64_t i = n; i-- > 0;) {
        Wide h = x[i];
        for (std::uint64_t k = i + 1; k < n; ++k) h = ex::wide_sub(h, ex::wide_mul(ex::wide_of(f[i * n + k]), x[k]));
        divide_entry(x, last, i, h, f[i * n + i]);
    }
}

void wide_lower_transposed_solve(std::span<const double> f, std::uint64_t n, std::span<Wide> x,
                                 std::span<Quotient> last) noexcept {
    namespace ex = scaling::exponent;
    for (std::uint64_t i = n; i-- > 0;) {
        Wide h = x[i];
        for (std::uint64_t k = i + 1; k < n; ++k) h = ex::wide_sub(h, ex::wide_mul(x[k], ex::wide_of(f[k * n + i])));
        divide_entry(x, last, i, h, f[i * n + i]);
    }
}

namespace detail {

namespace ex = scaling::exponent;

std::optional<int> lift_exponent(std::span<const double> y, std::span<const double> b) noexcept {
    constexpr int floor = -1000, ceiling = 1000;
    int least = INT_MAX, most = INT_MIN;
    for (double v : y)
        if (v != 0.0) {
            least = std::min(least, ex::ilogb(v));
            most = std::max(most, ex::ilogb(v));
        }
    for (double v : b)
        if (v != 0.0) most = std::max(most, ex::ilogb(v));
    const int s = least == INT_MAX ? 0 : std::max(0, floor - least);
    if (most != INT_MIN && most + s > ceiling) return std::nullopt;
    return s;
}

bool scale_right_hand_side(std::span<double> w, std::span<const double> b, int s,
                           std::span<const std::int32_t> rows) noexcept {
    if (s == 0 && rows.empty()) {
        std::copy(b.begin(), b.end(), w.begin());
        return true;
    }
    for (std::size_t i = 0; i < b.size(); ++i) {
        const int shift = s - (rows.empty() ? 0 : rows[i]);
        if (std::isfinite(b[i]) && shift < 0 && -shift > ex::exact_scale_limit(b[i])) return false;
        w[i] = ex::scalbn(b[i], shift);
    }
    return true;
}

void narrow_solution(std::span<double> x, std::span<const Quotient> last, int s, std::span<const std::int32_t> cols) noexcept {
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = ex::narrow_div(last[i].numerator, ex::wide_of(last[i].divisor), -(s + (cols.empty() ? 0L : cols[i])));
}

bool settle_solution(std::span<double> y, std::span<const std::int32_t> cols) noexcept {
    if (!all_finite(y)) return false;
    for (std::size_t j = 0; j < cols.size(); ++j)
        if (cols[j] > ex::exact_scale_limit(y[j])) return false;
    scale_solution(y, cols);
    return true;
}

void scale_solution(std::span<double> y, std::span<const std::int32_t> cols) noexcept {
    for (std::size_t j = 0; j < cols.size(); ++j) y[j] = ex::scalbn(y[j], -cols[j]);
}

void solve_wide(std::span<double> x, std::span<const double> b, FactorScales scales,
                const std::function<void(std::span<Wide>, std::span<Quotient>)>& wide_solve) {
    std::vector<Wide> w(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) {
        w[i] = ex::wide_of(b[i]);
        if (!scales.rows.empty()) w[i].e -= scales.rows[i];
    }
    std::vector<Quotient> last(b.size());
    wide_solve(w, last);
    narrow_solution(x, last, 0, scales.cols);
}

}  // namespace detail

}  // namespace kavrel_ops::application::linalg::working
