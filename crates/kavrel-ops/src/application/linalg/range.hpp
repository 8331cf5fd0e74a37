// What det, solve, inv, cholesky_solve and cholesky_inv return at the ends of the float64 range,
// and the one mechanism that keeps it (bunch_kaufman's factors too).
//
// A call checks its input (shape, finiteness), then runs in stages: A's factors, then what is
// formed from them (det's running product; the substitutions of solve, of each group of inv's
// columns, of cholesky_solve and cholesky_inv). Each stage is one range::attempt:
// 1. The stage runs in plain float64 arithmetic under a FlagWatch. Where it raises no overflow,
//    no underflow (a result rounded below the normal range) and no invalid operation, every one
//    of its operations rounded as it would with an unbounded exponent, and its value stands, an
//    error (a zero pivot) included: ordinary input gets the plain algorithm's bits and pays for
//    a few reads of the flags.
// 2. Where a flag rose, the stage's plain value and error are dropped and it runs again in
//    float64 arithmetic with an unbounded exponent (linalg::wide), from A's entries or from the
//    plain factors where only a later stage raised one. The LU elimination there pivots on A's
//    own magnitudes as that arithmetic sees them, and its zero pivot, like the Cholesky factor's
//    non-positive pivot there, is A's own verdict. The LU elimination's operations are the plain
//    unblocked one's, so for any k at which the plain elimination of A·2^k raises no flag, its L
//    is that elimination's L and its U that elimination's U times 2^-k. The Cholesky factor sums
//    each inner product in eight lanes of its own (linalg::wide::sub_dot): the plain one's
//    order depends on the CPU path, and only results, which are rounded once, leave it.
//    One exception: a Cholesky factorisation that raised only an underflow stands where every
//    diagonal entry of A is at least 2^-969. Its backward error is |ΔA(i, j)| ≤ γ(n+1)·
//    √(A(i, i)·A(j, j)) without underflow; a result rounded below the normal range errs by at
//    most 2^-1075 = u²·2^-969 (u = 2^-53), and the at most n such errors in the inner product
//    and the division that form L(i, j) (that one times L(j, j) ≤ √A(j, j)) add at most
//    n·u²·√(A(i, i)·A(j, j)): u times the bound, as accurate as without the underflow, where the
//    fallback would cost a kernel matrix with entries down to 1e-300 ten times the plain time.
//    The substitutions that follow are watched on their own, without exception.
// 3. Only results leave the unbounded exponent, each rounded once (linalg::wide::narrow*): a
//    determinant or an entry of a solution beyond the range is ±inf, one below it is rounded to
//    the subnormal grid or ±0, as the value the elimination forms in the unbounded exponent
//    would be. The LU and Cholesky factors of the fallback never pass through float64.
// 4. The one range error of the five: "LU factor exceeds the scalar range" where a value of U
//    exceeds both the largest float64 and 2^1023·max|A|: partial pivoting's growth beyond 2^1023,
//    which takes an order above 1024 (the growth is at most 2^(n−1)), and which leaves a result
//    with no meaning. Everything else at the ends of the range is a result.
// Each of the five (and bunch_kaufman) keeps one FlagKeeper around all its work, the input checks
// included: none of the flags raised inside leaks out, and one raised before the call survives
// it. The flags are those of the calling thread; the blocked LU's trailing products run partly
// on the executor's workers, whose chunks hand theirs to the caller (dravik's for_each_indexed),
// so that variant is watched as closely as the unblocked one.
//
// The other factorisations: bunch_kaufman runs the same way, its elimination again in the
// unbounded exponent where the plain one raised a flag (operation for operation, since its
// updates are axpy_slice's, one fma an entry on every path), and its factors L and D are the
// results, each narrowed once by narrow_factors, which raises "Bunch-Kaufman factor exceeds the
// scalar range" where one leaves the range. udu returns its factors, and they are the plain
// algorithm's bits for A·2^-k: it keeps one power of two for the whole input
// (scaling::gate::factor_in_range), which commutes with dot_slice's CPU-dependent order of
// summation where the fallback would sum in an order of its own, as Cholesky's does (which may,
// because cholesky_solve and cholesky_inv return only solutions, rounded once); the watch tells
// it where a scaled attempt rounded a value below the normal range. full_piv_lu raises its range
// error at once where its elimination overflows: complete pivoting takes an overflowing update as
// its next pivot, a value of U beyond the range at any scale. Neither keeps the caller's flags.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/wide.hpp"

