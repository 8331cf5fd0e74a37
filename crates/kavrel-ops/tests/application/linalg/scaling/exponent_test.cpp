/*
 * Checks the exponent helpers on hand-worked doubles: ilogb and ceil_log2 down to the subnormals,
 * scalbn and scale_by_power_of_two with at most one rounding, and exact_scale_limit for single
 * values and vectors.
 */
#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

namespace ex = kavrel_ops::application::linalg::scaling::exponent;

// Constants of the format, fixed at compile time: no floating-point mode can change them.
static_assert(ex::eps == std::numeric_limits<double>::epsilon());
static_assert(ex::safmin == std::numeric_limits<double>::min());
static_assert(ex::dbl_max == std::numeric_limits<double>::max());

TEST(ExponentTest, IlogbIsTheLeadingBitAlsoForSubnormals) {
    struct Row {
        double x;
        int e;
    };
    // 0x1.8p-1060 is subnormal yet gives -1060, the position of its leading bit; 1e300 gives 996
    // since 2^996 ≤ 1e300 < 2^997.
    const Row rows[] = {{1.0, 0},       {1.9999999999999998, 0}, {2.0, 1},      {-3.0, 1},
                        {0.75, -1},     {0x1p-1022, -1022},      {0x1p-1074, -1074}, {0x1.8p-1060, -1060},
                        {0x1p1023, 1023}, {std::numeric_limits<double>::max(), 1023}, {1e300, 996}};
    for (const Row& row : rows) EXPECT_EQ(ex::ilogb(row.x), row.e) << row.x;
}

TEST(ExponentTest, CeilLog2) {
    // Zero maps to 0, like one; the all-ones 64-bit count needs 64 because it lies just below
    // 2^64.
    const std::pair<std::uint64_t, int> counts[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1000, 10},
                                                    {1024, 10}, {1025, 11}, {~std::uint64_t{0}, 64}};
    for (auto [n, c] : counts) EXPECT_EQ(ex::ceil_log2(n), c) << n;
    // For doubles the result is the least c with 2^c ≥ x: 0.75 gives 0, and 3·2^-1074 gives -1072
    // since 2^-1073 < 3·2^-1074 ≤ 2^-1072.
    const std::pair<double, int> values[] = {{1.0, 0},   {1.5, 1},        {2.0, 1},          {0.75, 0},
                                             {0.5, -1},  {0x1p-1074, -1074}, {5e-324 * 3, -1072}};
    for (auto [x, c] : values) EXPECT_EQ(ex::ceil_log2(x), c) << x;
}

TEST(ExponentTest, PowersOfTwoAreExactInsideTheRangeAndRoundedOnceOutside) {
    EXPECT_EQ(ex::scalbn(1e300, -996), 1e300 / std::ldexp(1.0, 996));
    EXPECT_EQ(ex::scalbn(0x1.8p-1000, -74), 0x1p-1073);  // 1.5·2^-1074 rounds once, to even
    EXPECT_EQ(ex::scalbn(0x1.8p-1000, -75), 0x1p-1074);  // 0.75·2^-1074: nearest
    // A shift of 2097 spans the whole range in one call.
    EXPECT_EQ(ex::scalbn(0x1p-1074, 2097), 0x1p1023);    // from the bottom of the range to the top
    EXPECT_EQ(ex::scalbn(0x1p1023, -2097), 0x1p-1074);
    EXPECT_EQ(ex::scalbn(1.0, 1024), std::numeric_limits<double>::infinity());
    EXPECT_EQ(ex::scalbn(-0.0, 5), -0.0);
    EXPECT_TRUE(std::signbit(ex::scalbn(-0.0, 5)));
    std::vector<double> values = {3.0, -0.5, 0x1p-1060};
    ex::scale_by_power_of_two(values, 10);
    EXPECT_EQ(values, (std::vector<double>{3072.0, -512.0, 0x1p-1050}));
}

// How far a value can be scaled down without losing a bit: its lowest set bit may reach 2^-1074.
TEST(ExponentTest, ExactScaleLimit) {
    // The limit is 1074 plus the exponent of the lowest set bit: -1.5 ends at 2^-1, so 1073; 1 +
    // 2^-52 ends at 2^-52, so 1022.
    const std::pair<double, int> rows[] = {{1.0, 1074},          {-1.5, 1073},   {0x1p-1070, 4},
                                           {3 * 0x1p-1074, 0},   {0x1p-1074, 0}, {0x1.0000000000001p0, 1022},
                                           {0x1p1023, 2097}};
    for (auto [x, limit] : rows) EXPECT_EQ(ex::exact_scale_limit(x), limit) << x;
    EXPECT_EQ(ex::exact_scale_limit(0.0), ex::no_scale_limit);
    // Over a vector the smallest limit wins and zeros are passed over: 1.0 gives 1074 and 2^-1070
    // gives 4.
    EXPECT_EQ(ex::exact_scale_limit(std::vector<double>{1.0, 0.0, 0x1p-1070}), 4);
    EXPECT_EQ(ex::exact_scale_limit(std::vector<double>{}), ex::no_scale_limit);
}

}  // namespace
