#include "kavrel_ops/application/linalg/lu/range_elimination.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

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
    std::int32_t floor;                 // no line below 2^-floor
    std::vector<std::int32_t> scale;    // per column, or per row of w (moved with its row)
    std::vector<std::uint64_t> scaled;  // columns with a scale, in the order they got one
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
    const bool first = p.scale[j] == 0;
    if (!halve_line(p, p.scale[j], [&](std::uint64_t i) -> double& { return p.w[i * p.n + j]; })) return false;
    if (first) p.scaled.push_back(j);
    return true;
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
        for (std::uint64_t j : p.scaled)
            if (j > k && !ex::small_results_exact(c, {pivot + j, 1}, {row + j, 1})) return false;
        return true;
    }
    // A row scaled further than the pivot row's takes its multiplier further down too: below the
    // normal range it must be the exact quotient (l·d has no bit below 2^-1074, so fma forms
    // l·d − a exactly).
    if (p.scale[i] > p.scale[k] && std::fabs(l) < smallest_normal &&
        !(ex::exact_scale_limit(l) + ex::exact_scale_limit(pivot[k]) >= 1074 && std::fma(l, pivot[k], -row[k]) == 0.0))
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

}  // namespace

Result<LuDecomposition> factor(const std::vector<double>& entries, std::uint64_t n, double amax) {
    for (const Axis axis : {Axis::columns, Axis::rows}) {
        Pass p{entries, n, axis, ex::ilogb(amax), std::vector<std::int32_t>(n), {}, std::vector<std::uint64_t>(n)};
        std::iota(p.perm.begin(), p.perm.end(), std::uint64_t{0});
        if (auto outcome = run(p)) return std::move(*outcome);
    }
    return kavrel::domain::error::overflow(decompose::factor_out_of_range);
}

}  // namespace kavrel_ops::application::linalg::lu::range_elimination
