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
using triangular::Block;
using triangular::Side;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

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
    // The couplings outside the blocks do not enter their norm.
    Matrix coupled = upper_with_subdiagonal(3, {0});
    coupled(0, 2) = 1e20;
    coupled(1, 2) = -1e20;
    EXPECT_EQ(triangular::block_norm(coupled.data, 3, *triangular::upper_blocks(coupled.data, 3)), 3.0);
}

// (e^y − e^x)/(y − x) in long double: e^x·expm1(y − x)/(y − x), no cancellation at any distance.
double divided_difference_reference(double x, double y) {
    const long double d = static_cast<long double>(y) - x;
    if (d == 0) return static_cast<double>(std::exp(static_cast<long double>(x)));
    return static_cast<double>(std::exp(static_cast<long double>(x)) * (std::expm1(d) / d));
}

TEST(TriangularTest, ExpDividedDifference) {
    const std::pair<double, double> cases[] = {
        {0.3, 0.3},       {-1.1, -1.3}, {1.0, 1.0 + 1e-12}, {-2.0, 0.0},  // |h| = 1, the last of the sinh form
        {-2.0, 1e-9},     {5.0, -7.0},  {700.0, 700.5},     {-1e-20, 1e-20},
        {-2000.0, 0.0},   // e^mean underflows where sinh(h) overflows
        {-708.0, -707.5}, {0.0, -2000.0},
    };
    for (const auto& [x, y] : cases) {
        SCOPED_TRACE(testing::Message() << x << ", " << y);
        const double got = triangular::exp_divided_difference(x, y);
        const double want = divided_difference_reference(x, y);
        EXPECT_NEAR(got, want, 4 * eps * want);
        EXPECT_EQ(got, triangular::exp_divided_difference(y, x));
    }
    EXPECT_EQ(triangular::exp_divided_difference(0.3, 0.3), std::exp(0.3));
}

// e^[[a, b], [c, d]] in long double from its eigenvalues μ ± r (real and distinct):
// (e^(μ+r)·(B − (μ−r)·I) − e^(μ−r)·(B − (μ+r)·I))/(2r), where a − (μ − r) = r + δ and
// d − (μ − r) = r − δ, one of them formed as b·c over the other so that neither cancels.
std::array<double, 4> real_block_reference(double a, double b, double c, double d) {
    const long double mean = (static_cast<long double>(a) + d) / 2, delta = (static_cast<long double>(a) - d) / 2;
    const long double bc = static_cast<long double>(b) * c, r = std::sqrt(delta * delta + bc);
    const long double plus = delta >= 0 ? r + delta : bc / (r - delta);
    const long double minus = delta <= 0 ? r - delta : bc / (r + delta);
    const long double hi = std::exp(mean + r), lo = std::exp(mean - r);
    return {static_cast<double>((hi * plus + lo * minus) / (2 * r)), static_cast<double>(b * (hi - lo) / (2 * r)),
            static_cast<double>(c * (hi - lo) / (2 * r)), static_cast<double>((hi * minus + lo * plus) / (2 * r))};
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
        const auto got = triangular::exp_block(a, b, cc, d);
        const Matrix want = exp_reference(Matrix(2, 2, {a, b, cc, d}));
        EXPECT_LE(distance(got, want.data), 4 * eps * frobenius(want));
    }
}

TEST(TriangularTest, BlockExponentialOfWideBlocksHasNoCancellation) {
    // cosh(r) − sinh(r) would lose the small diagonal entry, and cosh(750) overflows against
    // e^-750: every entry to a few units in its own last place.
    const std::array<double, 4> cases[] = {
        {-10.0, 1.0, 1e-3, 10.0}, {10.0, 1.0, 1e-3, -10.0}, {-1500.0, 1.0, 1e-3, 0.0}, {2.0, 3.0, -1.0, -30.0}};
    for (const auto& [a, b, c, d] : cases) {
        SCOPED_TRACE(testing::Message() << a << ", " << b << ", " << c << ", " << d);
        const auto got = triangular::exp_block(a, b, c, d);
        const auto want = real_block_reference(a, b, c, d);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], 8 * eps * std::fabs(want[k])) << k;
    }
}

TEST(TriangularTest, RestoreWritesOnlyTheClosedFormEntries) {
    // Blocks 1, 2, 1, 1, 1: the superdiagonal is restored only between the last three 1×1 blocks.
    Matrix t = random_matrix(6, 6, 3, 40.0);
    for (std::uint64_t i = 0; i < 6; ++i)
        for (std::uint64_t j = 0; j < i; ++j) t(i, j) = 0.0;
    t(2, 1) = -25.0;
    const auto blocks = *triangular::upper_blocks(t.data, 6);
    ASSERT_EQ(pairs(blocks), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 2}, {3, 1}, {4, 1}, {5, 1}}));
    const int i = 3;
    const auto at = [&](std::uint64_t r, std::uint64_t c) { return std::ldexp(t(r, c), -i); };
    std::vector<double> e(36, nan);
    triangular::restore(e, t.data, 6, blocks, i);
    Matrix want(6, 6, std::vector<double>(36, nan));
    for (std::uint64_t k : {0, 3, 4, 5}) want(k, k) = std::exp(at(k, k));
    const auto block = triangular::exp_block(at(1, 1), at(1, 2), at(2, 1), at(2, 2));
    want(1, 1) = block[0];
    want(1, 2) = block[1];
    want(2, 1) = block[2];
    want(2, 2) = block[3];
    for (std::uint64_t k : {3, 4}) want(k, k + 1) = at(k, k + 1) * triangular::exp_divided_difference(at(k, k), at(k + 1, k + 1));
    for (std::size_t k = 0; k < 36; ++k) {
        SCOPED_TRACE(k);
        if (std::isnan(want.data[k])) EXPECT_TRUE(std::isnan(e[k]));
        else EXPECT_EQ(e[k], want.data[k]);
    }
}

}  // namespace
