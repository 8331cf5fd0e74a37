// What det, solve, inv, cholesky_solve and cholesky_inv return at the ends of the float64 range,
// and the one mechanism that keeps it (bunch_kaufman's factors too).
//
// A call runs in stages: A's factors, then what is formed from them (det's running product; the
// substitutions of solve, of each group of inv's columns, of cholesky_solve and cholesky_inv).
// 1. A stage runs in plain float64 arithmetic under a FlagWatch. Where it raises no overflow, no
//    underflow (a result rounded below the normal range) and no invalid operation, every one of
//    its operations rounded as it would with an unbounded exponent, and its results stand:
//    ordinary input gets the plain algorithm's bits and pays for a few reads of the flags.
// 2. Where a flag rose, the stage runs again in float64 arithmetic with an unbounded exponent
//    (scaling::wide), from A's entries or from the plain factors where only a later stage raised
//    one. The LU elimination there pivots on A's own magnitudes as that arithmetic sees them, and
//    its zero pivot, like the Cholesky factor's non-positive pivot there, is A's own verdict.
//    The elimination's operations are the plain unblocked one's, so its factors are the plain
//    factors of A·2^k for any k at which those raise no flag, times 2^-k.
// 3. Only results leave the unbounded exponent, each rounded once (scaling::wide::narrow*): a
//    determinant or an entry of a solution beyond the range is ±inf, one below it is rounded to
//    the subnormal grid or ±0, as its exact value would be. The LU and Cholesky factors of the
//    fallback never pass through float64.
// 4. The one range error of the five: "LU factor exceeds the scalar range" where a value of U
//    exceeds both the largest float64 and 2^1023·max|A|: partial pivoting's growth beyond 2^1023,
//    which takes an order above 1024 (the growth is at most 2^(n−1)), and which leaves a result
//    with no meaning. Everything else at the ends of the range is a result.
// Every stage restores the caller's flags when it ends: none raised inside leaks out, and one
// raised before the call survives it. The flags are those of the calling thread; the blocked
// LU's trailing products run partly on the executor's workers, whose chunks hand theirs to the
// caller (dravik's for_each_indexed), so that variant is watched as closely as the unblocked one.
//
// The other factorisations: bunch_kaufman runs the same way, its elimination again in the
// unbounded exponent where the plain one raised a flag, and its factors L and D are the results,
// each narrowed once by narrow_factors, which raises "Bunch-Kaufman factor exceeds the scalar
// range" where one leaves the range. udu keeps one power of two for the whole input
// (scaling::gate::factor_in_range): its inner products are dot_slice's, whose order of summation
// depends on the CPU path and which the unbounded exponent cannot repeat, while a power of two
// commutes with them; the watch tells it where a scaled attempt rounded a value below the normal
// range. full_piv_lu raises its range error at once where its elimination overflows: complete
// pivoting takes an overflowing update as its next pivot, a value of U beyond the range at any
// scale.
#pragma once

#include <cstdint>
#include <span>

#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/scaling/wide.hpp"

namespace kavrel_ops::application::linalg::range {

using kavrel::domain::error::Result;
using scaling::wide::Wide;

// Watches this thread's float64 arithmetic from its construction for an overflow, an underflow
// (a result rounded below the normal range: an exact one raises nothing) or an invalid operation,
// and puts the caller's flags back when it ends. It reads the SSE status register, where float64
// arithmetic (fma included, in hardware or glibc's) and the executor's chunks raise them: a
// watch costs a few nanoseconds where the C library's fenv calls take over a hundred. Its
// functions are out of line, so that the compiler cannot move the watched arithmetic past them.
class FlagWatch {
public:
    FlagWatch() noexcept;
    ~FlagWatch();
    FlagWatch(const FlagWatch&) = delete;
    FlagWatch& operator=(const FlagWatch&) = delete;

    [[nodiscard]] bool raised() const noexcept;
    // An underflow alone (udu's refusal of a scaled attempt).
    [[nodiscard]] bool underflowed() const noexcept;

private:
    unsigned saved_;
};

// x once it has been stored: arithmetic that formed a value kept in registers could otherwise be
// moved past a FlagWatch's read.
[[nodiscard]] double settled(double x) noexcept;

// out[i] := wide[i] rounded once to float64, then Overflow `reason` where one of them left the
// range. `reason` is static text. Requires: out.size() == wide.size().
[[nodiscard]] Result<void> narrow_factors(std::span<const Wide> wide, std::span<double> out, const char* reason);

// Counts a fallback to the unbounded exponent; the count is a test seam.
void note_fallback() noexcept;

namespace detail {
// Fallbacks counted in this process so far.
[[nodiscard]] std::uint64_t fallback_count() noexcept;
}  // namespace detail

}  // namespace kavrel_ops::application::linalg::range
