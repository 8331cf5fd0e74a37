// The partial-pivoting LU factors of a square float64 matrix and the solve with them. The
// factorisation itself is lu::decompose, the column step it repeats lu::eliminate; det, solve and
// inv built on them are lu::solvers, with the systems they solve in linalg::systems (shared with
// the Cholesky solves) and their range fallback in an unbounded exponent in lu::fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <expected>
#include <variant>

#include "kavrel/application/array/types.hpp"
#include "kavrel/domain/error/error.hpp"

namespace kavrel_ops::application::linalg::lu {

using kavrel::application::array::types::Array;
using kavrel::domain::error::KavrelError;

// The elimination met a pivot column of exact zeros at `column`: A is singular, or (in plain
// float64) its rounding made it so. det reads it as 0.0; solve and inv raise error_of it.
struct ZeroPivot {
    std::uint64_t column;
};

// A factorisation's failure: its zero pivot, or another library error (a layout or product
// error of the blocked variant's trailing update, the range error of the fallback).
using FactorError = std::variant<ZeroPivot, KavrelError>;
template <class T>
using Factored = std::expected<T, FactorError>;

// StorageError "LU pivot column {column} is exactly zero: matrix is singular" for a zero pivot,
// the error itself otherwise.
[[nodiscard]] KavrelError error_of(const FactorError& e);

// Row i of L·U is row perm[i] of A, up to rounding.
struct LuDecomposition {
    // (n, n), row-major, offset 0: the multipliers of the unit lower L strictly below the
    // diagonal (its unit diagonal is not stored), U on and above it. U's diagonal holds no
    // exact zero.
    Array<double, 2> lu;
    std::vector<std::uint64_t> perm;  // n row indices of A
    std::int8_t sign;                 // +1 or −1: parity of the row interchanges

    // Overwrites b with x such that L·U·x = b. The caller permutes the right-hand side first
    // (b[i] = rhs[perm[i]]); no zero test is made. The substitutions are dot_slice inner products
    // over row segments, each result subtracted and (for U) divided by the diagonal entry.
    // Requires: b.size() == perm.size().
    void solve_in_place(std::span<double> b) const;

    // solve_in_place on `count` right-hand sides stored one after another in b (n entries each),
    // each with exactly solve_in_place's arithmetic. The substitutions go row by row across them
    // so that their independent inner products overlap instead of waiting on one another.
    // Requires: b.size() == count · perm.size().
    void solve_columns_in_place(std::span<double> b, std::size_t count) const;
};

// The least and the largest magnitude on U's diagonal (+inf and 0.0 for n = 0).
struct PivotMagnitudes {
    double least, largest;
};
[[nodiscard]] PivotMagnitudes pivot_magnitudes(const LuDecomposition& f) noexcept;

// range::substitution_underflow_floor of f's substitutions: the largest row sums of magnitudes of
// L (its unit diagonal included) and of U.
[[nodiscard]] double substitution_underflow_floor(const LuDecomposition& f) noexcept;

}  // namespace kavrel_ops::application::linalg::lu
