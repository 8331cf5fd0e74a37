#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ex = kavrel_ops::application::linalg::scaling::exponent;

TEST(ExponentTest, Constants) {
    EXPECT_EQ(ex::eps, std::numeric_limits<double>::epsilon());
    EXPECT_EQ(ex::safmin(), std::numeric_limits<double>::min());
    EXPECT_EQ(ex::dbl_max(), std::numeric_limits<double>::max());
}

TEST(ExponentTest, IlogbIsTheLeadingBitAlsoForSubnormals) {
    struct Row {
        double x;
        int e;
    };
    const Row rows[] = {{1.0, 0},       {1.9999999999999998, 0}, {2.0, 1},      {-3.0, 1},
                        {0.75, -1},     {0x1p-1022, -1022},      {0x1p-1074, -1074}, {0x1.8p-1060, -1060},
                        {0x1p1023, 1023}, {std::numeric_limits<double>::max(), 1023}, {1e300, 996}};
    for (const Row& row : rows) EXPECT_EQ(ex::ilogb(row.x), row.e) << row.x;
}

TEST(ExponentTest, CeilLog2) {
    const std::pair<std::uint64_t, int> counts[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1000, 10},
                                                    {1024, 10}, {1025, 11}, {~std::uint64_t{0}, 64}};
    for (auto [n, c] : counts) EXPECT_EQ(ex::ceil_log2(n), c) << n;
    const std::pair<double, int> values[] = {{1.0, 0},   {1.5, 1},        {2.0, 1},          {0.75, 0},
                                             {0.5, -1},  {0x1p-1074, -1074}, {5e-324 * 3, -1072}};
    for (auto [x, c] : values) EXPECT_EQ(ex::ceil_log2(x), c) << x;
}

TEST(ExponentTest, PowersOfTwoAreExactInsideTheRangeAndRoundedOnceOutside) {
    EXPECT_EQ(ex::scalbn(1e300, -996), 1e300 / std::ldexp(1.0, 996));
    EXPECT_EQ(ex::scalbn(0x1.8p-1000, -74), 0x1p-1073);  // 1.5·2^-1074 rounds once, to even
    EXPECT_EQ(ex::scalbn(0x1.8p-1000, -75), 0x1p-1074);  // 0.75·2^-1074: nearest
    EXPECT_EQ(ex::scalbn(0x1p-1074, 2097), 0x1p1023);    // from the bottom of the range to the top
    EXPECT_EQ(ex::scalbn(0x1p1023, -2097), 0x1p-1074);
    EXPECT_EQ(ex::scalbn(1.0, 1024), std::numeric_limits<double>::infinity());
    EXPECT_EQ(ex::scalbn(-0.0, 5), -0.0);
    EXPECT_TRUE(std::signbit(ex::scalbn(-0.0, 5)));
    std::vector<double> values = {3.0, -0.5, 0x1p-1060};
    ex::scale_by_power_of_two(values, 10);
    EXPECT_EQ(values, (std::vector<double>{3072.0, -512.0, 0x1p-1050}));
}

// A product or quotient narrowed from its significands is the one float64 operation's result:
// rounded once, also where it lies below the normal range or beyond it. The plain operation on
// the doubles is the oracle; k shifts a first operand that stays normal.
TEST(ExponentTest, NarrowedProductsAndQuotientsRoundOnce) {
    std::mt19937_64 g(20261212);
    std::uniform_real_distribution<double> significand(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-560, 560);
    int below_normal = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        const double a = std::ldexp(significand(g), exponent(g)) * (trial % 2 ? -1.0 : 1.0);
        // b puts (a·2^k)·b and (a·2^k)/b anywhere from beyond the range down to below its last
        // subnormal, every other trial around the subnormals.
        const int target = trial % 4 < 2 ? std::uniform_int_distribution<int>(-1140, 1030)(g)
                                         : std::uniform_int_distribution<int>(-1100, -1000)(g);
        const int k = std::uniform_int_distribution<int>(-300, 300)(g);
        const double b_mul = std::ldexp(significand(g), target - ex::ilogb(a) - k);
        const double b_div = std::ldexp(significand(g), ex::ilogb(a) + k - target);
        const double shifted = std::ldexp(a, k);  // exact: |a| ≤ 2^561
        const double product = shifted * b_mul, quotient = shifted / b_div;
        below_normal += std::fabs(product) < 0x1p-1022 && product != 0.0;
        ASSERT_EQ(ex::narrow_mul(ex::wide_of(a), ex::wide_of(b_mul), k), product) << a << " " << b_mul << " " << k;
        ASSERT_EQ(ex::narrow_div(ex::wide_of(a), ex::wide_of(b_div), k), quotient) << a << " " << b_div << " " << k;
        ASSERT_EQ(std::signbit(ex::narrow_mul(ex::wide_of(a), ex::wide_of(b_mul), k)), std::signbit(product));
    }
    EXPECT_GT(below_normal, 2000);  // the subnormal results were reached
    // 3·2^-538 · (5/6)·2^-536 is 2.5000…01·2^-1074: 3·2^-1074 once, 2·2^-1074 through a 53-bit
    // product first.
    const double x = 3 * 0x1p-538, y = (5.0 / 6.0) * 0x1p-536;
    EXPECT_EQ(ex::narrow_mul(ex::wide_of(x), ex::wide_of(y)), 3 * 0x1p-1074);
    // Exponents far beyond the range still give 0 and inf.
    EXPECT_EQ(ex::narrow_mul(ex::wide_of(1.0), ex::wide_of(1.0), -5000000000L), 0.0);
    EXPECT_EQ(ex::narrow_div(ex::wide_of(-1.0), ex::wide_of(3.0), 5000000000L), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::signbit(ex::narrow_div(ex::wide_of(-0.0), ex::wide_of(3.0), -2000)));
}

