// The column step of the LU elimination, shared by the unblocked and the blocked factorisation
// and by the range fallback's (lu::fallback): pivot search, row interchange and the row updates
// of one column of a row-major working matrix, written once over the number type, float64 or
// float64 with an unbounded exponent (linalg::wide). The fallback's operations are therefore the
// plain ones, each rounded as float64 rounds it in the normal range.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "kavrel_ops/application/linalg/lu.hpp"
#include "kavrel_ops/application/linalg/wide.hpp"

namespace kavrel_ops::application::linalg::lu::eliminate {

using wide::Wide;

// Eliminates column k of the n × n row-major matrix w (element (i, j) at i·n + j):
// pivot_step(w, n, k, perm, sign), then eliminate_below_pivot(w, n, k, end).
// Requires: w.size() == n·n, perm.size() == n, k < end ≤ n.
[[nodiscard]] std::expected<void, ZeroPivot> lu_eliminate_step(std::span<double> w, std::uint64_t n, std::uint64_t k,
                                                               std::uint64_t end, std::span<std::uint64_t> perm,
                                                               std::int8_t& sign);
[[nodiscard]] std::expected<void, ZeroPivot> lu_eliminate_step(std::span<Wide> w, std::uint64_t n, std::uint64_t k,
                                                               std::uint64_t end, std::span<std::uint64_t> perm,
                                                               std::int8_t& sign);

// The pivot of column k moved to row k; returns the row p it came from:
// 1. the pivot is the first row p in k .. n−1 of largest |w(p, k)| (only a strictly larger
//    magnitude replaces the candidate, so a NaN below row k is never taken);
// 2. an exactly zero maximum is ZeroPivot{k}, and nothing moves;
// 3. rows k and p swap over all n columns, and so do perm[k] and perm[p]; sign flips.
// Requires: w.size() == n·n, perm.size() == n, k < n.
[[nodiscard]] std::expected<std::uint64_t, ZeroPivot> pivot_step(std::span<double> w, std::uint64_t n, std::uint64_t k,
                                                                 std::span<std::uint64_t> perm, std::int8_t& sign);

// The updates under the pivot w(k, k): every row i below k gets its multiplier l = w(i, k) / w(k, k)
// (a division) stored in w(i, k), and its columns k+1 .. end−1, only those, become
// fma(0.0 − l, w(k, j), w(i, j)), one rounding each. No zero test. The float64 rows are updated
// on the calling thread; those of the unbounded exponent, each step far dearer, share the
// executor (the bits do not depend on the split).
// Requires: w.size() == n·n, k < end ≤ n.
void eliminate_below_pivot(std::span<double> w, std::uint64_t n, std::uint64_t k, std::uint64_t end);
void eliminate_below_pivot(std::span<Wide> w, std::uint64_t n, std::uint64_t k, std::uint64_t end);

}  // namespace kavrel_ops::application::linalg::lu::eliminate
