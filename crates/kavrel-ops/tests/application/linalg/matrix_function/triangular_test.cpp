#include "kavrel_ops/application/linalg/matrix_function/triangular.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/linalg.hpp"

namespace {

using namespace linalg_test;
namespace triangular = kavrel_ops::application::linalg::matrix_function::triangular;
namespace wide = kavrel_ops::application::linalg::wide;
using triangular::Block;
using triangular::Side;

std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(const std::vector<Block>& blocks) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const Block& b : blocks) out.emplace_back(b.first, b.order);
    return out;
}

// An upper triangular n×n matrix with ones on and above the diagonal and the given subdiagonal
// entries (k + 1, k) set.
Matrix upper_with_subdiagonal(std::uint64_t n, std::initializer_list<std::uint64_t> below) {
    Matrix m(n, n);
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = i; j < n; ++j) m(i, j) = 1.0;
    for (std::uint64_t k : below) m(k + 1, k) = -2.0;
    return m;
}

TEST(TriangularTest, QuasiTriangularStructure) {
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        const char* name;
        Matrix m;
        std::optional<Side> side;
        Pairs blocks;
    };
    Matrix below_first = upper_with_subdiagonal(4, {});
    below_first(2, 0) = 1e-300;
    Matrix negative_zero = upper_with_subdiagonal(3, {});
    negative_zero(2, 0) = -0.0;
    negative_zero(1, 0) = -0.0;
    const Matrix quasi = upper_with_subdiagonal(6, {0, 3});
    const Case cases[] = {
        {"0x0", Matrix(0, 0), Side::upper, {}},
        {"1x1", Matrix(1, 1, {5.0}), Side::upper, {{0, 1}}},
        {"diagonal", Matrix(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3}), Side::upper, {{0, 1}, {1, 1}, {2, 1}}},
        {"upper", upper_with_subdiagonal(4, {}), Side::upper, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
        {"2x2 blocks", quasi, Side::upper, {{0, 2}, {2, 1}, {3, 2}, {5, 1}}},
        {"lower 2x2 blocks", transposed(quasi), Side::lower, {{0, 2}, {2, 1}, {3, 2}, {5, 1}}},
        {"negative zeros count as zeros", negative_zero, Side::upper, {{0, 1}, {1, 1}, {2, 1}}},
        // Neighbouring subdiagonal entries would form a 3×3 block.
        {"3x3 block", upper_with_subdiagonal(5, {1, 2}), std::nullopt, {}},
        {"entry below the subdiagonal", below_first, std::nullopt, {}},
        {"dense", random_matrix(4, 4, 7), std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = triangular::quasi_triangular(c.m.data, c.m.rows);
        ASSERT_EQ(s.has_value(), c.side.has_value());
        if (!s) continue;
        EXPECT_EQ(s->side, *c.side);
        EXPECT_EQ(pairs(s->blocks), c.blocks);
        if (s->side == Side::upper) {
            EXPECT_EQ(pairs(*triangular::upper_blocks(c.m.data, c.m.rows)), c.blocks);
        }
    }
}

