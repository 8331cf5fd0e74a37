#include "kavrel_ops/application/linalg/range.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include <xmmintrin.h>

namespace kavrel_ops::application::linalg::range {

namespace {

constexpr unsigned watched_flags = _MM_EXCEPT_OVERFLOW | _MM_EXCEPT_UNDERFLOW | _MM_EXCEPT_INVALID;

std::atomic<std::uint64_t> fallbacks{0};

}  // namespace

// Writing the status register costs far more than reading it, and ordinary calls leave it as it
// was (every exception masked, the caller's inexact flag nearly always set already): it is
// written only where needed.
FlagKeeper::FlagKeeper() noexcept : saved_(_mm_getcsr()) {
    if ((saved_ & _MM_MASK_MASK) != _MM_MASK_MASK) _mm_setcsr(saved_ | _MM_MASK_MASK);
}

FlagKeeper::~FlagKeeper() {
    if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
}

FlagWatch::FlagWatch() noexcept {
    const unsigned csr = _mm_getcsr();
    if ((csr & watched_flags) != 0) _mm_setcsr(csr & ~watched_flags);
}

bool FlagWatch::raised() const noexcept { return (_mm_getcsr() & watched_flags) != 0; }

bool FlagWatch::underflowed() const noexcept { return (_mm_getcsr() & _MM_EXCEPT_UNDERFLOW) != 0; }

bool FlagWatch::only_underflowed() const noexcept { return (_mm_getcsr() & watched_flags) == _MM_EXCEPT_UNDERFLOW; }

double settled(double x) noexcept {
    volatile double stored = x;
    return stored;
}

Result<void> narrow_factors(std::span<const Wide> wide, std::span<double> out, const char* reason) {
    bool finite = true;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        out[i] = linalg::wide::narrow(wide[i]);
        finite = finite && std::isfinite(out[i]);
    }
    if (!finite) return kavrel::domain::error::overflow(reason);
    return {};
}

// An operation whose exact result lies below 2^-1022 and is rounded (the one way the underflow
// flag rises) errs by at most 2^-1075 = u·2^-1022 absolutely, where any other errs by at most
// u = 2^-53 relatively. Each bound below compares what such errors add with the plain
// algorithm's own error bound, and accepts them where they add at most u times it.
//
// The LU factors. An entry of the computed L̂·Û − P·A is formed by at most 3n roundings (one fma
// an elimination step; or a product and a sum in the blocked variant's substitutions and
// products, and a sum a panel), each error carried through the later ones ((1 + u)^3n ≤ 2); a
// multiplier L̂(i, j) is one division, whose error enters L̂·Û times Û(j, j). So underflow adds
// at most 2^-1074·(3n + |Û(j, j)|) to entry (i, j). The plain algorithm's bound is at least
// |ΔA| ≤ γ_n·|L̂|·|Û| (γ_n ≈ n·u), and underflow must stay below u times it in both measures
// under which partial pivoting stays stable on scaled input:
// - Row by row (graded rows): against the largest magnitude r_i of row i of A the bound reaches
//   γ_n·max_j |(L̂·Û)(i, j)| ≈ n·u·r_i. The underflow's part is at most u times that,
//   n·2^-106·r_i, where r_i ≥ 2^-968·(3 + p/n), p the largest pivot magnitude, which
//   r_i ≥ 2^-966·max(1, p) implies. [[2^600, 2^600], [2^-600, 2^-599]], whose multiplier 2^-1200
//   float64 makes 0, has r_1 = 2^-599 against 2^-966·2^600: it falls back.
// - Column by column (scaled columns): in column j the bound reaches γ_n·(|L̂|·|Û|)(j, j) ≥
//   n·u·|Û(j, j)|. The underflow's part stays below u times that, n·2^-106·|Û(j, j)|, where
//   |Û(j, j)| ≥ 3·2^-968 (the multipliers' 2^-1075·|Û(j, j)| always does), which a least pivot
//   of 2^-966 implies. [[3·2^1000, 7·2^-1074], [2^1000, 5·2^-1074]], det 2^-71,
//   passes the rows, and its pivot (8/3)·2^-1074, which float64 makes 3·2^-1074, falls back.
bool lu_factor_underflow_harmless(double least_row_max, double least_pivot, double largest_pivot) noexcept {
    return least_row_max >= 0x1p-966 * std::max(largest_pivot, 1.0) && least_pivot >= 0x1p-966;
}

