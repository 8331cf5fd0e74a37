#include "kavrel_ops/application/linalg/lu/fallback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kavrel_ops/application/linalg/lu/decompose.hpp"
#include "support/linalg.hpp"

namespace {

using namespace linalg_test;
using kavrel::domain::error::Result;
using kavrel_ops::application::linalg::lu::LuDecomposition;
namespace fallback = kavrel_ops::application::linalg::lu::fallback;
namespace decompose = kavrel_ops::application::linalg::lu::decompose;
namespace sw = kavrel_ops::application::linalg::wide;

constexpr double inf = std::numeric_limits<double>::infinity();

kavrel_ops::application::linalg::lu::Factored<fallback::WideLu> wide_factors(const Matrix& a) { return fallback::factor(a.data, a.rows, max_abs(a)); }

Result<LuDecomposition> plain_unblocked(const Matrix& a) {
    return decompose::detail::lu_decompose_as(
        view_of(a), decompose::detail::LuVariant::unblocked,
        [](const ArrayView<double, 2>&, const ArrayView<double, 2>&, kavrel::application::view::mutable_core::ArrayViewMut<double, 2>&)
            -> Result<void> { return kavrel::domain::error::storage_error("no trailing product"); });
}

// Column 0 of ±1 (ties: no interchange, multipliers ±1) and column 1 near the largest finite
// value: the first step's updates overflow wherever the signs agree, those of A·2^-64 do not.
Matrix overflowing_elimination(std::size_t n, std::uint64_t seed) {
    Matrix a = random_matrix(n, n, seed);
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0.5, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double sign = (g() & 1) ? 1.0 : -1.0;
        a(i, 0) = (g() & 1) ? 1.0 : -1.0;
        a(i, 1) = sign * 1e308 * u(g);
    }
    // Rows 0 and 1 alike in column 1, opposite in column 0: row 1's update is 2e308.
    a(0, 1) = a(1, 1) = 1e308;
    a(1, 0) = -a(0, 0);
    return a;
}

// The wide elimination is the plain unblocked one operation for operation: its factors of A
// are the plain factors of A·2^-k, U times 2^k, wherever those raise no flag, whether A's own
// plain elimination overflows (k = 64) or rounds values below the normal range (k = −1000).
TEST(LuFallbackTest, FactorsAreThePlainOnesOfTheInputAtAScaleInRange) {
    struct Case {
        std::string name;
        Matrix a;
        int k;
    };
    std::vector<Case> cases;
    for (std::size_t n : {2, 3, 70, 131}) cases.push_back({"overflowing " + std::to_string(n), overflowing_elimination(n, 60 + n), 64});
    for (std::size_t n : {5, 40}) cases.push_back({"small " + std::to_string(n), times_power_of_two(random_matrix(n, n, n), -1000), -1000});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.a.rows;
        auto w = wide_factors(c.a);
        auto p = plain_unblocked(times_power_of_two(c.a, -c.k));
        ASSERT_TRUE(w);
        ASSERT_TRUE(p);
        EXPECT_EQ(w->perm, p->perm);
        EXPECT_EQ(w->sign, p->sign);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                sw::Wide v = w->lu[i * n + j];
                if (j >= i && v.m != 0.0) v.e -= c.k;
                ASSERT_EQ(sw::narrow(v), p->lu.data()[i * n + j]) << i << ", " << j;
            }
    }
}

// A tiny pivot beside an overflowing column: U(1, 1) = 2h lies beyond the range and U(2, 2) =
// −2^-60/(2h) below it, neither a float64, while their product is (a column scale made U(2, 2)
// zero): the factors stay in the unbounded exponent, and det is exactly −2^-60.
TEST(LuFallbackTest, TinyPivotsKeepTheirValue) {
    const double h = 1.5e308, s = 5e-324;
    const Matrix a(4, 4, {1, h, 0, 0, -1, h, 0x1p-60, s, 0, 1, 0, 0, 0, s, 0, 1});
    auto w = wide_factors(a);
    ASSERT_TRUE(w);
    EXPECT_EQ(sw::narrow(w->lu[5]), inf);
    EXPECT_EQ(sw::narrow(w->lu[10]), 0.0);
    EXPECT_EQ(sw::narrow(sw::mul(w->lu[5], w->lu[10])), -0x1p-60);
    EXPECT_EQ(fallback::determinant(*w), -0x1p-60);
}

