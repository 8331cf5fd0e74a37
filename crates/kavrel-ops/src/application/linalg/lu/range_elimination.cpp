#include "kavrel_ops/application/linalg/lu/range_elimination.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "kavrel_ops/application/linalg/lu/decompose.hpp"
#include "kavrel_ops/application/linalg/lu/eliminate.hpp"
#include "kavrel_ops/application/linalg/scaling/exponent.hpp"
#include "kavrel_ops/application/linalg/working.hpp"
#include "kavrel_ops/domain/scalar/contract.hpp"

namespace kavrel_ops::application::linalg::lu::range_elimination {

namespace {

using Scalar = domain::scalar::contract::Scalar<double>;
namespace ex = scaling::exponent;

constexpr double smallest_normal = 0x1p-1022;

// The lines a pass scales.
enum class Axis : std::uint8_t { columns, rows };

struct Pass {
    std::vector<double> w;  // n×n, row-major: the matrix being factored, in place
    std::uint64_t n;
    Axis axis;
    std::int32_t floor;               // no line below 2^-floor
    std::vector<std::int32_t> scale;  // per column, or per row of w (moved with its row)
    std::vector<std::uint64_t> perm;
    std::int8_t sign = 1;
};

// Halves the given entries (line j's) if none loses a bit and the line stays above the floor.
template <class Entry>
bool halve_line(Pass& p, std::int32_t& scale, Entry&& entry) {
    if (scale + 1 > p.floor) return false;
    for (std::uint64_t t = 0; t < p.n; ++t)
        if (ex::exact_scale_limit(entry(t)) < 1) return false;
    for (std::uint64_t t = 0; t < p.n; ++t) entry(t) *= 0.5;
    ++scale;
    return true;
}

bool halve_column(Pass& p, std::uint64_t j) {
    return halve_line(p, p.scale[j], [&](std::uint64_t i) -> double& { return p.w[i * p.n + j]; });
}

bool halve_row(Pass& p, std::uint64_t i) {
    return halve_line(p, p.scale[i], [&](std::uint64_t j) -> double& { return p.w[i * p.n + j]; });
}

// Row i's update under pivot row k, over columns k+1 .. n−1, with its multiplier stored in
// column k; `saved` holds the row's entries before it. False where the pass cannot go on exactly.
bool update_row(Pass& p, std::uint64_t k, std::uint64_t i, std::vector<double>& saved) {
    const std::uint64_t n = p.n, first = k + 1, len = n - first;
    double* row = p.w.data() + i * n;
    const double* pivot = p.w.data() + k * n;
    const std::span<double> tail(row + first, len);
    std::copy(tail.begin(), tail.end(), saved.begin());
    double l = 0.0;
    for (;;) {
        l = row[k] / pivot[k];
        Scalar::axpy_slice({pivot + first, len}, tail, 0.0 - l);
        if (working::all_finite(tail)) break;
        // Every value that left the range is at most twice the largest finite one (|l| ≤ 1):
        // one halving of its line brings it back.
        std::vector<std::uint64_t> out;
        for (std::uint64_t j = 0; j < len; ++j)
            if (!std::isfinite(tail[j])) out.push_back(first + j);
        std::copy(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(len), tail.begin());
        if (p.axis == Axis::columns) {
            for (std::uint64_t j : out)
                if (!halve_column(p, j)) return false;
        } else if (!halve_row(p, i)) {
            return false;
        }
        std::copy(tail.begin(), tail.end(), saved.begin());
    }
    const double c = 0.0 - l;
    if (p.axis == Axis::columns) {
        // The multiplier is the same at every column scale; a value of a scaled column is not.
        row[k] = l;
        for (std::uint64_t j = first; j < n; ++j)
            if (std::fabs(row[j]) < smallest_normal && p.scale[j] != 0 && !ex::product_on_grid(c, pivot[j])) return false;
        return true;
    }
    // A row scaled further than the pivot row's takes its multiplier further down too: below the
    // normal range it must be the exact quotient (l·d has no bit below 2^-1074, so fma forms
    // l·d − a exactly).
    if (p.scale[i] > p.scale[k] && std::fabs(l) < smallest_normal &&
        !(ex::product_on_grid(l, pivot[k]) && std::fma(l, pivot[k], -row[k]) == 0.0))
        return false;
    row[k] = l;
    return p.scale[i] == 0 || ex::small_results_exact(c, {pivot + first, len}, tail);
}

// One pass over the whole matrix: its factors, the zero-pivot error, or nothing where it cannot
// keep them exact.
std::optional<Result<LuDecomposition>> run(Pass& p) {
    const std::uint64_t n = p.n;
    std::vector<double> saved(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        auto from = eliminate::pivot_step(p.w, n, k, p.perm, p.sign);
        if (!from) return Result<LuDecomposition>(std::unexpected(std::move(from.error())));
        if (p.axis == Axis::rows) std::swap(p.scale[k], p.scale[*from]);
        for (std::uint64_t i = k + 1; i < n; ++i)
            if (!update_row(p, k, i, saved)) return std::nullopt;
    }
    auto lu = kavrel::domain::error::expect(Array<double, 2>::from_vec({n, n}, std::move(p.w)), "square factor storage");
    LuDecomposition d{std::move(lu), std::move(p.perm), p.sign, {}, {}};
    if (std::ranges::any_of(p.scale, [](std::int32_t s) { return s != 0; })) {
        if (p.axis == Axis::columns) {
            d.column_exponent = std::move(p.scale);
        } else {
            d.row_exponent.assign(n, 0);
            for (std::uint64_t i = 0; i < n; ++i) d.row_exponent[d.perm[i]] = p.scale[i];
        }
    }
    return Result<LuDecomposition>(std::move(d));
}

// The elimination of the n×n row-major entries in float64 arithmetic with an unbounded exponent
// (each product and difference rounded to 53 bits, none leaving the range), then stored with
// column j at 2^-c[j], c[j] the least that keeps U's column finite: the factors, the zero-pivot
// error, or nothing where a column would go below 2^-floor or a stored entry of U lose a bit to
// its scale. The multipliers are A's own, each rounded once to float64.
std::optional<Result<LuDecomposition>> run_unbounded(const std::vector<double>& entries, std::uint64_t n,
                                                     std::int32_t floor) {
    std::vector<ex::Wide> w(entries.size());
    std::vector<double> multipliers(entries.size(), 0.0);
    for (std::size_t t = 0; t < entries.size(); ++t) w[t] = ex::wide_of(entries[t]);
    std::vector<std::uint64_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::uint64_t{0});
    std::int8_t sign = 1;
    for (std::uint64_t k = 0; k < n; ++k) {
        std::uint64_t p = k;
        for (std::uint64_t i = k + 1; i < n; ++i)
            if (ex::wide_abs_greater(w[i * n + k], w[p * n + k])) p = i;
        if (w[p * n + k].m == 0.0) return Result<LuDecomposition>(std::unexpected(eliminate::zero_pivot(k)));
        if (p != k) {
            std::swap_ranges(w.begin() + static_cast<std::ptrdiff_t>(k * n), w.begin() + static_cast<std::ptrdiff_t>(k * n + n),
                             w.begin() + static_cast<std::ptrdiff_t>(p * n));
            std::swap_ranges(multipliers.begin() + static_cast<std::ptrdiff_t>(k * n),
                             multipliers.begin() + static_cast<std::ptrdiff_t>(k * n + k),
                             multipliers.begin() + static_cast<std::ptrdiff_t>(p * n));
            std::swap(perm[k], perm[p]);
            sign = static_cast<std::int8_t>(-sign);
        }
        const ex::Wide d = w[k * n + k];
        for (std::uint64_t i = k + 1; i < n; ++i) {
            const ex::Wide a = w[i * n + k];
            multipliers[i * n + k] = ex::narrow_div(a, d);
            const ex::Wide l = ex::wide_div(a, d);
            for (std::uint64_t j = k + 1; j < n; ++j) w[i * n + j] = ex::wide_sub(w[i * n + j], ex::wide_mul(l, w[k * n + j]));
        }
    }
    // U's column j at the least scale that keeps it finite, each entry exact there.
    std::vector<std::int32_t> scale(n, 0);
    std::vector<double> lu = std::move(multipliers);
    for (std::uint64_t j = 0; j < n; ++j) {
        long top = LONG_MIN;
        for (std::uint64_t i = 0; i <= j; ++i)
            if (w[i * n + j].m != 0.0) top = std::max(top, w[i * n + j].e);
        // m·2^e with |m| < 1 is finite from e ≤ 1024 down.
        const long c = top == LONG_MIN ? 0 : std::max(0L, top - 1024);
        if (c > floor) return std::nullopt;
        scale[j] = static_cast<std::int32_t>(c);
        for (std::uint64_t i = 0; i <= j; ++i) {
            const ex::Wide u = w[i * n + j];
            const double v = ex::narrow(u, -c);
            if (c != 0 && (ex::wide_of(v).m != u.m || (v != 0.0 && ex::wide_of(v).e != u.e - c))) return std::nullopt;
            lu[i * n + j] = v;
        }
    }
    auto factors = kavrel::domain::error::expect(Array<double, 2>::from_vec({n, n}, std::move(lu)), "square factor storage");
    LuDecomposition d{std::move(factors), std::move(perm), sign, {}, {}};
    if (std::ranges::any_of(scale, [](std::int32_t c) { return c != 0; })) d.column_exponent = std::move(scale);
    return Result<LuDecomposition>(std::move(d));
}

}  // namespace

Result<LuDecomposition> factor(const std::vector<double>& entries, std::uint64_t n, double amax) {
    const std::int32_t floor = ex::ilogb(amax);
    for (const Axis axis : {Axis::columns, Axis::rows}) {
        Pass p{entries, n, axis, floor, std::vector<std::int32_t>(n), std::vector<std::uint64_t>(n)};
        std::iota(p.perm.begin(), p.perm.end(), std::uint64_t{0});
        if (auto outcome = run(p)) return std::move(*outcome);
    }
    if (auto outcome = run_unbounded(entries, n, floor)) return std::move(*outcome);
    return kavrel::domain::error::overflow(decompose::factor_out_of_range);
}

}  // namespace kavrel_ops::application::linalg::lu::range_elimination