// The Cholesky factor. At most 2j + 65 roundings form L̂(i, j): dot_slice's inner product of j
// terms (at most 2j + 64 in any order of summation), a difference and a division. Each rounded
// below the normal range errs by at most 2^-1075, 2^-1074 once carried through the rest
// ((1 + u)^K ≤ 2), and the division's error enters L̂·L̂ᵀ times L̂(j, j) ≤ √A(j, j)·(1 + γ): so
// underflow adds at most 2^-1074·(2j + 65) + 2^-1075·√A(j, j) to entry (i, j). The plain bound
// is at least γ(j+1)·√(A(i, i)·A(j, j)), (j + 1)·2^-53 times it; u times that is at least
// 2^-1067·(j + 1) where every diagonal entry is at least 2^-961, and holds the underflow's part
// (2j + 65 ≤ 65·(j + 1), 65·2^-1074 < 2^-1068, and √A(i, i) ≥ 2^-480 leaves the division's
// part far below the rest).
bool cholesky_factor_underflow_harmless(double least_diagonal) noexcept { return least_diagonal >= 0x1p-961; }

// The substitutions with a lower factor L̂ and an upper one M̂ (Û, or L̂ᵀ). Each entry of either
// solution is an inner product (dot_slice's, at most 2n + 64 roundings in any order of
// summation, or the Cholesky back substitution's products and differences), a difference and,
// unless the diagonal is unit, a division: at most K = 2n + 80 roundings, whose underflow errors,
// carried through the rest ((1 + u)^K ≤ 2), add at most 2^-1074·K to the residual of its row, and
// the division's 2^-1075·|M̂(i, i)| more. The residual alone would not do: a triangular
// substitution's own error is componentwise (|ΔM̂| ≤ γ_n·|M̂|), so an entry rounded below the range
// also matters through the rows that meet it. Counted as a change of their right-hand sides, it
// moves row i by at most 2^-1075 times its entry of the factor; over a row, 2^-1075·s for L̂,
// s its largest row sum of magnitudes, and 2^-1075·t for M̂, t likewise (which holds the
// division's part). With L̂·ŷ = b − e and M̂·x̂ = ŷ − e', L̂·M̂·x̂ = b − e − L̂·e': underflow moves the
// right-hand side by g with ‖g‖∞ ≤ 2^-1074·(1 + s)·(K + s + t). The plain residual bound is at
// least γ_n·|L̂|·|M̂|·|x̂|, whose largest entry is at least γ_n·‖b‖∞ (|L̂|·|M̂|·|x̂| ≥ |L̂·M̂·x̂| ≈ |b|),
// and either reaches x̂ through A⁻¹. g is at most u times it, n·2^-106·‖b‖∞, where
// ‖b‖∞ ≥ 2^-968·(1 + s)·(2n + 80 + s + t)/n. A unit column of an inverse has ‖b‖∞ = 1: its tiny
// entries, far below the range, cost nothing. [[1, 2^1000], [0, 3]] with b = [2^-80, 2^-1074]
// has t = 2^1000 + 1: x1 = 2^-1074/3, which float64 makes 0, moves x0 by 2^-74/3, and it falls
// back.
double substitution_underflow_floor(std::uint64_t n, double lower_row_sum, double upper_row_sum) noexcept {
    const double order = static_cast<double>(n);
    // The power of two first, so that an ordinary factor's floor is formed in range.
    return 0x1p-968 * (1.0 + lower_row_sum) * ((2.0 * order + 80.0 + lower_row_sum + upper_row_sum) / order);
}

// Relaxed: a count read after the calls it counts, on the same thread.
void note_fallback() noexcept { fallbacks.fetch_add(1, std::memory_order_relaxed); }

namespace detail {
std::uint64_t fallback_count() noexcept { return fallbacks.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace kavrel_ops::application::linalg::range
