#include "kavrel_ops/application/linalg/bunch_kaufman/decompose.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <type_traits>
#include <utility>

#include "kavrel_ops/application/linalg/range.hpp"
#include "kavrel_ops/application/linalg/working.hpp"
#include "kavrel_ops/domain/scalar/contract.hpp"

namespace kavrel_ops::application::linalg::bunch_kaufman::decompose {

namespace {

using kavrel::domain::error::KavrelError;
using Scalar = kavrel_ops::domain::scalar::contract::Scalar<double>;
using linalg::wide::Wide;
namespace sw = linalg::wide;

constexpr double symmetry_tolerance = 1e-9;  // times max|a|

using wide::ops::at_least;
using wide::ops::constant;
using wide::ops::from_zero;
using wide::ops::greater;
using wide::ops::is_zero;
using wide::ops::magnitude;
using wide::ops::minus;
using wide::ops::negative;
using wide::ops::over;
using wide::ops::plus;
using wide::ops::times;

// out += c·x, one fma an entry (axpy_slice's contract).
void axpy(std::span<const double> x, std::span<double> out, double c) { Scalar::axpy_slice(x, out, c); }
void axpy(std::span<const Wide> x, std::span<Wide> out, Wide c) {
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = sw::fma(c, x[j], out[j]);
}

// The working matrix, of which only the lower triangle of the trailing block is kept up to
// date, and the factors being built, in one number type.
template <class Num>
struct Elimination {
    std::vector<Num> w;
    std::vector<Num> l;  // n·n row-major, the identity at the start
    std::vector<Num> d;  // n·n row-major, zero at the start
    std::vector<std::uint64_t> perm;
    std::vector<bool> block_2x2;
    std::uint64_t n;
    std::vector<Num> pivot_rows[2];  // scratch for gather_column
};

// The elimination's start on the n×n row-major entries (taken over in float64).
template <class Num>
Elimination<Num> start(std::vector<double>&& entries, std::uint64_t n) {
    Elimination<Num> e{{}, std::vector<Num>(n * n, constant<Num>(0.0)), std::vector<Num>(n * n, constant<Num>(0.0)),
                       std::vector<std::uint64_t>(n), std::vector<bool>(n), n, {}};
    if constexpr (std::is_same_v<Num, double>) {
        e.w = std::move(entries);
    } else {
        e.w.resize(entries.size());
        std::transform(entries.begin(), entries.end(), e.w.begin(), sw::of);
    }
    for (std::uint64_t i = 0; i < n; ++i) e.l[i * n + i] = constant<Num>(1.0);
    std::iota(e.perm.begin(), e.perm.end(), std::uint64_t{0});
    return e;
}

// The square test (nothing read yet), the working copy, its one scan for non-finite entries
// (keeping max|a|) and the symmetry test.
Result<working::FiniteSquare> working_copy(const ArrayView<double, 2>& a) {
    auto input = working::finite_square_copy(a, "Bunch-Kaufman input contains a non-finite value");
    if (!input) return input;
    const std::size_t n = input->n;
    const std::vector<double>& w = input->entries;
    const double tol = symmetry_tolerance * input->amax;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (std::fabs(w[i * n + j] - w[j * n + i]) > tol)
                return kavrel::domain::error::storage_error("Bunch-Kaufman requires a symmetric matrix");
    return input;
}

// Column c of W from row `first` down, gathered into `out`: the rows of the pivot as the lower
// triangle holds them, for the row updates below.
template <class Num>
std::span<const Num> gather_column(const Num* w, std::size_t n, std::size_t c, std::size_t first, std::vector<Num>& out) {
    out.resize(n - first);
    for (std::size_t j = first; j < n; ++j) out[j - first] = w[j * n + c];
    return out;
}

// L(i, k) = W(i, k) / d below a 1×1 pivot, then W(i, k+1..i) −= L(i, k)·W(k+1..i, k) for every
// row below it: the lower triangle only, whose column k is the pivot row.
template <class Num>
void eliminate_1x1(Elimination<Num>& e, std::size_t k) {
    const std::size_t n = e.n;
    Num* w = e.w.data();
    Num* l = e.l.data();
    const Num d = w[k * n + k];
    e.d[k * n + k] = d;
    for (std::size_t i = k + 1; i < n; ++i) l[i * n + k] = over(w[i * n + k], d);
    const std::span<const Num> pivot = gather_column(w, n, k, k + 1, e.pivot_rows[0]);
    for (std::size_t i = k + 1; i < n; ++i)
        axpy(pivot.first(i - k), std::span<Num>(w + i * n + k + 1, i - k), from_zero(l[i * n + k]));
}

// The first largest |W(i, k)| below the diagonal of column k (k + 1 < n): (value, row).
template <class Num>
std::pair<Num, std::size_t> column_max(const Num* w, std::size_t n, std::size_t k) {
    Num best = magnitude(w[(k + 1) * n + k]);
    std::size_t at = k + 1;
    for (std::size_t i = k + 2; i < n; ++i)
        if (greater(magnitude(w[i * n + k]), best)) {
            best = magnitude(w[i * n + k]);
            at = i;
        }
    return {best, at};
}

// The largest magnitude of column r from row k down without its diagonal, as the lower triangle
// holds it: W(r, j) for j < r, W(j, r) for j > r.
template <class Num>
Num row_max(const Num* w, std::size_t n, std::size_t k, std::size_t r) {
    Num best = constant<Num>(0.0);
    for (std::size_t j = k; j < r; ++j)
        if (greater(magnitude(w[r * n + j]), best)) best = magnitude(w[r * n + j]);
    for (std::size_t j = r + 1; j < n; ++j)
        if (greater(magnitude(w[j * n + r]), best)) best = magnitude(w[j * n + r]);
    return best;
}

enum class Pivot { one_by_one, swapped_one_by_one, two_by_two };

// The Bunch-Kaufman choice at column k, colmax > 0 at row r.
template <class Num>
Pivot choose_pivot(const Num* w, std::size_t n, std::size_t k, Num colmax, std::size_t r) {
    const Num a = constant<Num>(alpha);
    const Num absakk = magnitude(w[k * n + k]);
    if (at_least(absakk, times(a, colmax))) return Pivot::one_by_one;
    const Num rowmax = row_max(w, n, k, r);
    if (detail::one_by_one_growth_ok(absakk, rowmax, colmax)) return Pivot::one_by_one;
    // rowmax includes W(r, k) = colmax, so it is positive and a swapped 1×1 pivot is never zero.
    if (at_least(magnitude(w[r * n + r]), times(rowmax, a))) return Pivot::swapped_one_by_one;
    return Pivot::two_by_two;
}

// The elimination of e.w, column by column.
template <class Num>
Result<void> eliminate(Elimination<Num>& e) {
    const std::size_t n = e.n;
    for (std::size_t k = 0; k < n;) {
        const Num* m = e.w.data();
        if (k + 1 == n) {
            e.d[k * n + k] = m[k * n + k];
            ++k;
            continue;
        }
        const auto [colmax, r] = column_max(m, n, k);
        if (is_zero(colmax)) {
            // Nothing to eliminate: a zero diagonal entry is accepted here.
            e.d[k * n + k] = m[k * n + k];
            ++k;
            continue;
        }
        switch (choose_pivot(m, n, k, colmax, r)) {
            case Pivot::swapped_one_by_one:
                symmetric_swap<Num>(e.w, e.l, e.perm, k, r, k, n);
                [[fallthrough]];
            case Pivot::one_by_one: eliminate_1x1(e, k); ++k; break;
            case Pivot::two_by_two:
                symmetric_swap<Num>(e.w, e.l, e.perm, k + 1, r, k, n);
                if (auto done = eliminate_2x2<Num>(e.w, e.l, e.d, e.block_2x2, k, n, e.pivot_rows); !done) return done;
                k += 2;
                break;
        }
    }
    return {};
}

}  // namespace

namespace detail {

template <class Num>
bool one_by_one_growth_ok(Num absakk, Num rowmax, Num colmax) {
    return at_least(times(absakk, rowmax), times(colmax, times(colmax, constant<Num>(alpha))));
}

template bool one_by_one_growth_ok<double>(double, double, double);
template bool one_by_one_growth_ok<Wide>(Wide, Wide, Wide);

}  // namespace detail

template <class Num>
void symmetric_swap(std::span<Num> w, std::span<Num> l, std::span<std::uint64_t> perm, std::uint64_t p,
                    std::uint64_t q, std::uint64_t lcols, std::uint64_t n) {
    if (p == q) return;
    if (p > q) std::swap(p, q);
    Num* m = w.data();
    // The lower triangle of the permuted trailing block, indices lcols and up: row p's and row q's
    // entries left of p, the two diagonals, column p between the two against row q, and column p
    // against column q below q. W(q, p) stays where it is.
    std::swap_ranges(m + p * n + lcols, m + p * n + p, m + q * n + lcols);
    std::swap(m[p * n + p], m[q * n + q]);
    for (std::size_t j = p + 1; j < q; ++j) std::swap(m[j * n + p], m[q * n + j]);
    for (std::size_t j = q + 1; j < n; ++j) std::swap(m[j * n + p], m[j * n + q]);
    std::swap_ranges(l.data() + p * n, l.data() + p * n + lcols, l.data() + q * n);
    std::swap(perm[p], perm[q]);
}

template <class Num>
Result<void> eliminate_2x2(std::span<Num> w, std::span<Num> l, std::span<Num> d, std::vector<bool>& block_2x2,
                           std::uint64_t k, std::uint64_t n, std::vector<Num> (&pivot_rows)[2]) {
    Num* m = w.data();
    const Num a = m[k * n + k], b = m[(k + 1) * n + k], c = m[(k + 1) * n + k + 1];
    // Two rounded products, then their difference; a NaN determinant is not zero and passes.
    const Num det = minus(times(a, c), times(b, b));
    if (is_zero(det)) return kavrel::domain::error::storage_error("Bunch-Kaufman encountered a singular 2x2 pivot");
    d[k * n + k] = a;
    d[k * n + k + 1] = b;
    d[(k + 1) * n + k] = b;
    d[(k + 1) * n + k + 1] = c;
    block_2x2[k] = true;
    // [W(i, k), W(i, k + 1)] times the block's inverse, each product rounded, then added.
    const Num p = over(c, det), q = over(negative(b), det), r = over(a, det);
    for (std::size_t i = k + 2; i < n; ++i) {
        const Num x = m[i * n + k], y = m[i * n + k + 1];
        l[i * n + k] = plus(times(p, x), times(q, y));
        l[i * n + k + 1] = plus(times(q, x), times(r, y));
    }
    const std::span<const Num> row_k = gather_column(m, n, k, k + 2, pivot_rows[0]);
    const std::span<const Num> row_k1 = gather_column(m, n, k + 1, k + 2, pivot_rows[1]);
    for (std::size_t i = k + 2; i < n; ++i) {
        const std::size_t count = i - k - 1;
        const std::span<Num> out{m + i * n + k + 2, count};
        axpy(row_k.first(count), out, from_zero(l[i * n + k]));
        axpy(row_k1.first(count), out, from_zero(l[i * n + k + 1]));
    }
    return {};
}

template void symmetric_swap<double>(std::span<double>, std::span<double>, std::span<std::uint64_t>, std::uint64_t,
                                     std::uint64_t, std::uint64_t, std::uint64_t);
template void symmetric_swap<Wide>(std::span<Wide>, std::span<Wide>, std::span<std::uint64_t>, std::uint64_t,
                                   std::uint64_t, std::uint64_t, std::uint64_t);
template Result<void> eliminate_2x2<double>(std::span<double>, std::span<double>, std::span<double>, std::vector<bool>&,
                                            std::uint64_t, std::uint64_t, std::vector<double> (&)[2]);
template Result<void> eliminate_2x2<Wide>(std::span<Wide>, std::span<Wide>, std::span<Wide>, std::vector<bool>&,
                                          std::uint64_t, std::uint64_t, std::vector<Wide> (&)[2]);

Result<BunchKaufmanDecomposition> bunch_kaufman_decompose(const ArrayView<double, 2>& a) {
    auto copy = working_copy(a);
    if (!copy) return std::unexpected(std::move(copy.error()));
    const std::size_t n = copy->n;
    return range::attempt(
        [&]() -> Result<BunchKaufmanDecomposition> {
            Elimination<double> e = start<double>(std::move(copy->entries), n);
            if (Result<void> done = eliminate(e); !done) return std::unexpected(std::move(done.error()));
            return BunchKaufmanDecomposition{std::move(e.l), std::move(e.d), std::move(e.perm), std::move(e.block_2x2), n};
        },
        [&]() -> Result<BunchKaufmanDecomposition> {
            // Again with an unbounded exponent, and only L and D rounded to float64.
            Elimination<Wide> e = start<Wide>(working::working_copy(a), n);
            if (Result<void> done = eliminate(e); !done) return std::unexpected(std::move(done.error()));
            BunchKaufmanDecomposition f{std::vector<double>(n * n), std::vector<double>(n * n), std::move(e.perm),
                                        std::move(e.block_2x2), n};
            if (auto narrowed = range::narrow_factors(e.l, f.l, factor_out_of_range); !narrowed)
                return std::unexpected(std::move(narrowed.error()));
            if (auto narrowed = range::narrow_factors(e.d, f.d, factor_out_of_range); !narrowed)
                return std::unexpected(std::move(narrowed.error()));
            return f;
        });
}

}  // namespace kavrel_ops::application::linalg::bunch_kaufman::decompose