TEST(TriangularTest, BlockNormCountsTheBlocksAboveTheCut) {
    constexpr double all = -std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Matrix m;
        double cut;
        double norm;
    };
    // The couplings outside the blocks do not enter their norm; a 2×2 block's off-diagonal
    // entries b and c count as their geometric mean, which no diagonal similarity changes.
    Matrix coupled = upper_with_subdiagonal(3, {0});
    coupled(0, 2) = 1e20;
    coupled(1, 2) = -1e20;
    // A strongly negative eigenvalue below the cut leaves the norm to the rest.
    const Matrix stiff(3, 3, {0.5, 1e5, 3.0, 0.0, -700.0, 2.0, 0.0, 0.0, -1.5});
    // Its diagonal is far below the cut, but its eigenvalues are -700 ± 1000: the block counts.
    const Matrix rising(3, 3, {-700.0, 1e6, 7.0, 1.0, -700.0, 5.0, 0.0, 0.0, 0.25});
    // Eigenvalues -700 ± 2.4i: wholly below the cut.
    const Matrix falling(3, 3, {-700.0, 3.0, 7.0, -2.0, -700.0, 5.0, 0.0, 0.0, 0.25});
    // Lower: the blocks of the transpose, [[2, 0], [4, -3]] among them: √(0·4) adds nothing.
    const Matrix lower(3, 3, {-1.0, 0.0, 0.0, 9.0, 2.0, 4.0, 1e9, 0.0, -3.0});
    // The same blocks 2^±40 apart within, as a similarity leaves them: the same norm.
    const Matrix lopsided(3, 3, {1.0, 0x1p40, 1.0, -0x1p-39, 1.0, 1.0, 0.0, 0.0, 1.0});
    const Case cases[] = {
        {"couplings outside", coupled, all, 1.0 + std::sqrt(2.0)},
        {"lopsided", lopsided, all, 1.0 + std::sqrt(2.0)},
        {"stiff, every block", stiff, all, 700.0},
        {"stiff, cut at -20", stiff, -20.0, 1.5},
        {"rising 2x2 block", rising, -20.0, 1e3 + 700.0},
        {"falling 2x2 block", falling, -20.0, 0.25},
        {"lower, by columns", lower, all, 3.0},
        {"lower, cut at 2.5", lower, 2.5, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = triangular::quasi_triangular(c.m.data, c.m.rows);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(triangular::block_norm(c.m.data, c.m.rows, *s, c.cut), c.norm);
    }
}

// (e^y − e^x)/(y − x) in long double: e^min·expm1(|y − x|)/|y − x|, no cancellation at any
// distance, and long double's range holds every value above.
long double divided_difference_reference(double x, double y) {
    const long double lo = std::min(x, y), d = std::fabs(static_cast<long double>(y) - x);
    if (d == 0) return std::exp(lo);
    if (d > 20000) return std::exp(static_cast<long double>(std::max(x, y))) / d;
    return std::exp(lo) * (std::expm1(d) / d);
}

long double value_of(triangular::Wide w) { return std::ldexp(static_cast<long double>(w.m), static_cast<int>(w.e)); }

TEST(TriangularTest, ExpDividedDifference) {
    const std::pair<double, double> cases[] = {
        {0.3, 0.3},       {-1.1, -1.3}, {1.0, 1.0 + 1e-12}, {-2.0, 0.0},  // |h| = 1, the last of the sinh form
        {-2.0, 1e-9},     {5.0, -7.0},  {700.0, 700.5},     {-1e-20, 1e-20},
        {-2000.0, 0.0},   // e^mean underflows where sinh(h) overflows
        {-708.0, -707.5}, {0.0, -2000.0},
        // Beyond the float64 range on their own: e^mean or e^max, and a gap whose double overflows.
        {-745.0, -743.0}, {-720.0, -718.0}, {-745.0, -740.0}, {-1000.0, -999.0}, {750.0, 760.0},
        {-1e300, 0.0},    {-1.5e308, 1.0},
    };
    for (const auto& [x, y] : cases) {
        SCOPED_TRACE(testing::Message() << x << ", " << y);
        const triangular::Wide got = triangular::exp_divided_difference(x, y);
        const long double want = divided_difference_reference(x, y);
        EXPECT_NEAR(value_of(got) / want, 1.0L, 4 * eps);
        const triangular::Wide swapped = triangular::exp_divided_difference(y, x);
        EXPECT_EQ(got.m, swapped.m);
        EXPECT_EQ(got.e, swapped.e);
    }
    EXPECT_EQ(static_cast<double>(value_of(triangular::exp_divided_difference(0.3, 0.3))), std::exp(0.3));
}

std::array<double, 4> narrowed(const std::array<triangular::Wide, 4>& w) {
    return {static_cast<double>(value_of(w[0])), static_cast<double>(value_of(w[1])),
            static_cast<double>(value_of(w[2])), static_cast<double>(value_of(w[3]))};
}

