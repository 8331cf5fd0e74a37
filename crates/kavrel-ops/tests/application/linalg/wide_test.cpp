#include "kavrel_ops/application/linalg/wide.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

namespace sw = kavrel_ops::application::linalg::wide;
using sw::Wide;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// x·2^k without leaving the unbounded exponent.
Wide shifted(double x, long k) { return sw::scaled(sw::of(x), k); }

double random_value(std::mt19937_64& g, int lo, int hi) {
    std::uniform_real_distribution<double> significand(1.0, 2.0);
    const double x = std::ldexp(significand(g), std::uniform_int_distribution<int>(lo, hi)(g));
    return g() & 1 ? -x : x;
}

// Where float64's result is normal, each operation gives its bits, and the same operands 2^k
// apart, far beyond the float64 range, give them 2^k apart: every rounding is float64's in the
// normal range. fma's addend is drawn near the product (cancellation), within 2^200 of it, and
// further away, where it only breaks ties.
TEST(WideTest, OperationsRoundAsFloat64InTheNormalRangeAtAnyExponent) {
    std::mt19937_64 g(20261213);
    int fma_far = 0;
    for (int trial = 0; trial < 40000; ++trial) {
        const double a = random_value(g, -300, 300), b = random_value(g, -300, 300);
        double c = 0.0;
        switch (trial % 4) {
            case 0: c = -(a * b) * (1.0 + std::ldexp(static_cast<double>(g() % 64), -52)); break;
            case 1: c = random_value(g, -300, 300); break;
            case 2: c = std::ldexp(a * b, static_cast<int>(g() % 121) - 260); break;
            default: c = std::ldexp(a * b, static_cast<int>(g() % 121) + 140); break;
        }
        fma_far += std::abs(std::ilogb(c) - std::ilogb(a * b)) > 200;
        const long k = trial % 3 == 0 ? 0 : trial % 3 == 1 ? -3000 : 2500;
        const long j = trial % 2 ? 1700 : -900;
        const Wide wa = shifted(a, k), wb = shifted(b, j), wc = shifted(c, k + j);
        const auto back = [](Wide w, long by) { return sw::narrow(Wide{w.m, std::isnormal(w.m) ? w.e - by : w.e}); };
        if (std::isnormal(a * b)) ASSERT_EQ(bits(back(sw::mul(wa, wb), k + j)), bits(a * b)) << a << " " << b;
        if (std::isnormal(a / b)) ASSERT_EQ(bits(back(sw::div(wa, wb), k - j)), bits(a / b)) << a << " " << b;
        const double f = std::fma(a, b, c);
        if (std::isnormal(f)) ASSERT_EQ(bits(back(sw::fma(wa, wb, wc), k + j)), bits(f)) << a << " " << b << " " << c;
        const double r = std::sqrt(std::fabs(a));
        const long even = 2 * k;
        ASSERT_EQ(bits(back(sw::sqrt(shifted(std::fabs(a), even)), k)), bits(r)) << a;
    }
    EXPECT_GT(fma_far, 5000);  // addends beyond 2^200 of the product were met
}

// An addend far below the product only decides how an exact tie rounds, as in float64:
// (1 + 2^-52)·1.5 lies halfway between two float64 values.
TEST(WideTest, FarAddendBreaksTiesOfTheProduct) {
    const double a = 0x1.0000000000001p0, b = 1.5;
    for (double c : {0x1p-300, -0x1p-300, 0x1p-1074, -0x1p-1074, 0.0, -0.0}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(bits(sw::narrow(sw::fma(sw::of(a), sw::of(b), sw::of(c)))), bits(std::fma(a, b, c)));
        EXPECT_EQ(bits(sw::narrow(sw::fma(sw::of(c), sw::of(1.0), shifted(a * b, -400)))),
                  bits(std::ldexp(std::fma(std::ldexp(c, 400), 1.0, a * b), -400)));
    }
}

