// The partial-pivoting elimination of a finite square matrix whose own elimination leaves the
// float64 range. Columns (or, where a column cannot be, rows) are carried at the least power of
// two that keeps their values finite, found one bit at a time as the elimination goes, or the
// elimination runs with an unbounded exponent and only U is stored scaled; the factors stand only
// where no scale rounded a value that the matrix's own arithmetic keeps.
#pragma once

#include <cstdint>
#include <vector>

#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/lu.hpp"

namespace kavrel_ops::application::linalg::lu::range_elimination {

using kavrel::domain::error::Result;

// Factors the n×n row-major `entries` (finite, largest magnitude amax > 0) with one row update per
// row and step, each an fma per entry as lu::eliminate's, in this order:
// 1. Columns: where an update leaves the range, the columns it left it in are halved throughout
//    and the row's update runs again. Partial pivoting compares within a column, so the
//    permutation and the multipliers are A's own, and column j of U is A's times
//    2^-column_exponent[j]. The attempt fails where a halving would round an entry, where an
//    update in a scaled column falls below the normal range with bits the unscaled one keeps, or
//    where a column would go below 2^-ilogb(amax) (growth beyond 2^1023 of A at [1, 2)).
// 2. Rows, where the columns failed: the same with row i halved (its multipliers too) where its
//    update leaves the range, row_exponent[r] then the scale of A's row r, under the same three
//    conditions; a multiplier that a row's scale takes below the normal range with bits A's own
//    keeps fails too. The pivots are then those of the scaled rows.
// 3. Where both fail: the elimination of A in float64 arithmetic with an unbounded exponent
//    (separate roundings to 53 bits), its multipliers rounded once to float64 and U stored with
//    column j at the least 2^-column_exponent[j] that keeps it finite, where that rounds no value
//    of U and goes no further than 2^-ilogb(amax).
// 4. Where that fails too: Overflow factor_out_of_range.
// A zero pivot column met in an attempt that stands is the zero-pivot error of lu::eliminate: all
// of its values are those of the matrix's own elimination.
[[nodiscard]] Result<LuDecomposition> factor(const std::vector<double>& entries, std::uint64_t n, double amax);

}  // namespace kavrel_ops::application::linalg::lu::range_elimination
