// Bunch-Kaufman diagonal pivoting (the partial-pivoting variant, growth constant
// alpha = (1 + √17)/8) on a private row-major copy of a symmetric float64 view, column by column
// on the calling thread, each trailing update a row of axpy_slice calls. Only the lower triangle
// of the copy is read and updated after the symmetry test, so the multipliers, the pivot rows and
// the pivot tests all see one matrix. The view is only read. The elimination is written once for
// a number type: float64, and float64 with an unbounded exponent (linalg::wide) for its range
// fallback (see linalg/range.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kavrel/application/view/immutable.hpp"
#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/bunch_kaufman.hpp"
#include "kavrel_ops/application/linalg/wide.hpp"

namespace kavrel_ops::application::linalg::bunch_kaufman::decompose {

using kavrel::application::view::immutable::ArrayView;
using kavrel::domain::error::Result;

// The float64 nearest to (1 + √17)/8.
inline constexpr double alpha = 0.6403882032022076;

// Factors a (any strides). Fails, in this order:
// - ShapeMismatch {lhs [rows, cols], rhs [rows, rows]} when rows ≠ cols, before any element is read;
// - StorageError "Bunch-Kaufman input contains a non-finite value" for the first infinite or NaN entry;
// - StorageError "Bunch-Kaufman requires a symmetric matrix" when some |a(i, j) − a(j, i)| exceeds
//   1e-9·max|a| (a smaller difference is accepted as it stands, and the factors are those of the
//   lower triangle);
// - StorageError "Bunch-Kaufman encountered a singular 2x2 pivot" for a chosen 2×2 block whose
//   determinant is exactly zero;
// - Overflow factor_out_of_range when a factor itself leaves the float64 range.
// The elimination is float64's where it raises no overflow, underflow or invalid operation;
// otherwise it runs again with an unbounded exponent, operation for operation, and L and D are
// rounded once each from it (range::narrow_factors): for any k at which the plain elimination of
// A·2^k raises no flag, its L is that elimination's L (a multiplier is a ratio, which the scale
// leaves alone) and its D that elimination's D times 2^-k; a singular 2×2 pivot there is A's
// own. It raises floating-point flags of its own: the caller keeps its flags (the Python entry
// does).
[[nodiscard]] Result<BunchKaufmanDecomposition> bunch_kaufman_decompose(const ArrayView<double, 2>& a);

inline constexpr const char* factor_out_of_range = "Bunch-Kaufman factor exceeds the scalar range";

// The two steps of the elimination, on the working matrix w (n·n row-major) and the factor
// buffers, for Num = double or linalg::wide::Wide.

// Interchanges index p and q of the factorisation: in the lower triangle of the trailing block
// of w (indices lcols and up), the entries of rows and columns p and q as a symmetric
// interchange moves them; the first lcols entries of rows p and q of l; and perm[p], perm[q].
// Nothing when p = q. Requires: p, q < n; lcols ≤ min(p, q); w.size() = l.size() = n·n;
// perm.size() = n.
template <class Num>
void symmetric_swap(std::span<Num> w, std::span<Num> l, std::span<std::uint64_t> perm, std::uint64_t p,
                    std::uint64_t q, std::uint64_t lcols, std::uint64_t n);

// Takes the 2×2 pivot [[w(k, k), ·], [w(k + 1, k), w(k + 1, k + 1)]]: fills its block of d and
// block_2x2[k], the multipliers of columns k and k + 1 of l, and updates the lower triangle of the
// trailing block of w, with `pivot_rows` as scratch. Fails with the singular-pivot StorageError,
// writing nothing, when the block's determinant is exactly zero. Requires: k + 1 < n and the
// buffer sizes of symmetric_swap.
template <class Num>
[[nodiscard]] Result<void> eliminate_2x2(std::span<Num> w, std::span<Num> l, std::span<Num> d, std::vector<bool>& block_2x2,
                                         std::uint64_t k, std::uint64_t n, std::vector<Num> (&pivot_rows)[2]);

// Implementation details

namespace detail {

// The 1×1 test absakk·rowmax ≥ colmax·(colmax·alpha), each product rounded as written.
template <class Num>
[[nodiscard]] bool one_by_one_growth_ok(Num absakk, Num rowmax, Num colmax);

}  // namespace detail

}  // namespace kavrel_ops::application::linalg::bunch_kaufman::decompose