// A zero pivot of the wide elimination is A's own: the row-scaled [[1, 1], [1, 1]] is singular,
// which the plain elimination misses (its multiplier 2^-1200 becomes 0 and leaves 2^-600), and
// the row-scaled [[1, 1], [1, 2]] is not.
TEST(LuFallbackTest, ZeroPivotIsTheMatrixOwnVerdict) {
    const double up = 0x1p600, down = 0x1p-600;
    auto singular = wide_factors(Matrix(2, 2, {up, up, down, down}));
    ASSERT_FALSE(singular);
    EXPECT_EQ(storage_text(kavrel_ops::application::linalg::lu::error_of(singular.error())),
              "LU pivot column 1 is exactly zero: matrix is singular");
    auto plain = plain_unblocked(Matrix(2, 2, {up, up, down, down}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->lu.data()[3], down);
    auto regular = wide_factors(Matrix(2, 2, {up, up, down, 2 * down}));
    ASSERT_TRUE(regular);
    EXPECT_EQ(fallback::determinant(*regular), 1.0);
}

// Partial pivoting's growth can exceed 2^1023 from order 1025 on: the n = 1030 growth matrix (1
// on the diagonal and in the last column, −1 below the diagonal) has U(n−1, n−1) = 2^1029 at
// entries of magnitude 1, the range error. The same growth at entries of 2^-10 keeps U inside
// the range, and a U beyond the range with growth 2 (the column near 1e308) is no error either.
TEST(LuFallbackTest, GrowthBeyondTheRangeIsAnOverflow) {
    const std::size_t n = 1030;
    Matrix a(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) a(i, j) = -1.0;
        a(i, i) = 1.0;
        a(i, n - 1) = 1.0;
    }
    auto f = wide_factors(a);
    ASSERT_FALSE(f);
    EXPECT_EQ(kavrel::domain::error::display(kavrel_ops::application::linalg::lu::error_of(f.error())),
              "Arithmetic overflow in layout calculations: LU factor exceeds the scalar range");
    auto small = wide_factors(times_power_of_two(a, -10));
    ASSERT_TRUE(small);
    EXPECT_EQ(sw::narrow(small->lu.back()), 0x1p1019);
    EXPECT_TRUE(wide_factors(overflowing_elimination(3, 63)));
}

// The running product of the plain determinant, one rounding per step: identical to it while it
// stays in the normal range, and rounded once where it ends below that range (narrowing a 53-bit
// product would round it twice).
TEST(LuFallbackTest, DiagonalProductIsThePlainOneAndRoundsOnce) {
    const auto plain = [](double sign, const std::vector<double>& d) {
        double p = sign;
        for (double x : d) p = p * x;
        return p;
    };
    std::vector<double> d(40);
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const Matrix m = random_matrix(1, d.size(), seed, 3.0);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = m.data[i] + (m.data[i] < 0 ? -0.5 : 0.5);
        for (double sign : {1.0, -1.0}) {
            const double want = plain(sign, d);
            ASSERT_TRUE(std::isnormal(want));
            ASSERT_EQ(fallback::diagonal_product(sign, d, d.size(), 1), want) << seed;
        }
    }
    std::mt19937_64 g(77);
    std::uniform_real_distribution<double> significand(1.0, 2.0);
    int misrounded_twice = 0;
    for (int trial = 0; trial < 5000; ++trial) {
        const double a = std::ldexp(significand(g), -500 - static_cast<int>(g() % 40));
        // Products just below 2^-1022, where rounding to 53 bits first most often makes a tie
        // of the subnormal grid, and down to the last subnormal.
        const int target = trial % 2 ? -1023 - static_cast<int>(g() % 6) : -1023 - static_cast<int>(g() % 56);
        const double b = std::ldexp(significand(g), target - std::ilogb(a));
        const double want = plain(-1.0, {a, b});
        ASSERT_EQ(fallback::diagonal_product(-1.0, std::vector<double>{a, b}, 2, 1), want) << a << " " << b;
        misrounded_twice += sw::narrow(sw::mul(sw::of(-a), sw::of(b))) != want;
    }
    EXPECT_GT(misrounded_twice, 0);  // the cases where rounding to 53 bits first differs were met
    EXPECT_EQ(fallback::diagonal_product(-1.0, std::vector<double>{}, 0, 1), -1.0);
    // Leaving the range on the way only: 1e300·1e300·1e-300·1e-300, each product rounded as
    // float64 rounds it 2^-1000 lower.
    EXPECT_EQ(fallback::diagonal_product(1.0, std::vector<double>{1e300, 1e300, 1e-300, 1e-300}, 4, 1),
              std::ldexp(std::ldexp(1e300, -1000) * 1e300 * 1e-300, 1000) * 1e-300);
}

}  // namespace