// sub_dot sums in its eight lanes: the float64 arithmetic of that order where nothing leaves the
// range, and the same bits 2^k apart for operands far beyond it. One term is one fma: a pivot's
// c − x² that cancels to a few units of x²'s last place keeps them.
TEST(WideTest, SubDotSumsInEightLanesAtAnyExponent) {
    std::mt19937_64 g(36);
    for (std::size_t count : {0u, 1u, 7u, 8u, 9u, 16u, 37u}) {
        SCOPED_TRACE(count);
        std::vector<double> x(count), y(count);
        for (std::size_t t = 0; t < count; ++t) x[t] = random_value(g, -20, 20), y[t] = random_value(g, -20, 20);
        const double c = random_value(g, -5, 25);
        double lane[8] = {c, 0, 0, 0, 0, 0, 0, 0};
        for (std::size_t t = 0; t < count; ++t) lane[t % 8] = std::fma(-x[t], y[t], lane[t % 8]);
        const double want = ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
        for (long k : {0L, -700L, 900L}) {
            std::vector<Wide> wx(count), wy(count);
            for (std::size_t t = 0; t < count; ++t) wx[t] = shifted(x[t], k), wy[t] = shifted(y[t], k);
            const Wide got = sw::sub_dot(shifted(c, 2 * k), wx.data(), wy.data(), count);
            EXPECT_EQ(bits(sw::narrow(Wide{got.m, std::isnormal(got.m) ? got.e - 2 * k : got.e})), bits(want)) << k;
        }
    }
    const double x = 0x1.0001333333333p-30;
    const Wide wx = sw::of(x);
    const double cancelled = sw::narrow(sw::sub_dot(sw::of(x * x), &wx, &wx, 1));
    EXPECT_NE(cancelled, 0.0);
    EXPECT_EQ(bits(cancelled), bits(std::fma(-x, x, x * x)));
}

// Zero, infinite and NaN operands give float64's results, signs of zero included.
TEST(WideTest, SpecialOperandsGiveTheFloat64Results) {
    const double values[] = {0.0, -0.0, 1.5, -3.0, 1e300, inf, -inf, nan};
    for (double a : values)
        for (double b : values) {
            SCOPED_TRACE(std::to_string(a) + ", " + std::to_string(b));
            const auto same = [](double got, double want) {
                return std::isnan(want) ? std::isnan(got) : bits(got) == bits(want);
            };
            EXPECT_TRUE(same(sw::narrow(sw::mul(sw::of(a), sw::of(b))), a * b));
            EXPECT_TRUE(same(sw::narrow(sw::div(sw::of(a), sw::of(b))), a / b));
            EXPECT_TRUE(same(sw::narrow_mul(sw::of(a), sw::of(b)), a * b));
            EXPECT_TRUE(same(sw::narrow_div(sw::of(a), sw::of(b)), a / b));
            EXPECT_EQ(sw::greater_magnitude(sw::of(a), sw::of(b)), std::fabs(a) > std::fabs(b));
            for (double c : values) EXPECT_TRUE(same(sw::narrow(sw::fma(sw::of(a), sw::of(b), sw::of(c))), std::fma(a, b, c)));
        }
    EXPECT_TRUE(std::signbit(sw::narrow(sw::sqrt(sw::of(-0.0)))));
    EXPECT_TRUE(std::isnan(sw::narrow(sw::sqrt(sw::of(-2.0)))));
    EXPECT_EQ(sw::narrow(sw::zero_minus(sw::of(-0.0))), 0.0);
    EXPECT_FALSE(std::signbit(sw::narrow(sw::zero_minus(sw::of(-0.0)))));
    EXPECT_TRUE(std::signbit(sw::narrow(sw::negated(sw::of(0.0)))));
}

// A product or quotient narrowed from two values is the one float64 operation's result: rounded
// once, also where it lies below the normal range or beyond it. The plain operation on the
// doubles is the oracle; k shifts a first operand that stays normal.
TEST(WideTest, NarrowedProductsAndQuotientsRoundOnce) {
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
        const double b_mul = std::ldexp(significand(g), target - std::ilogb(a) - k);
        const double b_div = std::ldexp(significand(g), std::ilogb(a) + k - target);
        const double shift = std::ldexp(a, k);  // exact: |a| ≤ 2^561
        const double product = shift * b_mul, quotient = shift / b_div;
        below_normal += std::fabs(product) < 0x1p-1022 && product != 0.0;
        ASSERT_EQ(bits(sw::narrow_mul(shifted(a, k), sw::of(b_mul))), bits(product)) << a << " " << b_mul << " " << k;
        ASSERT_EQ(bits(sw::narrow_div(shifted(a, k), sw::of(b_div))), bits(quotient)) << a << " " << b_div << " " << k;
    }
    EXPECT_GT(below_normal, 2000);  // the subnormal results were reached
    // 3·2^-538 · (5/6)·2^-536 is 2.5000…01·2^-1074: 3·2^-1074 once, 2·2^-1074 through a 53-bit
    // product first.
    const double x = 3 * 0x1p-538, y = (5.0 / 6.0) * 0x1p-536;
    EXPECT_EQ(sw::narrow_mul(sw::of(x), sw::of(y)), 3 * 0x1p-1074);
    EXPECT_EQ(sw::narrow(sw::mul(sw::of(x), sw::of(y))), 2 * 0x1p-1074);
    // Exponents far beyond the range still give 0 and inf.
    EXPECT_EQ(sw::narrow_mul(shifted(1.0, -5000000000L), sw::of(1.0)), 0.0);
    EXPECT_EQ(sw::narrow_div(shifted(-1.0, 5000000000L), sw::of(3.0)), -inf);
    EXPECT_TRUE(std::signbit(sw::narrow_div(shifted(-1.0, -2000), sw::of(3.0))));
}

