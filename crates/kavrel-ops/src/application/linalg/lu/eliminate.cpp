/*
 * Performs one column step of partial-pivoting elimination, written once as templates over Num and
 * instantiated for double and Wide. pivot finds the largest magnitude in column k at or below row
 * k, swaps that whole row up, and records it in perm and sign. eliminate_below then replaces each
 * entry under the pivot with its multiplier and adds a multiple of the pivot row to columns k + 1
 * .. end − 1, in blocks of lu_rows_per_update rows. double rows run on the calling thread through
 * the scalar axpy_rows kernel; Wide rows are shared over the parallel executor. The exported
 * functions give the full step, the pivot alone for double, or the elimination alone, which the
 * full-pivoting decomposition calls after its own swaps.
 */
#include "kavrel_ops/application/linalg/lu/eliminate.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "kavrel_ops/domain/scalar/contract.hpp"
#include "kavrel_ops/domain/tuning.hpp"
#include "kavrel_ops/infrastructure/parallel.hpp"

namespace kavrel_ops::application::linalg::lu::eliminate {

namespace {

using Scalar = domain::scalar::contract::Scalar<double>;
namespace sw = linalg::wide;

using wide::ops::from_zero;
using wide::ops::greater;
using wide::ops::is_zero;
using wide::ops::magnitude;
using wide::ops::over;

// out(r, j) = fma(c[r], pivot[j], out(r, j)) for `rows` rows of out (row stride `stride`) and
// j < width: axpy_rows's kernel in float64, the same fma an entry in the unbounded exponent.
void update_rows(const double* c, std::size_t rows, const double* pivot, double* out, std::size_t stride,
                 std::size_t width) {
    // extent spans from the first entry used to the last: for 3 rows, stride 10 and width 4 it is
    // 2·10 + 4 = 24.
    const std::size_t extent = (rows - 1) * stride + width;
    Scalar::axpy_rows({c, rows}, {pivot, width}, {out, extent}, stride, rows, width);
}

void update_rows(const Wide* c, std::size_t rows, const Wide* pivot, Wide* out, std::size_t stride,
                 std::size_t width) {
    for (std::size_t r = 0; r < rows; ++r) {
        Wide* row = out + r * stride;
        for (std::size_t j = 0; j < width; ++j) row[j] = sw::fma(c[r], pivot[j], row[j]);
    }
}

// f(first, count) over the n − k − 1 rows below the pivot: float64's on the calling thread, the
// unbounded exponent's shared over the executor by their traffic.
template <class Num, class F>
void over_rows_below(std::uint64_t n, std::uint64_t k, std::uint64_t end, F&& f) {
    if constexpr (std::is_same_v<Num, double>) {
        f(std::uint64_t{0}, n - k - 1);
    } else {
        // Each row's cost is 2·(end − k)·sizeof(Num) bytes: its end − k entries from column k on,
        // counted twice.
        infrastructure::parallel::schedule_unit_ranges(n - k - 1, 2 * (end - k) * sizeof(Num), f);
    }
}

template <class Num>
void require_step_within(std::span<Num> w, std::uint64_t n, std::uint64_t k, std::uint64_t end) {
    // The step needs k < end ≤ n, and w must hold exactly n·n entries.
    if (k >= end || end > n || w.size() / n != n || w.size() % n != 0)
        kavrel::domain::error::fail_invariant("invariant: LU column step within an n × n working matrix");
}

template <class Num>
void eliminate_below(std::span<Num> w, std::uint64_t n, std::uint64_t k, std::uint64_t end) {
    require_step_within(w, n, k, end);
    Num* a = w.data();
    // d is read once. Row k is not written by this step, so d and pivot_tail stay valid for every
    // block.
    const Num d = a[k * n + k];
    const Num* pivot_tail = a + k * n + k + 1;
    over_rows_below<Num>(n, k, end, [&](std::uint64_t first_below, std::uint64_t count) {
        constexpr std::size_t block = domain::tuning::lu_rows_per_update;
        Num coeffs[block];
        // first_below counts from row k + 1, while last is an absolute row. With k = 2,
        // first_below = 0 and count = 5, rows 3 .. 7 are processed and last = 8.
        const std::size_t last = k + 1 + first_below + count;
        for (std::size_t first = k + 1 + first_below; first < last; first += block) {
            const std::size_t rows = std::min<std::size_t>(block, last - first);
            for (std::size_t r = 0; r < rows; ++r) {
                Num& entry = a[(first + r) * n + k];
                const Num l = over(entry, d);
                // The multiplier stays in column k as L's entry. coeffs takes from_zero of it as
                // the factor update_rows applies to the pivot row.
                entry = l;
                coeffs[r] = from_zero(l);
            }
            // Row r of the block starts at column k + 1 of row first + r; the gaps between rows
            // (columns end .. n − 1 and 0 .. k) are not touched.
            update_rows(coeffs, rows, pivot_tail, a + first * n + k + 1, n, end - k - 1);
        }
    });
}

template <class Num>
std::expected<std::uint64_t, ZeroPivot> pivot(std::span<Num> w, std::uint64_t n, std::uint64_t k,
                                              std::span<std::uint64_t> perm, std::int8_t& sign) {
    require_step_within(w, n, k, n);
    if (perm.size() != n) kavrel::domain::error::fail_invariant("invariant: LU permutation of the matrix order");
    Num* a = w.data();
    std::size_t p = k;
    // The current diagonal is the first candidate, and greater is strict, so on a tie the lowest
    // row wins. In the column [−3, 3], row k stays.
    Num largest = magnitude(a[k * n + k]);
    for (std::size_t i = k + 1; i < n; ++i) {
        const Num m = magnitude(a[i * n + k]);
        if (greater(m, largest)) {
            p = i;
            largest = m;
        }
    }
    // Only an exact zero is singular; a NaN maximum (an overflow in earlier updates) passes.
    if (is_zero(a[p * n + k])) return std::unexpected(ZeroPivot{k});
    if (p != k) {
        // Swapping the full row moves the earlier multipliers left of column k with their row, so
        // L stays consistent with perm.
        std::swap_ranges(a + k * n, a + k * n + n, a + p * n);
        std::swap(perm[k], perm[p]);
        sign = static_cast<std::int8_t>(-sign);
    }
    // The chosen row is returned for pivot_step's callers; step only tests success.
    return p;
}

template <class Num>
std::expected<void, ZeroPivot> step(std::span<Num> w, std::uint64_t n, std::uint64_t k, std::uint64_t end,
                                    std::span<std::uint64_t> perm, std::int8_t& sign) {
    require_step_within(w, n, k, end);
    if (auto p = pivot(w, n, k, perm, sign); !p) return std::unexpected(p.error());
    // end limits the update to columns before end; the blocked variant passes its panel end here.
    eliminate_below(w, n, k, end);
    return {};
}

}  // namespace

std::expected<void, ZeroPivot> lu_eliminate_step(std::span<double> w, std::uint64_t n, std::uint64_t k,
                                                 std::uint64_t end, std::span<std::uint64_t> perm, std::int8_t& sign) {
    return step(w, n, k, end, perm, sign);
}

std::expected<void, ZeroPivot> lu_eliminate_step(std::span<Wide> w, std::uint64_t n, std::uint64_t k,
                                                 std::uint64_t end, std::span<std::uint64_t> perm, std::int8_t& sign) {
    return step(w, n, k, end, perm, sign);
}

std::expected<std::uint64_t, ZeroPivot> pivot_step(std::span<double> w, std::uint64_t n, std::uint64_t k,
                                                   std::span<std::uint64_t> perm, std::int8_t& sign) {
    return pivot(w, n, k, perm, sign);
}

void eliminate_below_pivot(std::span<double> w, std::uint64_t n, std::uint64_t k, std::uint64_t end) {
    eliminate_below(w, n, k, end);
}

void eliminate_below_pivot(std::span<Wide> w, std::uint64_t n, std::uint64_t k, std::uint64_t end) {
    eliminate_below(w, n, k, end);
}

}  // namespace kavrel_ops::application::linalg::lu::eliminate
