// The partial-pivoting LU factors of a finite square float64 matrix in float64 arithmetic with
// an unbounded exponent (linalg::wide), and the determinant and solutions formed from them, each
// rounded once to float64: the range fallback of lu::solvers (see linalg/range.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/lu.hpp"
#include "kavrel_ops/application/linalg/wide.hpp"

namespace kavrel_ops::application::linalg::lu::fallback {

using kavrel::domain::error::Result;
using linalg::wide::Wide;

// Row i of L·U is row perm[i] of A, as in LuDecomposition.
struct WideLu {
    std::vector<Wide> lu;  // n×n row-major: L's multipliers below the diagonal, U on and above it
    std::vector<std::uint64_t> perm;
    std::int8_t sign;  // +1 or −1
    std::uint64_t n;
};

// The elimination of the unblocked lu_decompose on the n×n row-major `entries` (finite, largest
// magnitude amax), by the same column step (lu::eliminate) in the unbounded exponent: the first
// row of largest magnitude pivots, each multiplier is one division, each update one fma. Fails
// with ZeroPivot (A is singular), or with Overflow decompose::factor_out_of_range where a value
// of U exceeds both the largest float64 and 2^1023·amax.
[[nodiscard]] Factored<WideLu> factor(std::span<const double> entries, std::uint64_t n, double amax);

// The factors of f exactly, for a solve in the unbounded exponent.
[[nodiscard]] WideLu widened(const LuDecomposition& f);
// The factors of f as float64 values, where each of them is one.
[[nodiscard]] std::optional<LuDecomposition> narrowed(const WideLu& f);

// sign·U(0, 0)·U(1, 1)·…, each product rounded in turn and the last one once to float64: the
// running product of the plain determinant, also where it would leave the range on its way.
[[nodiscard]] double determinant(const WideLu& f);
// The same from the float64 diagonal d[0], d[stride], … (count entries). Requires: sign ±1.
[[nodiscard]] double diagonal_product(double sign, std::span<const double> d, std::uint64_t count,
                                      std::uint64_t stride) noexcept;

// Overwrites b, permuted by the caller (b[i] = rhs[perm[i]]), with x such that L·U·x = b: the
// substitutions of LuDecomposition::solve_in_place, each term one fma in ascending order, each
// entry of x rounded once from the division that forms it. Requires: b.size() == f.n.
void solve_in_place(const WideLu& f, std::span<double> b);

}  // namespace kavrel_ops::application::linalg::lu::fallback
