// The Cholesky factor L (A = L·Lᵀ, positive diagonal) of a symmetric positive-definite float64
// matrix, computed row by row from inner products, and the solve with it. Only the lower
// triangle of A is read; the upper one is only scanned for non-finite entries, and symmetry is
// not tested. The view is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kavrel/application/array/types.hpp"
#include "kavrel/application/view/immutable.hpp"
#include "kavrel/domain/error/error.hpp"

namespace kavrel_ops::application::linalg::cholesky {

using kavrel::application::array::types::Array;
using kavrel::application::view::immutable::ArrayView;
using kavrel::domain::error::Result;

struct CholeskyDecomposition {
    Array<double, 2> l;  // (n, n), row-major, offset 0: L on and below the diagonal, 0.0 above
    std::uint64_t n;

    // Overwrites b with x such that L·Lᵀ·x = b: a forward substitution of dot_slice inner products, then a
    // backward one down the columns of L in plain rounded steps. No zero test (L's diagonal is
    // positive). Requires: b.size() == n.
    void solve_in_place(std::span<double> b) const;

    // solve_in_place on `count` right-hand sides stored one after another in b (n entries each),
    // each with exactly solve_in_place's arithmetic, row by row across them so that their
    // independent steps overlap. Requires: b.size() == count · n.
    void solve_columns_in_place(std::span<double> b, std::size_t count) const;
};

// Fails, in this order: ShapeMismatch {lhs [rows, cols], rhs [rows, rows]} when rows ≠ cols,
// before any element is read; StorageError "Cholesky input contains a non-finite value" for the
// first infinite or NaN entry of either triangle; StorageError "Cholesky pivot {i} is
// non-positive: matrix is not positive-definite" at the first row whose diagonal reduction is
// not positive, NaN included.
[[nodiscard]] Result<CholeskyDecomposition> cholesky_decompose(const ArrayView<double, 2>& a);

// cholesky_factor, cholesky_solution and cholesky_inverse run in the stages of linalg/range.hpp: the factor is
// cholesky_decompose's where it raised no overflow, underflow or invalid operation, or only an
// underflow while every diagonal entry of A is at least 2^-961; else the same factorisation in
// an unbounded exponent (whose non-positive pivot is the error then). The substitutions are
// plain float64 where they raise none of those, or only an underflow below
// range::substitution_underflow_floor of the right-hand side (with a fallback's factor too,
// where its entries are float64 values); else in the unbounded exponent, each entry rounded
// once: ±inf only where the value they form there lies beyond the range. They raise
// floating-point flags of their own: the caller keeps its flags (the Python entries do).

// L as the cholesky entry returns it: cholesky_decompose's factor, or the factor in the
// unbounded exponent with each entry rounded once to float64 (below the normal range to the
// subnormal grid), so that its entries are accurate wherever they lie in the range: the factor
// of A·2^2k is that of A times 2^k while both lie in the normal range. Fails with the errors of
// cholesky_decompose, the non-positive pivot being the unbounded exponent's verdict where that
// runs.
[[nodiscard]] Result<CholeskyDecomposition> cholesky_factor(const ArrayView<double, 2>& a);

// x with L·Lᵀ·x = b: b copied in order into x, then the substitutions. Fails, in this order,
// with the errors of the factor, then ShapeMismatch lhs [len(b)], rhs [n] when b's length is not
// A's order. Both views are only read.
[[nodiscard]] Result<Array<double, 1>> cholesky_solution(const ArrayView<double, 2>& a, const ArrayView<double, 1>& b);

// A⁻¹ as a new (n, n) row-major array: column j solves L·Lᵀ·x = e_j as cholesky_solution does,
// the columns substituted in groups, and the result is not symmetrised. Fails with the errors of
// the factor.
[[nodiscard]] Result<Array<double, 2>> cholesky_inverse(const ArrayView<double, 2>& a);

}  // namespace kavrel_ops::application::linalg::cholesky