TEST(ExponentTest, WideSubtractionGivesTheSignedZerosOfFloat64) {
    struct Row {
        double a, b;
    };
    const Row rows[] = {{-0.0, -0.0}, {0.0, 0.0}, {-0.0, 0.0}, {0.0, -0.0}, {1.5, 1.5}, {-2.0, -2.0}, {0.0, 3.0}};
    for (const Row& r : rows) {
        const double want = r.a - r.b;
        const double got = ex::narrow(ex::wide_sub(ex::wide_of(r.a), ex::wide_of(r.b)));
        EXPECT_EQ(got, want) << r.a << " - " << r.b;
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << r.a << " - " << r.b;
    }
}

// fma(c, u, a) below the normal range is exact where c·u has no bit below 2^-1074; results at
// or above 2^-1022 are never in question.
TEST(ExponentTest, SmallResultsExact) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    struct Row {
        const char* name;
        double c, u, out;
        bool exact;
    };
    const Row rows[] = {
        {"normal result", 0x1.0000000000001p-1, 0x1.0000000000001p-1, 1.0, true},
        {"product on the grid", -1.0, 3 * tiny, -3 * tiny, true},
        {"product below the grid", -0x1p-537, 0x1p-538, -0.0, false},
        {"zero multiplier", 0.0, 0x1.0000000000001p-600, 5 * tiny, true},
        {"zero pivot row entry", -0.75, 0.0, 0.0, true},
        {"product with a low bit below the grid", 0x1.8p-1, 0x1.0000000000001p-1022, 0x1.8p-1023, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const double u[] = {r.u}, out[] = {r.out};
        EXPECT_EQ(ex::small_results_exact(r.c, u, out), r.exact);
    }
}

// The watch sees a result rounded below the normal range, not an exact one there nor an inexact
// normal one, and hands the caller's flag back as it found it, raised or not.
TEST(ExponentTest, UnderflowWatchSeesOnlyRoundedResultsBelowTheNormalRange) {
    volatile double third = 1.0 / 3.0, small = 0x1p-1060, big = 0x1p-500;
    struct Row {
        const char* name;
        double (*op)(double, double);
        double x, y;
        bool raised;
    };
    const Row rows[] = {
        {"subnormal, rounded", [](double a, double b) { return a * b; }, small, third, true},
        {"to zero", [](double a, double b) { return a * b; }, big, big * big, true},
        {"subnormal, exact", [](double a, double b) { return a * b; }, small, 0.5, false},
        {"normal, rounded", [](double a, double b) { return a / b; }, 1.0, 3.0, false},
    };
    for (bool caller_flag : {false, true}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (caller_flag ? ", flag raised before" : ""));
            std::feclearexcept(FE_UNDERFLOW);
            if (caller_flag) std::feraiseexcept(FE_UNDERFLOW);
            {
                const ex::UnderflowWatch watch;
                volatile double result = r.op(r.x, r.y);
                (void)result;
                EXPECT_EQ(watch.raised(), r.raised);
            }
            EXPECT_EQ(std::fetestexcept(FE_UNDERFLOW) != 0, caller_flag);
        }
    }
    std::feclearexcept(FE_UNDERFLOW);
}

}  // namespace
