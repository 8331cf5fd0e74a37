// Exact similarity transforms that shrink the norm of a square float64 matrix before a matrix
// function is formed from it: a permutation that isolates eigenvalues (rows and columns with no
// off-diagonal entry left in the rest move to the bottom and to the top, leaving a block upper
// triangular matrix) and radix-2 balancing of every row and column. Every scale is a power of two
// that rounds no entry, so B = D⁻¹·Pᵀ·A·P·D holds exactly and f(A) = P·D·f(B)·D⁻¹·Pᵀ.
// Deterministic; a sweep reads and writes B and a transposed copy of it row by row, O(n²), and
// there are at most max_sweeps sweeps.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kavrel_ops/application/linalg/wide.hpp"

namespace kavrel_ops::application::linalg::matrix_function::balance {

// B(i, j) = A(perm[i], perm[j])·2^(exponents[j] − exponents[i]), exactly.
struct Balanced {
    std::vector<double> entries;  // B, n×n row-major
    std::vector<std::uint64_t> perm;
    std::vector<int> exponents;
    bool settled;  // the last sweep changed nothing (false: max_sweeps ran out first)
    bool stopped;  // Shrink::to_diagonal cut a step short (with Shrink::to_meet it would differ)
};

// Whether eigenvalues are isolated by a permutation before the rows and columns are balanced.
enum class Isolation : std::uint8_t { none, permute };

// How far a position's larger side may shrink where both of its sides are non-zero: until the two
// meet (the least norm), or no further than the diagonal's scale (see balance).
enum class Shrink : std::uint8_t { to_meet, to_diagonal };

// The sweeps of balancing at the most. Graded and block triangular matrices settle in two to five
// (orders 4 to 100, grading to 1e±12); the bound only keeps a pathological case from running on.
inline constexpr int max_sweeps = 32;

// The largest step of one position in one sweep: 2^±1000 are normal factors, so a step multiplies
// by them instead of calling scalbn per entry. A larger step is finished by the next sweep.
inline constexpr int max_step = 1000;

// The magnitude a sweep shrinks a side to where the other is zero (and, with Shrink::to_diagonal,
// at the least where it is not): the diagonal's scale, its largest magnitude or 0.5 if that is
// less; with Shrink::to_diagonal at least (n − 1)/e as well, where a chain's far entries stay in
// range (couplings c give e^B entries c^k/k! up to k = n − 1, at least 1 from c = (n − 1)/e on,
// since k! < (k/e)^k·e·√k).
[[nodiscard]] double shrink_floor(std::span<const double> a, std::uint64_t n, Shrink shrink);

// The exponent no balanced entry of an n×n matrix goes above (an entry of A that does already is
// left where it is): 1021 − ⌈log2 n⌉, so that a row sum of B is at most 2^1022 and stays within
// the 1023 halvings of scaling and squaring.
[[nodiscard]] int top_entry_exponent(std::uint64_t n) noexcept;

// The order of A's indices that isolates eigenvalues, in O(n²): first the rows whose off-diagonal
// entries among the remaining columns are all zero, each taking the last free place (the highest
// such index first), then the columns likewise, each taking the first free place (the lowest
// first). Positions lo to hi − 1 keep the other indices in ascending order. `at` is Aᵀ, row-major:
// each removal reads one row of A or of `at`.
struct Isolated {
    std::vector<std::uint64_t> perm;  // position → index of A
    std::uint64_t lo;
    std::uint64_t hi;
};
[[nodiscard]] Isolated isolate(std::span<const double> a, std::span<const double> at, std::uint64_t n);

// A itself as a Balanced: the identity permutation, no scale.
[[nodiscard]] Balanced unchanged(std::span<const double> a, std::uint64_t n);

// B for the n×n row-major finite `a` with `at` = Aᵀ: permuted by isolate (Isolation::permute) or
// not, then every position balanced, the isolated ones included. A sweep visits the positions in
// order; at each, c and r are the absolute sums of its column and row off the diagonal. Where one
// is zero (a coupling between isolated eigenvalues, or from one), g brings the other down to
// shrink_floor: shrinking such a coupling below the diagonal's scale saves no halving, and would
// only push its part of f(B) towards the bottom of the range for D to scale back up. Where both
// are non-zero, g is the power with c·2^g and r·2^-g within a factor 2 of each other; with
// Shrink::to_diagonal the side that shrinks stops where it would stop against a zero, for the
// same reason: 1e10 above the diagonal and 1e-300 below meet at 1e-145, and a product of four such
// entries, far below the range, is an entry of f(B) that D scales up by 2^2060. The column is scaled by 2^g and the row by 2^-g where that lowers c + r
// below 0.95 of its value, g first cut to ±max_step and so that no entry of the row or column
// rounds or passes 2^top_entry_exponent(n). Sweeps end when one changes nothing, or after
// max_sweeps (a long chain takes about its order squared).
[[nodiscard]] Balanced balance(std::span<const double> a, std::span<const double> at, std::uint64_t n,
                               Isolation isolation, Shrink shrink);

// The same with the order given: positions 0 .. n − 1 take A's indices perm[0 ..] (none: A's own).
[[nodiscard]] Balanced balance(std::span<const double> a, std::span<const double> at, std::uint64_t n,
                               std::span<const std::uint64_t> perm, Shrink shrink);

// B balanced on from where it stands: the sweeps of balance once more, on B itself, D and P kept.
[[nodiscard]] Balanced balanced_further(Balanced b, Shrink shrink);

// P·D·X·D⁻¹·Pᵀ for a function X = f(B) of the balanced matrix, each entry with an exponent of its
// own: out(perm[i], perm[j]) = X(i, j)·2^(exponents[i] − exponents[j]), rounded once to float64
// (±inf beyond the range, to the subnormal grid below it).
[[nodiscard]] std::vector<double> unbalance(std::span<const linalg::wide::Wide> x, const Balanced& b);

}  // namespace kavrel_ops::application::linalg::matrix_function::balance
