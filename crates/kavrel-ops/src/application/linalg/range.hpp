// The one mechanism that keeps det, solve, inv, cholesky, cholesky_solve, cholesky_inv and
// bunch_kaufman correct at the ends of the float64 range. A call checks its input, then runs in
// stages (A's factors; det's running product; the substitutions of solve, of each group of inv's
// columns, of cholesky_solve and of cholesky_inv), each stage one range::attempt:
// 1. The stage runs in plain float64 under a FlagWatch. Its value, a result or an error, stands
//    where it raised no overflow, underflow or invalid operation, or only an underflow that a
//    bound below shows harmless: one whose rounding adds at most u = 2^-53 times the plain
//    algorithm's own error bound (the derivations are in range.cpp). Ordinary input, tiny entries
//    far below its rows and right-hand sides included, gets the plain algorithm's bits. The watch
//    reads the calling thread's flags, to which the executor's chunks (the blocked LU's trailing
//    products) hand theirs.
// 2. Otherwise the stage runs again in float64 arithmetic with an unbounded exponent
//    (linalg::wide): the factors from A's entries, by the same formulas written once over the
//    number type (lu::eliminate's column step; the Cholesky factor's entries, whose inner
//    products it sums in an order of its own), or the substitutions from the factors. Its zero or
//    non-positive pivot is A's own. Where every entry of such factors is a float64 value, their
//    substitutions run as the plain ones do, each group under its own watch.
// 3. Values leave the unbounded exponent rounded once each (wide::narrow*): ±inf beyond the range,
//    on the subnormal grid or ±0 below it. That holds for the factors cholesky and bunch_kaufman
//    return; bunch_kaufman raises "Bunch-Kaufman factor exceeds the scalar range" where one of its
//    factors leaves the range.
// 4. det, solve and inv have one range error, "LU factor exceeds the scalar range", where a value
//    of U exceeds both the largest float64 and 2^1023·max|A| (partial pivoting's growth).
// The stages raise floating-point flags of their own; the Python entries keep the caller's. udu
// keeps one power of two for its whole input (udu::scales), and full_piv_lu raises its range
// error where its elimination overflows.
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

// Holds this thread's floating-point exceptions while it lives, as feholdexcept does: every
// exception masked, so that a caller who unmasked one (feenableexcept) gets no trap from the
// overflows and underflows that the factorisations and their range checks cause on purpose; and
// when it ends, the flags and masks as they were when it began. It reads and sets the SSE control
// and status register directly, far cheaper than the C library's fenv calls: float64 arithmetic
// raises its flags there, and the executor's chunks hand theirs to the caller there. Nothing it
// covers computes on the x87 unit (no long double; the libm functions called are SSE code), whose
// control word it leaves alone.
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
// - The LU factors of A whose pivot magnitudes lie from `least_pivot` to `largest_pivot`: where
//   the largest magnitude of every row of A is at least 2^-966·max(1, largest_pivot) and every
//   pivot is at least 2^-966. `least_row_max` is the least of those row maxima.
[[nodiscard]] bool lu_factor_underflow_harmless(double least_row_max, double least_pivot,
                                                double largest_pivot) noexcept;
// - The Cholesky factor of A: where every diagonal entry of A is at least 2^-961.
[[nodiscard]] bool cholesky_factor_underflow_harmless(double least_diagonal) noexcept;
// - The substitutions of a system of order n with a lower triangular factor whose largest row sum
//   of magnitudes is `lower_row_sum` and an upper one whose largest row sum is `upper_row_sum`:
//   where the right-hand side's largest magnitude is at least the floor returned here.
[[nodiscard]] double substitution_underflow_floor(std::uint64_t n, double lower_row_sum,
                                                  double upper_row_sum) noexcept;

// out[i] := wide[i] rounded once to float64, then Overflow `reason` where one of them left the
// range. `reason` is static text. Requires: out.size() == wide.size().
[[nodiscard]] Result<void> narrow_factors(std::span<const Wide> wide, std::span<double> out, const char* reason);

namespace detail {
// Fallbacks counted in this process so far.
[[nodiscard]] std::uint64_t fallback_count() noexcept;
}  // namespace detail

}  // namespace kavrel_ops::application::linalg::range