// Subnormal float64 values are taken exactly; repeated squaring saturates the exponent but keeps
// the value nonzero, so a pivot search still sees it.
TEST(WideTest, ExactConversionAndSaturatedExponents) {
    for (double x : {0x1p-1074, -3 * 0x1p-1074, 0x1.8p-1030, 0x1p-1022, 0x1.fffffffffffffp1023}) {
        EXPECT_EQ(bits(sw::narrow(sw::of(x))), bits(x)) << x;
    }
    Wide w = sw::of(0x1p-1000), big = sw::of(0x1p1000);
    for (int i = 0; i < 80; ++i) {
        w = sw::mul(w, w);
        big = sw::mul(big, big);
    }
    EXPECT_EQ(w.e, -sw::exponent_limit);
    EXPECT_EQ(big.e, sw::exponent_limit);
    EXPECT_TRUE(sw::greater_magnitude(w, sw::of(0.0)));
    EXPECT_TRUE(sw::greater_magnitude(big, w));
    EXPECT_EQ(sw::narrow(w), 0.0);
    EXPECT_EQ(sw::narrow(big), inf);
}

// e^x keeps its 53 bits where std::exp overflows or rounds below the normal range.
TEST(WideTest, ExpKeepsItsSignificandAcrossTheWholeRange) {
    const double xs[] = {0.0, 1e-300, -1e-300, 0.5, -0.35, 1.0, -1.0, 3.5, 700.0, 709.7, 710.0, 745.5,
                         -708.0, -720.5, -745.0, -745.2, -1000.0, 1000.0, -4321.5, 11000.25};
    for (double x : xs) {
        SCOPED_TRACE(x);
        const Wide w = sw::exp(x);
        ASSERT_GE(w.m, 1.0);
        ASSERT_LT(w.m, 2.0);
        // Against expl: the exponent first, then the significands of both.
        const long double want = std::exp(static_cast<long double>(x));
        int e = 0;
        const double m = 2.0 * static_cast<double>(std::frexp(want, &e));
        EXPECT_EQ(w.e, e - 1);
        EXPECT_NEAR(w.m, m, 0x1p-51 * m);
        // Where the value itself is a normal float64, it is what std::exp gives to an ulp.
        const double plain = std::exp(x);
        if (plain >= 0x1p-1022 && std::isfinite(plain)) EXPECT_NEAR(sw::narrow(w), plain, 0x1p-52 * plain);
    }
    // The far ends: no exponent saturates, and narrowing gives 0 and infinity.
    EXPECT_EQ(sw::narrow(sw::exp(-1e300)), 0.0);
    EXPECT_EQ(sw::narrow(sw::exp(1e300)), inf);
    EXPECT_LT(sw::exp(-1e300).e, -(1L << 40));
    EXPECT_GT(sw::exp(-1e300).e, -sw::exponent_limit);
    EXPECT_TRUE(std::isnan(sw::exp(nan).m));
    // A subnormal e^x rounded once, from the 53 bits: e^-745 is 0.57·2^-1074.
    EXPECT_EQ(sw::narrow(sw::exp(-745.0)), 0x1p-1074);
    EXPECT_EQ(sw::narrow_mul(sw::exp(-745.0), sw::of(0x1p100)), static_cast<double>(std::exp(-745.0L) * 0x1p100L));
}

}  // namespace
