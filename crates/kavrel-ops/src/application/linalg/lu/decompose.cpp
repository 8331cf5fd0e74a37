/*
 * Runs partial-pivoting LU on a private working copy. checked_input first makes the square, finite
 * copy. That copy becomes a Working with the identity permutation and sign +1, and
 * factor_checked_as runs one of two variants. The unblocked variant calls lu_eliminate_step on
 * each column over the full row width. The blocked variant takes panels: steps limited to the
 * panel's columns, then U12 by forward substitution, then A22 += P·Q through a TrailingProduct.
 * factor_checked picks the variant from the cached L3 size. A ZeroPivot or a product error comes
 * back as a FactorError, and error_of converts it at the two public entry points.
 */
#include "kavrel_ops/application/linalg/lu/decompose.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "kavrel/domain/checked/arithmetic.hpp"
#include "kavrel/domain/layout/layout.hpp"
#include "kavrel_ops/application/linalg/lu/eliminate.hpp"
#include "kavrel_ops/application/linalg/working.hpp"
#include "kavrel_ops/application/matrix/api.hpp"
#include "kavrel_ops/domain/tuning.hpp"
#include "kavrel_ops/infrastructure/cache.hpp"

namespace kavrel_ops::application::linalg::lu::decompose {

namespace checked = kavrel::domain::checked;

namespace {

using kavrel::domain::layout::Layout;
using detail::LuVariant;
using detail::TrailingProduct;
using eliminate::lu_eliminate_step;

// (2^61 − 1)·8 = 2^64 − 8, so choose_variant's multiply by 8 cannot wrap below this bound.
constexpr std::uint64_t max_counted_elements = (std::uint64_t{1} << 61) - 1;  // n·n·8 still fits
// This count is above any l3_bytes except 2^64 − 1 itself, so an oversized n takes the blocked
// variant.
constexpr std::uint64_t saturated_bytes = std::numeric_limits<std::uint64_t>::max();

// The matrix being factored, in place: W(i, j) is w[i·n + j].
struct Working {
    std::vector<double> w;
    std::uint64_t n;
    std::vector<std::uint64_t> perm;
    std::int8_t sign;
};

// end = n, so each step updates the whole trailing width. The first ZeroPivot stops the loop with
// the copy partly eliminated, and the caller drops it.
Factored<void> factor_unblocked(Working& f) {
    for (std::uint64_t k = 0; k < f.n; ++k)
        if (auto r = lu_eliminate_step(f.w, f.n, k, f.n, f.perm, f.sign); !r) return std::unexpected(r.error());
    return {};
}

// U12 = L11⁻¹·A12 for the panel rows c .. e−1, by columns, each inner product summed in plain
// rounded steps.
void forward_substitute_u12(Working& f, std::uint64_t c, std::uint64_t e) {
    const std::uint64_t n = f.n;
    double* w = f.w.data();
    // The panel steps passed end = e, so columns e .. n − 1 of the panel rows still hold the
    // row-swapped A values. Each row r subtracts the contributions of the rows above it that are
    // already final in column j. With c = 0 and e = 2: w[1][j] −= w[1][0]·w[0][j], and no division
    // is needed because L11's diagonal is 1.
    for (std::uint64_t j = e; j < n; ++j) {
        for (std::uint64_t r = c; r < e; ++r) {
            double s = 0.0;
            for (std::uint64_t t = c; t < r; ++t) s = s + w[r * n + t] * w[t * n + j];
            w[r * n + j] = w[r * n + j] - s;
        }
    }
}

// m·w elements of a panel buffer view, with the checks of a row-major layout's construction.
Result<std::uint64_t> panel_elements(std::uint64_t m, std::uint64_t w) {
    if (!checked::mul(static_cast<std::int64_t>(m), static_cast<std::int64_t>(w)))
        return kavrel::domain::error::overflow("C-contiguous stride multiplication");
    const auto count = checked::mul(m, w);
    if (!count) return kavrel::domain::error::overflow("layout shape product");
    // Independent of the product check, a row count at or above 2^32 is refused too.
    if (m >= (std::uint64_t{1} << 32)) return kavrel::domain::error::overflow("layout shape product");
    return *count;
}

// Negated multipliers below the panel into P (m × w) and the panel's U12 rows into Q (w × m),
// then A22 += P·Q through `product`.
Result<void> update_trailing(Working& f, std::uint64_t c, std::uint64_t e, std::vector<double>& p_buf,
                             std::vector<double>& q_buf, TrailingProduct product) {
    const std::uint64_t n = f.n, w = e - c, m = n - e;
    const double* a = f.w.data();
    for (std::uint64_t i = e; i < n; ++i)
        for (std::uint64_t t = 0; t < w; ++t) p_buf[(i - e) * w + t] = 0.0 - a[i * n + c + t];
    // Q's row t is panel row c + t from column e on: m contiguous entries.
    for (std::uint64_t t = 0; t < w; ++t) std::copy_n(a + (c + t) * n + e, m, q_buf.data() + t * m);

    auto count = panel_elements(m, w);
    if (!count) return std::unexpected(count.error());
    const auto sm = static_cast<std::int64_t>(m), sw = static_cast<std::int64_t>(w);
    // P and Q fit their buffers because m < n and w ≤ lu_panel_columns, so m·w ≤
    // n·lu_panel_columns.
    auto p = ArrayView<double, 2>::from_parts(p_buf.data(), *count, Layout<2>{{m, w}, {sw, 1}, 0});
    if (!p) return std::unexpected(p.error());
    auto q = ArrayView<double, 2>::from_parts(q_buf.data(), *count, Layout<2>{{w, m}, {sm, 1}, 0});
    if (!q) return std::unexpected(q.error());
    auto a22 = ArrayViewMut<double, 2>::from_parts(f.w.data(), f.w.size(),
                                                   Layout<2>{{m, m}, {static_cast<std::int64_t>(n), 1}, e * (n + 1)});
    if (!a22) return std::unexpected(a22.error());
    return product(*p, *q, *a22);
}

Factored<void> factor_blocked(Working& f, TrailingProduct product) {
    const std::uint64_t n = f.n;
    // Allocated once and reused by every panel.
    using kavrel_ops::domain::tuning::lu_panel_columns;
    std::vector<double> p_buf(n * lu_panel_columns), q_buf(n * lu_panel_columns);
    for (std::uint64_t c = 0; c < n;) {
        // The last panel may be narrower. With lu_panel_columns = 4 and n = 10, the panels are [0,
        // 4), [4, 8) and [8, 10).
        const std::uint64_t e = c + std::min(lu_panel_columns, n - c);
        for (std::uint64_t k = c; k < e; ++k)
            if (auto r = lu_eliminate_step(f.w, n, k, e, f.perm, f.sign); !r) return std::unexpected(r.error());
        if (e == n) break;  // the last panel has no U12 and no trailing block
        forward_substitute_u12(f, c, e);
        if (auto r = update_trailing(f, c, e, p_buf, q_buf, product); !r) return std::unexpected(std::move(r.error()));
        c = e;
    }
    return {};
}

// A22 += P·Q through the matrix-product engine. A22 is a window of the working matrix (row
// stride n, wider than its width), so the engine takes its temporary-and-write-back path.
Result<void> engine_trailing_product(const ArrayView<double, 2>& p, const ArrayView<double, 2>& q,
                                     ArrayViewMut<double, 2>& a22) {
    return matrix::api::matmul_with_tile_policy<double>(p, q, a22, matrix::types::Accumulate::add);
}

}  // namespace

namespace detail {

LuVariant choose_variant(std::uint64_t n, std::uint64_t l3_bytes) noexcept {
    const std::uint64_t elements = checked::saturating_mul(n, n);
    // For n = 1000 this gives 8,000,000 bytes, which is unblocked when l3_bytes is 8,388,608.
    const std::uint64_t bytes = elements > max_counted_elements ? saturated_bytes : elements * 8;
    return bytes <= l3_bytes ? LuVariant::unblocked : LuVariant::blocked;
}

Result<LuDecomposition> lu_decompose_as(const ArrayView<double, 2>& a, LuVariant variant, TrailingProduct product) {
    auto input = checked_input(a);
    if (!input) return std::unexpected(std::move(input.error()));
    auto f = factor_checked_as(std::move(*input), variant, product);
    if (!f) return std::unexpected(error_of(f.error()));
    return std::move(*f);
}

Factored<LuDecomposition> factor_checked_as(working::FiniteSquare&& input, LuVariant variant, TrailingProduct product) {
    const std::uint64_t n = input.n;
    // perm starts as the identity and sign as +1. Each row swap in lu_eliminate_step swaps two
    // perm entries and flips sign.
    Working f{std::move(input.entries), n, std::vector<std::uint64_t>(n), 1};
    std::iota(f.perm.begin(), f.perm.end(), std::uint64_t{0});
    auto done = variant == LuVariant::unblocked ? factor_unblocked(f) : factor_blocked(f, product);
    if (!done) return std::unexpected(std::move(done.error()));
    // w still holds its n·n entries, the shape from_vec is given.
    auto lu = kavrel::domain::error::expect(Array<double, 2>::from_vec({n, n}, std::move(f.w)), "square factor storage");
    return LuDecomposition{std::move(lu), std::move(f.perm), f.sign};
}

}  // namespace detail

Result<LuDecomposition> lu_decompose(const ArrayView<double, 2>& a) {
    auto input = checked_input(a);
    if (!input) return std::unexpected(std::move(input.error()));
    auto f = factor_checked(std::move(*input));
    if (!f) return std::unexpected(error_of(f.error()));
    return std::move(*f);
}

Result<working::FiniteSquare> checked_input(const ArrayView<double, 2>& a) {
    return working::finite_square_copy(a, "LU input contains a non-finite value");
}

Factored<LuDecomposition> factor_checked(working::FiniteSquare&& input) {
    // The cache geometry is read on every call; only n and this size decide the variant.
    const std::uint64_t l3_bytes = infrastructure::cache::cached_cache_geometry::GEOMETRY.get().l3_bytes;
    const auto variant = detail::choose_variant(input.n, l3_bytes);
    return detail::factor_checked_as(std::move(input), variant, engine_trailing_product);
}

}  // namespace kavrel_ops::application::linalg::lu::decompose
