// The matrix exponential e^A of a square float64 view by scaling and squaring with the diagonal
// [6/6] Padé approximant: A is scaled by 2^-s so that its largest absolute row sum is at most 0.5,
// the approximant is formed from the even and odd parts of the Padé numerator, and squared s times.
// Where a large coupling or grading sets that norm far above the spectrum's scale, the squarings
// would raise the approximant's rounding errors to the power 2^s; such input takes a structured
// route instead (quasi-triangular, or exactly balanced by a permutation and powers of two).
// The view is only read.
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

namespace kavrel_ops::application::linalg::matrix_function::exponential {

using kavrel::application::array::types::Array;
using kavrel::application::view::immutable::ArrayView;
using kavrel::domain::error::Result;

// e^A as a new (n, n) row-major array. Fails, in this order:
// - ShapeMismatch {lhs [rows, cols], rhs [rows, rows]} when rows ≠ cols, before any element is read;
// - StorageError "matrix exponential requires finite entries" for the first infinite or NaN entry;
// - StorageError "matrix exponential scaling exponent overflow" when the largest absolute row sum
//   exceeds 2^1022 (more than 1023 halvings) or overflows;
// - the error of lu::solvers::inv on V − U ("LU input contains a non-finite value", "LU pivot
//   column {} is exactly zero: matrix is singular", "LU factor exceeds the scalar range"),
//   unchanged.
// The result itself is not tested: squarings that overflow leave infinities or NaN.
// Input that detail::structured_route declines (all ordinary input) gets every bit of the plain
// scaling and squaring; the rest is formed by detail::structured_exponential.
// The products (five, then one per halving) go through the matrix-product engine and may run on
// the executor's workers; everything else runs on the calling thread.
[[nodiscard]] Result<Array<double, 2>> matrix_exponential(const ArrayView<double, 2>& a);

// Implementation details

namespace detail {

// The largest number of halvings: 2^-1023 is still exact (subnormal).
inline constexpr int max_halvings = 1023;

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

// e^B as 2^power·fraction.
struct Scaled {
    Array<double, 2> fraction;
    long power;
};

// The bound of |power| in Scaled: 2^±2^40 is far beyond any float64 result, and doubling it once
// per squaring stays within a long.
inline constexpr long power_bound = 1L << 40;

// e^B by scaling and squaring with s halvings of the n×n row-major b (those of its own norm, or of
// the matrix it is the transpose of), carried as 2^power·F: after the approximant and every
// square, F gives up the power of two of its diagonal's largest magnitude when that has left
// [2^-16, 2^16] (power doubles with each squaring), so that no square overflows or underflows
// because e^B lies far from 1 and D scales it back. With blocks (b upper quasi-triangular), the
// closed forms of e^(2^-i·B) (triangular::closed_forms) are written over the approximant (i = s)
// and over every square down to i = 1; those of e^B itself are the caller's to place, at the
// scale it needs.
[[nodiscard]] Result<Scaled> scaled_exponential(std::span<const double> b, std::uint64_t n,
                                                std::span<const triangular::Block> blocks, int s);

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
// `cut`. No candidate needs fewer: a similarity keeps the diagonal, a dense B needs the halvings
// of its whole norm, and a quasi-triangular one those of a block holding each such entry.
[[nodiscard]] int diagonal_need(std::span<const double> m, std::uint64_t n, double cut);

// The powers of |A| whose share in the truncation error truncation_halvings sums one by one.
inline constexpr int summed_powers = 31;

// |A|^k·1 for k = 0 .. summed_powers of the n×n row-major finite m, entry (i, k) of `entries`
// (n rows of summed_powers + 1) times 2^exponents[k]: each product with |A| taken back to a
// largest entry of 1, and entries far below it raised to 2^-900 of it, so each is an upper bound
// to within the rounding of the sums. `exponents` stops at the first zero power (|A| nilpotent).
// O(summed_powers·n²).
struct PowerVectors {
    std::vector<double> entries;
    std::vector<double> exponents;
};
[[nodiscard]] PowerVectors power_vectors(std::span<const double> m, std::uint64_t n);

// The halvings s, from `from` up to `to` (A's own), that keep the approximant's truncation error
// below one rounding of e^A, measured against F, a computed e^A. Every route gives, in exact
// arithmetic, r(2^-s·A)^(2^s) = e^(A + ΔA) with ΔA = 2^s·h(2^-s·A), h(x) = log r(x) − x =
// Σ h_k·x^k over odd k ≥ 13 (where the approximant's coefficients stray from 1/k!): P and D do
// not enter, so at A's own halvings a similar B's truncation is the plain route's. ΔA commutes
// with A, so the error is e^A·ΔA to first order, and
//     |e^A·ΔA|·1 ≤ Σ |h_k|·2^(-s·(k−1))·|e^A|·|A|^k·1.
// Its largest entry over ‖e^A‖∞, with |F| for |e^A|, must be at most u = 2^-53. The bound
// ‖e^A‖∞·‖ΔA‖∞ of the same error is far too coarse for A far from normal: with couplings of 1e10
// in an upper 6×6, ‖|A|^13‖∞ is near 2^178, while |e^A|·|A|^13·1 stays below 2^20·‖e^A‖∞,
// because e^A grows with the same couplings; the halvings B's far entries need follow the latter.
// The terms to k = summed_powers are summed from `powers`; beyond, with x = |A|^(31 − m)·1 and
// γ_m the largest ratio (|A|^31·1)_i / x_i, |A|^m·x ≤ γ_m·x, so |A|^(31 − m + q·m + r)·1 ≤
// γ_m^q·|A|^(31 − m + r)·1, and |h_k| ≤ (12/k)·ρ^k (ρ the largest reciprocal root of the
// approximant's numerator) leaves a geometric series for each m; the least is taken. The bound
// falls with s; found by bisection. O(summed_powers·n²).
[[nodiscard]] int truncation_halvings(const PowerVectors& powers, std::span<const double> f, std::uint64_t n, int from,
                                      int to);

// A matrix B = D⁻¹·Pᵀ·A·P·D whose exponential the structured route forms, and how it does.
struct Candidate {
    balance::Balanced similar;                      // B, P and D (A itself: none)
    std::optional<triangular::Structure> structure;  // a quasi-triangular B takes the triangular route
    // Halvings for its approximant and squarings: those of ‖B‖∞ (settled_exponential raises them
    // where the truncation error asks for more).
    int s;
    // Where B is quasi-triangular, the halvings of its largest diagonal block with eigenvalues
    // that count (triangular::block_norm above negligible_below), whose squarings restore the
    // rest in closed form; not read otherwise.
    int block_halvings;
};

// The halvings a candidate's rounding errors follow: block_halvings where B is quasi-triangular,
// s otherwise.
[[nodiscard]] int needed_halvings(const Candidate& candidate) noexcept;

// The gate of the structured routes for the finite n×n row-major m, whose norm takes s halvings:
// past the diagonal test (diagonal_need at least required_saving(n) below s), A itself where it is
// quasi-triangular and needs no more than the diagonal; else the candidate with the fewest needed
// halvings (then a quasi-triangular one, then the fewest halvings, then the first) among A itself
// where it is quasi-triangular, A balanced, and A permuted to isolate eigenvalues (where that
// moves any index) and balanced, a candidate whose own norm takes more than max_halvings left
// out; taken where it needs required_saving(n) halvings fewer than s, nothing otherwise. The
// decision reads row sums, diagonal blocks and halving counts of exactly scaled entries, so the
// same input always takes the same route. O(n²) with a bounded number of balancing sweeps, all of
// it only past the diagonal test.
[[nodiscard]] std::optional<Candidate> structured_route(std::span<const double> m, std::uint64_t n, int s);

// e^A from the candidate: e^B by scaled_exponential (on Bᵀ for a lower B, transposed back), then
// P·D·e^B·D⁻¹·Pᵀ (balance::unbalance) with the closed forms of e^B placed straight into it, each
// rounded once at its own scale.
[[nodiscard]] Result<Array<double, 2>> structured_exponential(const Candidate& candidate);

// e^A by the structured route with the halvings its truncation error needs: structured_exponential
// with the candidate's s, then, where truncation_halvings against that result asks for more, again
// with those, until the result that a count of halvings gave passes with it (F from too few may be
// wrong in its far entries, but only by about the bound it fails). The candidate keeps the count
// used. Nothing where a dense B would need more than s − required_saving(n) halvings: the plain
// route then. A's own s needs no test. One to a few formations, O(summed_powers·n²) for the test.
[[nodiscard]] std::optional<Result<Array<double, 2>>> settled_exponential(std::span<const double> m, std::uint64_t n,
                                                                          int s, Candidate& candidate);

}  // namespace detail

}  // namespace kavrel_ops::application::linalg::matrix_function::exponential
