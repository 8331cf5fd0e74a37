// Exact similarity transforms that shrink the norm of a square float64 matrix before a matrix
// function is formed from it: a permutation that isolates eigenvalues (rows and columns with no
// off-diagonal entry left in the rest move to the bottom and to the top, leaving a block upper
// triangular matrix) and radix-2 balancing of the rows and columns between them. Every scale is
// a power of two that rounds no entry, so B = D⁻¹·Pᵀ·A·P·D holds exactly and f(A) = P·D·f(B)·D⁻¹·Pᵀ.
// Deterministic, O(n²) per sweep and at most max_sweeps sweeps.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kavrel_ops::application::linalg::matrix_function::balance {

// B(i, j) = A(perm[i], perm[j])·2^(exponents[j] − exponents[i]), exactly.
struct Balanced {
    std::vector<double> entries;  // B, n×n row-major
    std::vector<std::uint64_t> perm;
    std::vector<int> exponents;
};

// Whether eigenvalues are isolated by a permutation before the rows and columns between them are
// balanced.
enum class Isolation : std::uint8_t { none, permute };

// The sweeps of balancing at the most. Graded and block triangular matrices settle in two to five
// (orders 4 to 100, grading to 1e±12); the bound only keeps a pathological case from running on.
inline constexpr int max_sweeps = 32;

// The order of A's indices that isolates eigenvalues, in O(n²): first the rows whose off-diagonal
// entries among the remaining columns are all zero, each taking the last free place (the highest
// such index first), then the columns likewise, each taking the first free place (the lowest
// first). Positions lo to hi − 1 keep the other indices in ascending order.
struct Isolated {
    std::vector<std::uint64_t> perm;  // position → index of A
    std::uint64_t lo;
    std::uint64_t hi;
};
[[nodiscard]] Isolated isolate(std::span<const double> a, std::uint64_t n);

// A itself as a Balanced: the identity permutation, no scale.
[[nodiscard]] Balanced unchanged(std::span<const double> a, std::uint64_t n);

// B for the n×n row-major finite `a`: permuted by isolate (Isolation::permute, then positions lo
// to hi − 1 are balanced) or not. A sweep visits those positions in order; at each, c and r are
// the absolute sums of its column and row off the diagonal within them, and the power 2^g with
// c·2^g and r·2^-g within a factor 2 of each other scales the column by 2^g and the row by 2^-g
// where that lowers c + r below 0.95 of its value. g is first cut so that no entry of the whole
// row or column rounds or overflows; a position with c or r zero or infinite is passed over.
// Sweeps end when one changes nothing, or after max_sweeps.
[[nodiscard]] Balanced balance(std::span<const double> a, std::uint64_t n, Isolation isolation);

// P·D·X·D⁻¹·Pᵀ for a function X = f(B) of the balanced matrix: out(perm[i], perm[j]) =
// X(i, j)·2^(exponents[i] − exponents[j]) with scalbn, exact unless the entry itself leaves the
// normal range (rounded there once, to ±inf beyond it).
[[nodiscard]] std::vector<double> unbalance(std::span<const double> x, const Balanced& b);

}  // namespace kavrel_ops::application::linalg::matrix_function::balance