// e^[[a, b], [c, d]] in long double, whose range holds every entry below. Real eigenvalues μ ± r
// with r > 1: (e^(μ+r)·(B − (μ−r)·I) − e^(μ−r)·(B − (μ+r)·I))/(2r), where a − (μ − r) = r + δ
// and d − (μ − r) = r − δ, one of them formed as b·c over the other so that neither cancels.
std::array<long double, 4> block_reference(long double a, long double b, long double c, long double d) {
    const long double mean = (a + d) / 2, delta = (a - d) / 2, bc = b * c, q = delta * delta + bc;
    if (q <= 1) {
        // e^μ·(cosh r·I + (sinh r/r)·(B − μ·I)), or cos and sin; no cancellation while r ≤ 1.
        const long double r = std::sqrt(std::fabs(q));
        const long double even = q < 0 ? std::cos(r) : std::cosh(r);
        const long double odd = r == 0 ? 1 : (q < 0 ? std::sin(r) : std::sinh(r)) / r, e = std::exp(mean);
        return {e * (even + odd * delta), e * odd * b, e * odd * c, e * (even - odd * delta)};
    }
    const long double r = std::sqrt(q);
    const long double plus = delta >= 0 ? r + delta : bc / (r - delta);
    const long double minus = delta <= 0 ? r - delta : bc / (r + delta);
    const long double hi = std::exp(mean + r), lo = std::exp(mean - r);
    return {(hi * plus + lo * minus) / (2 * r), b * (hi - lo) / (2 * r), c * (hi - lo) / (2 * r),
            (hi * minus + lo * plus) / (2 * r)};
}

