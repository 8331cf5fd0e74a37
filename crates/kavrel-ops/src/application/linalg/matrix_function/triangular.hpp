// The quasi-triangular structure of a square matrix and the pieces of its exponential that have a
// closed form: e^λ on the diagonal, the exponential of a 2×2 diagonal block and the first
// superdiagonal entry between two 1×1 blocks. Scaling and squaring of such a matrix puts these
// back after every squaring, so the squarings cannot raise their rounding errors to the power 2^s.
// Pure functions of the entries; none reports an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavrel_ops::application::linalg::matrix_function::triangular {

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
// diagonal matrix is upper.
[[nodiscard]] std::optional<Structure> quasi_triangular(std::span<const double> m, std::uint64_t n);

// The largest absolute row sum over the diagonal blocks of the n×n row-major `t`, each row of a
// block summed from the left: a scale of the spectrum that no coupling outside the blocks enters.
[[nodiscard]] double block_norm(std::span<const double> t, std::uint64_t n, std::span<const Block> blocks);

// (e^y − e^x)/(y − x), e^x where x = y, without cancellation: e^((x+y)/2)·sinh(h)/h with
// h = (y − x)/2 while |h| ≤ 1, the plain quotient beyond (there the difference loses at most a
// factor coth(1) ≈ 1.31, and e^(mean) cannot underflow against an overflowing sinh).
[[nodiscard]] double exp_divided_difference(double x, double y);

// e^[[a, b], [c, d]] as {e00, e01, e10, e11}: with μ = (a + d)/2, δ = (a − d)/2 and the
// discriminant q = δ² + b·c, the block is μ·I + K with K² = q·I, so e^K = cosh(√q)·I +
// (sinh(√q)/√q)·K for q > 0 and cos(√−q)·I + (sin(√−q)/√−q)·K for q < 0, times e^μ. For q > 1
// the same value is formed as (e^(μ+r)·(I + K/r) + e^(μ−r)·(I − K/r))/2, r = √q, without
// cancellation. The rounded q is the discriminant of entries a few units in the last place away,
// so the result is as accurate as the block's own conditioning allows.
[[nodiscard]] std::array<double, 4> exp_block(double a, double b, double c, double d);

// The closed-form exponential of 2^-i·T written over e, an approximation of it, on every
// diagonal block of the n×n upper quasi-triangular row-major `t` and on the superdiagonal entry
// between two neighbouring 1×1 blocks; O(n). The entries of 2^-i·T are taken with scalbn.
void restore(std::span<double> e, std::span<const double> t, std::uint64_t n, std::span<const Block> blocks, int i);

}  // namespace kavrel_ops::application::linalg::matrix_function::triangular
