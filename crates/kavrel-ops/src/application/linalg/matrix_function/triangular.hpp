// The quasi-triangular structure of a square matrix and the pieces of its exponential that have a
// closed form: e^λ on the diagonal, the exponential of a 2×2 diagonal block and the first
// superdiagonal entry between two 1×1 blocks. Scaling and squaring of such a matrix puts these
// back after every squaring, so the squarings cannot raise their rounding errors to the power 2^s.
// The closed forms are Wide values (a significand with an exponent of its own): a factor e^λ far
// below the normal range meets a coupling far above it without either leaving the range, and the
// entry is rounded once where it is placed. Pure functions of the entries; none reports an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kavrel_ops/application/linalg/matrix_function/balance.hpp"
#include "kavrel_ops/application/linalg/wide.hpp"

namespace kavrel_ops::application::linalg::matrix_function::triangular {

using linalg::wide::Wide;

// A diagonal block: its first index and its order, 1 or 2.
struct Block {
    std::uint64_t first;
    std::uint64_t order;
};

// Which triangle may hold the couplings: upper, or lower (the transpose is upper).
enum class Side : std::uint8_t { upper, lower };

struct Structure {
    Side side;
    std::vector<Block> blocks;  // of the upper quasi-triangular matrix (the transpose for `lower`)
};

// The diagonal blocks of the n×n row-major `m` when it is upper quasi-triangular: every entry below
// the first subdiagonal is zero and no two neighbouring subdiagonal entries are non-zero. A
// non-zero subdiagonal entry (k + 1, k) makes rows k and k + 1 one 2×2 block. Nothing otherwise.
[[nodiscard]] std::optional<std::vector<Block>> upper_blocks(std::span<const double> m, std::uint64_t n);

// The structure of `m` as upper quasi-triangular, else of its transpose as lower, else nothing. A
// diagonal matrix is upper. Both tests read `m` row by row.
[[nodiscard]] std::optional<Structure> quasi_triangular(std::span<const double> m, std::uint64_t n);

// B = D⁻¹·Pᵀ·A·P·D for the n×n row-major finite `a` with Pᵀ·A·P quasi-triangular of this
// structure (positions 0 .. n − 1 taking A's indices perm[0 ..], none: A's own), in one pass from the last block
// up, O(n²): D is one power of two on each diagonal block (which keeps the blocks as they are),
// the least that brings each row of the block's off-block couplings (each column for a lower
// structure) to a magnitude sum of at most balance::shrink_floor (Shrink::to_diagonal), but no
// further than leaves every entry exact and at most
// 2^balance::top_entry_exponent(n). What balance::balance with Shrink::to_diagonal approaches
// over its sweeps (a chain of order n takes it about n² of them), reached at once.
[[nodiscard]] balance::Balanced scaled_to_diagonal(std::span<const double> a, std::uint64_t n,
                                                  std::span<const std::uint64_t> perm, const Structure& structure);

// The largest absolute row sum over the diagonal blocks of the n×n row-major `m` (of its
// transpose for a lower structure) at their least under a diagonal similarity, each 2×2 block
// with both off-diagonal entries at their geometric mean √|b·c|: |λ| for a 1×1 block, and
// max(|a|, |d|) + √|b·c| for a 2×2 one. Only blocks whose eigenvalues may have a real part of
// `cut` or more by Gershgorin's bound (a diagonal entry plus √|b·c|) count: a block wholly below
// `cut` has an exponential negligible beside the rest, restored in closed form all the same; no
// coupling outside the blocks enters. −infinity for `cut` takes every block. No similarity of
// the blocks changes it.
[[nodiscard]] double block_norm(std::span<const double> m, std::uint64_t n, const Structure& structure, double cut);

// (e^y − e^x)/(y − x), e^x where x = y, without cancellation: e^((x+y)/2)·sinh(h)/h with
// h = (y − x)/2 while |h| ≤ 1, e^max(x,y)·(1 − e^(−2|h|))/(2|h|) beyond.
[[nodiscard]] Wide exp_divided_difference(double x, double y);

// e^(2^-i·[[a, b], [c, d]]) as {e00, e01, e10, e11}: with μ = (a' + d')/2, δ = (a' − d')/2 for the
// scaled diagonal a', d' and the discriminant q = δ² + b'·c', the block is μ·I + K with K² = q·I,
// so e^K = cosh(√q)·I + (sinh(√q)/√q)·K for q > 0 and cos(√−q)·I + (sin(√−q)/√−q)·K for q < 0,
// times e^μ. For q > 1 the same value is formed as (e^(μ+r)·(I + K/r) + e^(μ−r)·(I − K/r))/2,
// r = √q, without cancellation. b' = 2^-i·b and c' = 2^-i·c are kept as Wide values, so no entry
// or product of them is rounded on the way. The rounded q is the discriminant of entries a few
// units in the last place away, so the result is as accurate as the block's own conditioning allows.
[[nodiscard]] std::array<Wide, 4> exp_block(double a, double b, double c, double d, int i = 0);

// One closed-form entry of e^(2^-i·T).
struct Entry {
    std::uint64_t row;
    std::uint64_t col;
    Wide value;
};

// The closed-form entries of e^(2^-i·T) for the n×n upper quasi-triangular row-major `t` with
// these blocks, into `out` (cleared first): every diagonal block, and the superdiagonal entry
// between two neighbouring 1×1 blocks; O(n). The diagonal of 2^-i·T is taken with scalbn (a value
// rounded there is below 2^-1022, where e^x is 1 to the last bit), the couplings exactly.
void closed_forms(std::span<const double> t, std::uint64_t n, std::span<const Block> blocks, int i,
                  std::vector<Entry>& out);

}  // namespace kavrel_ops::application::linalg::matrix_function::triangular
