// The partial-pivoting LU factorisation of a square float64 view: a private row-major working
// copy, one scan for non-finite entries, then a right-looking elimination with lu::eliminate's
// column step, either unblocked or in panels of tuning::lu_panel_columns columns whose trailing
// update is one accumulating matrix product per panel. The view is only read.
#pragma once

#include <cstdint>

#include "kavrel/application/view/immutable.hpp"
#include "kavrel/application/view/mutable_core.hpp"
#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/lu.hpp"
#include "kavrel_ops/application/linalg/working.hpp"

namespace kavrel_ops::application::linalg::lu::decompose {

using kavrel::application::view::immutable::ArrayView;
using kavrel::application::view::mutable_core::ArrayViewMut;
using kavrel::domain::error::Result;

// Factors a (any strides). Fails, in this order:
// - ShapeMismatch {lhs [rows, cols], rhs [rows, rows]} when rows ≠ cols, before any element is read;
// - StorageError "LU input contains a non-finite value" for the first infinite or NaN entry;
// - StorageError "LU pivot column {k} is exactly zero: matrix is singular" (error_of a ZeroPivot).
// The arithmetic is plain float64: where the elimination overflows or rounds a value below the
// normal range, the factors hold what float64 gives (inf, NaN, rounded values) or a zero pivot
// may be met that A does not have. lu::solvers watches the flags and factors such a matrix again
// with an unbounded exponent (lu::fallback, see linalg/range.hpp).
[[nodiscard]] Result<LuDecomposition> lu_decompose(const ArrayView<double, 2>& a);

// The input checks of lu_decompose (square, then finite), which raise no error of the elimination:
// the working copy, its order and its largest magnitude.
[[nodiscard]] Result<working::FiniteSquare> checked_input(const ArrayView<double, 2>& a);

// lu_decompose's elimination on the copy checked_input made: its zero pivot, or the blocked
// variant's product error.
[[nodiscard]] Factored<LuDecomposition> factor_checked(working::FiniteSquare&& input);

// The range error of det, solve and inv (lu::fallback::factor).
inline constexpr const char* factor_out_of_range = "LU factor exceeds the scalar range";

// Implementation details

namespace detail {

enum class LuVariant : std::uint8_t { unblocked, blocked };

// Unblocked while the working matrix, n·n·8 bytes, fits in the level-3 cache. The byte count
// saturates at 2^64 − 1 when n·n overflows or exceeds 2^61 − 1.
[[nodiscard]] LuVariant choose_variant(std::uint64_t n, std::uint64_t l3_bytes) noexcept;

// The blocked variant's trailing update A22 += P·Q, with P the negated multipliers below a panel
// (m × w), Q the panel's rows of U right of it (w × m) and A22 the trailing m × m window of the
// working matrix (row stride n).
using TrailingProduct = Result<void> (*)(const ArrayView<double, 2>& p, const ArrayView<double, 2>& q,
                                         ArrayViewMut<double, 2>& a22);

// lu_decompose with the variant given; `product` is called only by the blocked variant, whose
// first product error ends the factorisation with that error.
[[nodiscard]] Result<LuDecomposition> lu_decompose_as(const ArrayView<double, 2>& a, LuVariant variant,
                                                      TrailingProduct product);
// factor_checked with the variant given.
[[nodiscard]] Factored<LuDecomposition> factor_checked_as(working::FiniteSquare&& input, LuVariant variant,
                                                        TrailingProduct product);

}  // namespace detail

}  // namespace kavrel_ops::application::linalg::lu::decompose