TEST(TriangularTest, BlockExponentialOfModerateBlocks) {
    struct Case {
        const char* name;
        std::array<double, 4> block;
    };
    const Case cases[] = {
        {"complex pair, equal diagonal", {0.3, 1.2, -0.8, 0.3}},
        {"complex pair", {0.5, 2.0, -1.0, -0.1}},
        {"complex pair, fast rotation", {-1.0, 9.0, -7.0, -1.5}},
        {"real, r below 1", {0.2, 0.1, 0.3, -0.1}},
        {"real, r above 1", {1.0, 4.0, 2.0, 3.0}},
        {"real, b·c negative", {3.0, -0.5, 1.0, -2.0}},
        {"defective (q = 0)", {3.0, 1.0, -1.0, 1.0}},
        {"lower triangular", {1.0, 0.0, 5.0, 2.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [a, b, cc, d] = c.block;
        const auto got = narrowed(triangular::exp_block(a, b, cc, d));
        const Matrix want = exp_reference(Matrix(2, 2, {a, b, cc, d}));
        EXPECT_LE(distance(got, want.data), 4 * eps * frobenius(want));
    }
}

// Every entry to a few units in its own last place, as a Wide: cosh(r) − sinh(r) would lose the
// small diagonal entry, cosh(750) overflows against e^-750, and e^μ below or above the float64
// range meets a coupling at the other end of it. The last rows take the block at 2^-i, its
// couplings there below the normal range.
TEST(TriangularTest, BlockExponentialKeepsEveryEntryAcrossTheRange) {
    struct Case {
        std::array<double, 4> block;
        int i;
    };
    const Case cases[] = {
        {{-10.0, 1.0, 1e-3, 10.0}, 0},       {{10.0, 1.0, 1e-3, -10.0}, 0},     {{-1500.0, 1.0, 1e-3, 0.0}, 0},
        {{2.0, 3.0, -1.0, -30.0}, 0},        {{-740.0, 1e300, -1e-300, -740.0}, 0},  // rotation by 1 rad
        {{-740.0, 1e300, 4e-300, -740.0}, 0},                                         // real, r = 2
        {{-745.0, 1e300, -3e-300, -743.0}, 0}, {{-1000.0, 1e-300, 2e300, -1000.5}, 0},
        {{760.0, 1e-300, -2e300, 758.0}, 0},  // e^759 overflows, its coupling 1e-300 brings it back
        {{-6000.0, 0x3p-1000, -0x1p1000, -5990.0}, 3}, {{0.3, 1e-310, -2e-300, 0.1}, 40},
    };
    for (const Case& c : cases) {
        const auto [a, b, cc, d] = c.block;
        SCOPED_TRACE(testing::Message() << a << ", " << b << ", " << cc << ", " << d << " at 2^-" << c.i);
        const auto got = triangular::exp_block(a, b, cc, d, c.i);
        const auto want = block_reference(std::ldexp(static_cast<long double>(a), -c.i), std::ldexp(static_cast<long double>(b), -c.i),
                                          std::ldexp(static_cast<long double>(cc), -c.i), std::ldexp(static_cast<long double>(d), -c.i));
        // e^x is |x| times as sensitive to x as to a relative change of it: the rounded μ ± r count.
        const double scale = 1.0 + std::ldexp(std::fabs(a) + std::fabs(d), -c.i);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(value_of(got[k]) / want[k], 1.0L, 8 * eps * scale) << k;
    }
    // 2^-i·B taken exactly: the same bits as the block scaled beforehand where that is exact.
    const auto scaled = triangular::exp_block(-6.0, 12.0, -0.5, 2.0, 2);
    const auto direct = triangular::exp_block(-1.5, 3.0, -0.125, 0.5);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(scaled[k].m, direct[k].m) << k;
        EXPECT_EQ(scaled[k].e, direct[k].e) << k;
    }
}

TEST(TriangularTest, ClosedFormsCoverTheBlocksAndTheSuperdiagonal) {
    // Blocks 1, 2, 1, 1, 1: a superdiagonal entry only between the last three 1×1 blocks.
    Matrix t = random_matrix(6, 6, 3, 40.0);
    for (std::uint64_t i = 0; i < 6; ++i)
        for (std::uint64_t j = 0; j < i; ++j) t(i, j) = 0.0;
    t(2, 1) = -25.0;
    const auto blocks = *triangular::upper_blocks(t.data, 6);
    ASSERT_EQ(pairs(blocks), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 2}, {3, 1}, {4, 1}, {5, 1}}));
    const int i = 3;
    const auto at = [&](std::uint64_t r, std::uint64_t c) { return std::ldexp(t(r, c), -i); };
    std::vector<triangular::Entry> got{{9, 9, {0.5, 1}}};  // cleared first
    triangular::closed_forms(t.data, 6, blocks, i, got);
    const auto block = triangular::exp_block(t(1, 1), t(1, 2), t(2, 1), t(2, 2), i);
    const auto coupling = [&](std::uint64_t k) {
        return wide::mul(wide::of(at(k, k + 1)), triangular::exp_divided_difference(at(k, k), at(k + 1, k + 1)));
    };
    const std::vector<triangular::Entry> want = {
        {0, 0, wide::exp(at(0, 0))}, {1, 1, block[0]}, {1, 2, block[1]}, {2, 1, block[2]}, {2, 2, block[3]},
        {3, 3, wide::exp(at(3, 3))}, {3, 4, coupling(3)}, {4, 4, wide::exp(at(4, 4))}, {4, 5, coupling(4)},
        {5, 5, wide::exp(at(5, 5))},
    };
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(got[k].row, want[k].row);
        EXPECT_EQ(got[k].col, want[k].col);
        EXPECT_EQ(got[k].value.m, want[k].value.m);
        EXPECT_EQ(got[k].value.e, want[k].value.e);
    }
    // e^-745 is below the normal range and 1e300 far above it: the coupling's entry is formed whole
    // (9.0160785739215530e-24 to 17 digits).
    const Matrix stiff(2, 2, {-745.0, 1e300, 0.0, -743.0});
    triangular::closed_forms(stiff.data, 2, *triangular::upper_blocks(stiff.data, 2), 0, got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(wide::narrow(got[1].value), 9.016078573921553e-24);
}

}  // namespace
