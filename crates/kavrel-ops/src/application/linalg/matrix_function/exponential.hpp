// The matrix exponential e^A of a square float64 view by scaling and squaring with the diagonal
// [6/6] Padé approximant: A is scaled by 2^-s so that its largest absolute row sum is at most 0.5,
// the approximant is formed from the even and odd parts of the Padé numerator, and squared s times.
// Where a large coupling or grading sets that norm far above the spectrum's scale, the squarings
// would raise the approximant's rounding errors to the power 2^s; such input takes a structured
// route instead, on B = D⁻¹·Pᵀ·A·P·D for a permutation P and powers of two D, with the closed
// forms of its diagonal blocks where B is quasi-triangular. The view is only read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kavrel/application/array/types.hpp"
#include "kavrel/application/view/immutable.hpp"
#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/matrix_function/balance.hpp"
#include "kavrel_ops/application/linalg/matrix_function/triangular.hpp"
#include "kavrel_ops/application/linalg/wide.hpp"

namespace kavrel_ops::application::linalg::matrix_function::exponential {

using kavrel::application::array::types::Array;
using kavrel::application::view::immutable::ArrayView;
using kavrel::domain::error::Result;
using linalg::wide::Wide;

// e^A as a new (n, n) row-major array. Fails, in this order:
// - ShapeMismatch {lhs [rows, cols], rhs [rows, rows]} when rows ≠ cols, before any element is read;
// - StorageError "matrix exponential requires finite entries" for the first infinite or NaN entry;
// - StorageError "matrix exponential scaling exponent overflow" when the largest absolute row sum
//   exceeds 2^1022 (more than 1023 halvings) or overflows and no structured route takes A (one
//   does where a similar B needs at most 1023: [[0, 1e308], [0, 0]] gives I + A);
// - on the plain route, the error of lu::solvers::inv on V − U ("LU input contains a non-finite
//   value", "LU pivot column {} is exactly zero: matrix is singular", "LU factor exceeds the
//   scalar range"), unchanged.
// The result itself is not tested: where e^A lies beyond the range its entries are infinite (or
// NaN from the plain route's squarings).
// Input that detail::structured_route declines (all ordinary input) gets every bit of the plain
// scaling and squaring; the rest is formed by detail::settled_exponential.
// The products (five, then one per halving) go through the matrix-product engine and may run on
// the executor's workers; everything else runs on the calling thread.
[[nodiscard]] Result<Array<double, 2>> matrix_exponential(const ArrayView<double, 2>& a);

// Implementation details

namespace detail {

// The largest number of halvings: 2^-1023 is still exact (subnormal).
inline constexpr int max_halvings = 1023;

// A's own halvings where its norm takes more than max_halvings: what a route saves is counted
// against this.
inline constexpr int beyond_halvings = max_halvings + 1;

// The square test (nothing read yet), then the entries in row-major order (the view's own run when
// it is row-major and inside its storage, else `copy`, filled here) after the scan that fails with
// StorageError "matrix exponential requires finite entries" at the first infinite or NaN entry.
[[nodiscard]] Result<std::span<const double>> finite_entries(const ArrayView<double, 2>& a, std::vector<double>& copy);

// The largest absolute row sum of the n×n row-major matrix m, each row summed from the left
// starting at 0.0; the first of equal maxima counts, an overflowing row is +infinity.
[[nodiscard]] double infinity_norm(std::span<const double> m, std::uint64_t n);

// The number s of halvings t ← t·0.5 that take the norm to at most 0.5; StorageError "matrix
// exponential scaling exponent overflow" when 1023 are not enough (an infinite norm included).
[[nodiscard]] Result<int> scaling_exponent(double norm);

// c0 .. c6 of the [6/6] Padé approximant: c0 = 1, c_k = (c_(k−1)·((6 − k) + 1)) / (k·((12 − k) + 1)),
// each product, sum and quotient rounded as written.
[[nodiscard]] std::array<double, 7> pade_coefficients();

// The n×n identity, row-major.
[[nodiscard]] Array<double, 2> identity(std::uint64_t n);

// e^A by plain scaling and squaring with s halvings: 2^-s·A, the approximant, s squarings.
[[nodiscard]] Result<Array<double, 2>> plain_exponential(const ArrayView<double, 2>& a, int s);

// --- The structured route ------------------------------------------------------------------
//
// Its one measure is the number of halvings a route needs, and its one rule: take the route on B
// where that number is required_saving(n) below A's own s, else the plain one.
//
// Why B's least norm: every step of scaling and squaring, the elimination of V − U without row
// interchanges included, is exactly covariant under a power-of-two diagonal similarity (every
// rounding of a product or sum of D⁻¹·X·D is D⁻¹·(that rounding of X)·D, as long as nothing leaves
// the range), so the rounding errors of a route follow the halvings of the least norm some D
// gives: B's at its least (Shrink::to_meet, or ρ(|B|)), and for a quasi-triangular B those of the
// diagonal blocks that count (triangular::block_norm above negligible_below), whose exponentials
// are put back in closed form after every square. Which D the route then computes in is free,
// and is chosen for the range alone (balance::shrink_floor: shrinking no coupling below the
// diagonal's scale or (n − 1)/e keeps the far entries of e^B, which D scales back up, from
// falling below it).
//
// Why more halvings where the truncation asks: in exact arithmetic every route gives
// r(2^-s·A)^(2^s) = e^(A + ΔA) with ΔA = 2^s·h(2^-s·A), h(x) = log r(x) − x = Σ h_k·x^k over odd
// k ≥ 13, whatever P and D: the truncation is A's own (truncation_halvings), and a B of small norm
// may need more halvings for it than its norm asks (chains closed by a tiny entry, whose far entries
// D scales up from B^k with k ≥ 13). A dense B keeps its route with those up to one short of A's
// own s (with as many it would only repeat the plain route's roundings at other bits); a
// quasi-triangular B may take up to A's own s, where its closed forms still make it at least as
// accurate as the plain route.

// The halvings a structured route has to save before it replaces the plain one:
// max(8, ceil(log2 n) + 3). Below that the plain route's error, about 2^(halvings saved)·u, stays
// near the level of its other rounding errors.
[[nodiscard]] int required_saving(std::uint64_t n) noexcept;

// The diagonal value at and above which an eigenvalue counts for the accuracy of e^A with a norm
// of s halvings: top − s·ln 2, top the largest diagonal entry. Below it e^λ < 2^-s·e^top, so even
// the plain route's relative error 2^s·u on it stays under u·e^top, and the triangular route
// restores it in closed form; a strongly negative eigenvalue sets no scale of accuracy.
[[nodiscard]] double negligible_below(std::span<const double> m, std::uint64_t n, int s);

// The first test of the gate, O(n): the halvings of the largest |a_kk| with a_kk at or above
// `cut`. No route needs fewer: a similarity keeps the diagonal, a dense B needs the halvings of
// its whole norm, and a quasi-triangular one those of a block holding each such entry.
[[nodiscard]] int diagonal_need(std::span<const double> m, std::uint64_t n, double cut);

// Whether σ exceeds ρ(|B|), the Perron root of |B| for the n×n row-major finite b: then
// σ·I − |B| is a non-singular M-matrix, whose elimination without row interchanges meets positive
// pivots only (its leading principal minors are positive); where σ ≤ ρ(|B|) one is not. O(n³).
[[nodiscard]] bool above_perron_root(std::span<const double> b, std::uint64_t n, double sigma);

// The halvings of ρ(|B|), the least ‖D⁻¹·B·D‖∞ any diagonal D approaches, for a balanced B whose
// sweeps ran out before its norm came down (a long chain or a nearly triangular matrix settles
// only after about n² sweeps): the least s from those of B's largest diagonal entry (no less:
// ρ(|B|) ≥ |b_kk|) up to norm_halvings, those of B's own norm, with 0.5·2^s > ρ(|B|), by bisection.
[[nodiscard]] int perron_halvings(std::span<const double> b, std::uint64_t n, int norm_halvings);

// How far the norm of B in the D it is computed in may lie above its need, in halvings: with
// ‖2^-s·B‖∞ ≤ 2^150 the approximant's powers to the sixth stay below 2^900.
inline constexpr int working_range_halvings = 150;

// A structured route: B, how it is formed, and its halvings.
struct Route {
    balance::Balanced similar;                      // B in the D it is computed in (balance::shrink_floor)
    std::optional<triangular::Structure> structure;  // a quasi-triangular B takes the triangular route
    int need;                                        // the halvings its rounding errors follow (the measure)
    int s;                                           // halvings e^B is formed with
    int limit;                                       // the most halvings it may be given
};

// The gate for the finite n×n row-major m, whose norm takes s halvings (beyond_halvings where
// more than max_halvings): past the diagonal test (diagonal_need at least required_saving(n)
// below s), A with its isolated eigenvalues moved to the ends (balance::isolate; copied only where
// that moves an index) is brought to B in range: scaled in one pass where it is quasi-triangular
// (triangular::scaled_to_diagonal), balanced otherwise (Shrink::to_diagonal). Its need: for a
// quasi-triangular B the halvings of the blocks that count (triangular::block_norm, which no
// diagonal similarity changes); for a dense one those of the least norm balancing
// reaches (Shrink::to_meet, on from B where the diagonal's scale stopped it), and where the
// sweeps ran out first those of ρ(|B|), the least norm any D approaches (the norm of
// D⁻¹·|B|·D for D the Perron vector of |B|). Taken where the need is required_saving(n) below s,
// nothing otherwise. Its s is then the need, ⌈log2 n⌉ more for a quasi-triangular B: the
// approximant's back substitution leaves up to 2^k·u in an entry k places from the diagonal of a
// chain, whatever the halvings, and each square replaces such an entry by a weighted mean of
// entries about half as far, while the closed forms keep the diagonal and its neighbours exact;
// for a dense B at least those within 2^working_range_halvings of B's own norm in the D it is
// computed in (the approximant's powers in range). Its limit
// s itself (quasi-triangular, at most max_halvings) or s − 1 (a dense B with A's own halvings
// would only repeat the plain route at other bits). The decision reads row sums, diagonal blocks
// and halving counts of exactly scaled entries, so the same input always takes the same route.
// O(n²) with a bounded number of balancing sweeps, all of it only past the diagonal test, and
// O(n³) for each of the few tests of ρ(|B|) (perron_halvings) where the sweeps ran out.
[[nodiscard]] std::optional<Route> structured_route(std::span<const double> m, std::uint64_t n, int s);

// e^B by scaling and squaring with s halvings of the n×n row-major b, each entry with an
// exponent of its own. The squarings hold F, standing for e^(2^-i·B), as 2^power·F: after the
// approximant and every square, F gives up the power of two of its diagonal's largest magnitude
// where that has left [2^-16, 2^16], as far as the next square's bound allows, so that no square
// overflows or underflows because e^B lies far from 1. Where the bound would push the diagonal
// below 2^-484, where the products of two entries at its scale fall below the normal range (F's
// entries span more than one power of two can hold: a chain whose far entries pass the range
// while its diagonal falls below it), the remaining squares run in the unbounded exponent
// (linalg::wide, O(n³) such operations a square). With blocks (b upper
// quasi-triangular), the closed forms of e^(2^-i·B) (triangular::closed_forms) are written over
// the approximant (i = s), over every square, and over e^B itself.
[[nodiscard]] Result<std::vector<Wide>> exponential_entries(std::span<const double> b, std::uint64_t n,
                                                            std::span<const triangular::Block> blocks, int s);

// e^A from the route: e^B by exponential_entries with the route's s (on Bᵀ for a lower B,
// transposed back), then P·D·e^B·D⁻¹·Pᵀ (balance::unbalance), each entry rounded once.
[[nodiscard]] Result<Array<double, 2>> structured_exponential(const Route& route);

// The powers of |A| that truncation_halvings weighs one by one, K of them for an n×n A: at most
// n + 2, from 3 to 31. |A|^k·1 of a matrix far from normal changes its shape until about k = n (a
// chain's transient), and the geometric tail past K is sharp only from there.
inline constexpr int min_summed_powers = 3;
inline constexpr int max_summed_powers = 31;
[[nodiscard]] int summed_powers_of(std::uint64_t n) noexcept;

// |A|^k·1 for k = 0 .. count − 1 of the n×n row-major finite m, entry (k, i) at k·n + i as
// significand·2^exponent (significand in [1, 2), or 0 with an exponent far below any other): each
// with an exponent of its own, so that nothing underflows or is raised to a floor and entries far
// below the largest keep their weight against the entries of e^A they meet. The powers stop at
// the first zero one (|A| nilpotent: count ≤ summed), or at k = summed: summed_powers_of(n), or
// from k = 2 on at the first power whose ratios to the last all lie within 2^-8 of each other
// (its shape settled, the tail's γ_1 sharp). Each entry is an upper bound to within the
// rounding of its sum (a term more than 2^1022 below its row's largest is raised to that).
// O(K·n²).
struct PowerVectors {
    std::vector<double> significands;
    std::vector<int> exponents;
    int count;
    int summed;
};
[[nodiscard]] PowerVectors power_vectors(std::span<const double> m, std::uint64_t n);

// The least s from `from` to `to` that keeps the approximant's truncation error below a rounding
// of e^A, measured against f, a computed e^A; to + 1 where none does. With ΔA as above and
// E ≈ e^A·ΔA (ΔA commutes with A) the error to first order,
//     |E| ≤ Σ |h_k|·2^(-s·(k−1))·|e^A|·|A|^k,   so   1ᵀ·|E|·1 ≤ Σ |h_k|·2^(-s·(k−1))·cᵀ·|A|^k·1
// with c = |e^A|ᵀ·1 (|F| for |e^A|); the bound must be at most u = 2^-53 times ‖F‖_F, which keeps
// ‖E‖_F ≤ 1ᵀ·|E|·1 below u·‖e^A‖_F. The norm bound ‖e^A‖·‖ΔA‖ would be far too
// coarse for A far from normal (couplings of 1e10 in an upper 6×6 give ‖|A|^13‖ near 2^178, while
// cᵀ·|A|^13·1 stays near 2^20·‖e^A‖ because e^A grows with the same couplings). The terms to
// k = K are summed from `powers`, O(n) each; beyond, with x = |A|^(K − m)·1 and γ_m the largest
// ratio (|A|^K·1)_i / x_i, |A|^m·x ≤ γ_m·x, so |A|^(K − m + q·m + r)·1 ≤ γ_m^q·|A|^(K − m + r)·1,
// and |h_k| ≤ C·ρ^k (ρ the largest modulus of the reciprocal roots of the approximant's
// numerator) leaves a geometric series for each m, from k = 13 on; the least is taken. The logarithms are bounded from their
// exponents and significands (within 0.09), the tail in log2 alone, so that a test costs a few
// exp2 for the head. The bound falls with s: one test at `from`, a bisection above it only where
// that fails.
[[nodiscard]] int truncation_halvings(const PowerVectors& powers, std::span<const double> f, std::uint64_t n,
                                      int from, int to);

// e^A by the route with the halvings its truncation error needs: structured_exponential with
// the route's s, then, where truncation_halvings against that result asks for more, again with
// those, until the result that a count of halvings gave passes with it (F from too few may be
// wrong in its far entries, but only by about the bound it fails). Past the route's limit a
// quasi-triangular B takes the limit and a dense one leaves A to the plain route (nothing), as
// does a structured formation that fails. The route keeps the count used.
[[nodiscard]] std::optional<Result<Array<double, 2>>> settled_exponential(std::span<const double> m, std::uint64_t n,
                                                                          Route& route);

}  // namespace detail

}  // namespace kavrel_ops::application::linalg::matrix_function::exponential