namespace kavrel_ops::application::linalg::range {

using kavrel::domain::error::Result;
using linalg::wide::Wide;

// Puts this thread's floating-point flags back, when it ends, as they were when it began. It
// reads and sets the SSE status register directly (a few nanoseconds, where the C library's fenv
// calls take over a hundred): float64 arithmetic raises its flags there, and the executor's
// chunks hand theirs to the caller there.
class FlagKeeper {
public:
    FlagKeeper() noexcept;
    ~FlagKeeper();
    FlagKeeper(const FlagKeeper&) = delete;
    FlagKeeper& operator=(const FlagKeeper&) = delete;

private:
    unsigned saved_;
};

// Watches this thread's float64 arithmetic from its construction for an overflow, an underflow
// (a result rounded below the normal range: an exact one raises nothing) or an invalid operation,
// and puts the caller's flags back when it ends (fma included, in hardware or glibc's). Its
// functions are out of line, so that the compiler cannot move the watched arithmetic past them.
class FlagWatch {
public:
    FlagWatch() noexcept;

    [[nodiscard]] bool raised() const noexcept;
    // An underflow, whatever else rose (udu's refusal of a scaled attempt).
    [[nodiscard]] bool underflowed() const noexcept;
    // An underflow and neither an overflow nor an invalid operation.
    [[nodiscard]] bool only_underflowed() const noexcept;

private:
    FlagKeeper kept_;
};

// x once it has been stored: arithmetic that formed a value kept in registers could otherwise be
// moved past a FlagWatch's read.
[[nodiscard]] double settled(double x) noexcept;

// Counts a fallback to the unbounded exponent; the count is a test seam.
void note_fallback() noexcept;

// No underflow is harmless: the rule of the stages that have no bound of their own.
struct NoHarmlessUnderflow {
    [[nodiscard]] bool operator()(const auto&...) const noexcept { return false; }
};

// One stage of the note above: plain() under a FlagWatch, whose value (a result or an error)
// stands where it raised no flag, or only an underflow that harmless_underflow(value) (or
// harmless_underflow() for a stage without a value) accepts; otherwise the fallback is counted
// and fallback() gives the stage's value. A plain error under a raised flag (a zero or
// non-positive pivot, a singular 2×2 block) may be rounding's and not A's, so it is dropped with
// the plain result unless harmless_underflow accepts it: the fallback's own verdict stands. The
// input checks run before the stage, so that no error of theirs is dropped. plain and fallback
// return the same type, void included.
template <class Plain, class Fallback, class HarmlessUnderflow = NoHarmlessUnderflow>
auto attempt(Plain&& plain, Fallback&& fallback, HarmlessUnderflow&& harmless_underflow = {}) {
    using Value = decltype(plain());
    {
        const FlagWatch watch;
        if constexpr (std::is_void_v<Value>) {
            plain();
            if (!watch.raised() || (watch.only_underflowed() && harmless_underflow())) return;
        } else {
            Value value = plain();
            if (!watch.raised() || (watch.only_underflowed() && harmless_underflow(std::as_const(value)))) return value;
        }
    }
    note_fallback();
    return static_cast<Value>(fallback());
}

// Where an underflow is harmless: the rounding below the normal range adds at most u = 2^-53
// times the plain algorithm's own error bound (the derivations are beside the definitions).
// - The LU factors of A whose largest pivot magnitude is `largest_pivot`: where the largest
//   magnitude of every row of A is at least 2^-966·max(1, largest_pivot). `least_row_max` is the
//   least of those row maxima.
[[nodiscard]] bool lu_factor_underflow_harmless(double least_row_max, double largest_pivot) noexcept;
// - The Cholesky factor of A: where every diagonal entry of A is at least 2^-969.
[[nodiscard]] bool cholesky_factor_underflow_harmless(double least_diagonal) noexcept;
// - The substitutions of a system of order n with a lower triangular factor whose largest row sum
//   of magnitudes is `lower_row_sum` and with the largest magnitude `largest_divisor` among the
//   diagonal entries they divide by: where the right-hand side's largest magnitude is at least
//   the floor returned here.
[[nodiscard]] double substitution_underflow_floor(std::uint64_t n, double lower_row_sum,
                                                  double largest_divisor) noexcept;

// out[i] := wide[i] rounded once to float64, then Overflow `reason` where one of them left the
// range. `reason` is static text. Requires: out.size() == wide.size().
[[nodiscard]] Result<void> narrow_factors(std::span<const Wide> wide, std::span<double> out, const char* reason);

namespace detail {
// Fallbacks counted in this process so far.
[[nodiscard]] std::uint64_t fallback_count() noexcept;
}  // namespace detail

}  // namespace kavrel_ops::application::linalg::range
