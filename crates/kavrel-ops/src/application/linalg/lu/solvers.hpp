// The solution of a linear system, the inverse and the determinant of a square float64 matrix
// from its partial-pivoting LU factors. No conditioning test: a nearly singular matrix gives
// large entries, not an error.
#pragma once

#include "kavrel/application/array/types.hpp"
#include "kavrel/application/view/immutable.hpp"
#include "kavrel/domain/error/error.hpp"

namespace kavrel_ops::application::linalg::lu::solvers {

using kavrel::application::array::types::Array;
using kavrel::application::view::immutable::ArrayView;
using kavrel::domain::error::Result;

// Each of them runs in the stages of linalg/range.hpp: A's factors are lu_decompose's where
// their elimination raised no overflow, underflow or invalid operation, or only an underflow
// that range::lu_factor_underflow_harmless accepts, else lu::fallback's with an unbounded exponent;
// det's running product is plain float64 where it raises none of those; the substitutions are
// where they raise none, or only an underflow below range::substitution_underflow_floor of the
// right-hand side (with a fallback's factors too, where these are float64 values); else each
// runs in the unbounded exponent, each result rounded once. Where the value that arithmetic
// forms for an entry of the solution or for the determinant lies beyond the range it is ±inf;
// below it, it is rounded to the subnormal grid or ±0. They raise floating-point flags of their
// own: the caller keeps its flags (the Python entries do).

// x with A·x = b: x[i] = b[perm[i]], then the substitutions with the factors. Fails, in this
// order, with the error of the factors (lu_decompose's, or lu::fallback::factor's zero pivot and
// range error), then ShapeMismatch lhs [len(b)], rhs [n] when b's length is not A's order. Both
// views are only read.
[[nodiscard]] Result<Array<double, 1>> lu_solve(const ArrayView<double, 2>& a, const ArrayView<double, 1>& b);

// A⁻¹ as a new (n, n) row-major array: column j solves A·x = e_j as lu_solve does, the columns
// substituted in groups (linalg::systems::solve_unit_columns). Fails with the error of the factors.
// The view is only read.
[[nodiscard]] Result<Array<double, 2>> inv(const ArrayView<double, 2>& a);

// det A: ±1 times U's diagonal in order, each product rounded in turn. An exactly zero pivot
// column gives 0.0; the other errors of the factors pass. The view is only read.
[[nodiscard]] Result<double> determinant(const ArrayView<double, 2>& a);

}  // namespace kavrel_ops::application::linalg::lu::solvers
