#include "kavrel_ops/application/linalg/udu/scales.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kavrel/domain/error/error.hpp"

namespace {

namespace scales = kavrel_ops::application::linalg::udu::scales;

TEST(UduScalesTest, RangeStepsStartUnscaledAndLeaveEverMoreRoom) {
    struct Case {
        const char* name;
        double amax;
        std::uint64_t order;
        std::vector<std::int32_t> k;
    };
    const double dbl_max = std::numeric_limits<double>::max();
    const Case cases[] = {
        {"below 2: nothing to gain", 1.5, 5, {0}},
        {"subnormal", 1e-310, 2, {0}},
        // 1e300 (2^996.6) has room for 2^6, 2^12 and 2^24 times itself with n = 4: the first scale
        // leaves 2^48 (k = 21), then the room doubles up to the unit scale 996.
        {"roomy", 1e300, 4, {0, 21, 69, 165, 357, 741, 996}},
        // 2^1023·1.9 with n = 4: amax·2^-k ≤ DBL_MAX/2^6 from k = 6 on, the room doubling to 768,
        // then [1, 2) at 1023.
        {"largest magnitudes", std::ldexp(1.9, 1023), 4, {0, 6, 12, 24, 48, 96, 192, 384, 768, 1023}},
        // DBL_MAX/2 with n = 1000 (room 2^14): k = 13, the room doubling to 896, then 1022.
        {"order 1000", dbl_max / 2, 1000, {0, 13, 27, 55, 111, 223, 447, 895, 1022}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const scales::RangeSteps steps = scales::range_steps(c.amax, c.order);
        EXPECT_EQ(std::vector<std::int32_t>(steps.k.begin(), steps.k.begin() + static_cast<std::ptrdiff_t>(steps.count)), c.k);
    }
}

// An attempt that factors from scale `least` on and forms a non-finite value below it.
struct Threshold {
    std::int32_t least;
    std::vector<std::int32_t> seen;

    scales::Attempt<int> operator()(std::int32_t k) {
        seen.push_back(k);
        if (k >= least) return {k, true};
        return {kavrel::domain::error::overflow("out of range"), false};
    }
};

TEST(UduScalesTest, FactorInRangeNarrowsToTheLeastScaleThatFactors) {
    const double amax = std::ldexp(1.9, 1023);  // steps 0, 6, 12, 24, 48, …, 768, 1023 for n = 4
    struct Case {
        const char* name;
        std::int32_t least;
        std::vector<std::int32_t> seen;
    };
    const Case cases[] = {
        {"unscaled", 0, {0}},
        {"a step itself", 12, {0, 6, 12, 9, 10, 11}},
        // 24 factors, 12 did not: 18, 15, 16 narrow it to 16.
        {"between two steps", 16, {0, 6, 12, 24, 18, 15, 16}},
        {"only the unit scale", 1000, {0, 6, 12, 24, 48, 96, 192, 384, 768, 1023, 895, 959, 991, 1007, 999, 1003, 1001, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Threshold attempt{c.least, {}};
        const auto r = scales::factor_in_range<int>(amax, 4, attempt);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.least);
        EXPECT_EQ(attempt.seen, c.seen);
    }
    // Nothing factors: the outcome of the largest scale stands, without another attempt.
    Threshold never{2000, {}};
    const auto r = scales::factor_in_range<int>(amax, 4, never);
    ASSERT_FALSE(r);
    EXPECT_EQ(kavrel::domain::error::display(r.error()), "Arithmetic overflow in layout calculations: out of range");
    EXPECT_EQ(never.seen, (std::vector<std::int32_t>{0, 6, 12, 24, 48, 96, 192, 384, 768, 1023}));
    // An error is narrowed down like a factorisation: a scale far enough to turn small entries into
    // zeros fails with a zero pivot (from 20 on), the least scale that keeps the values in range
    // (14) factors.
    std::vector<std::int32_t> tried;
    const auto narrowed = scales::factor_in_range<int>(amax, 4, [&](std::int32_t k) -> scales::Attempt<int> {
        tried.push_back(k);
        if (k < 14) return {kavrel::domain::error::overflow("out of range"), false};
        if (k >= 20) return {kavrel::domain::error::storage_error("zero pivot"), true};
        return {k, true};
    });
    ASSERT_TRUE(narrowed);
    EXPECT_EQ(*narrowed, 14);
    EXPECT_EQ(tried, (std::vector<std::int32_t>{0, 6, 12, 24, 18, 15, 13, 14}));
}

// No scale beyond the limit that keeps every entry exact: the limit comes last where it stops the
// steps short, and a limit of 0 leaves the unscaled attempt alone, whose outcome then stands.
TEST(UduScalesTest, ScalesStopAtTheExactLimit) {
    const double amax = std::ldexp(1.9, 1023);
    const auto steps_of = [](const scales::RangeSteps& s) {
        return std::vector<std::int32_t>(s.k.begin(), s.k.begin() + static_cast<std::ptrdiff_t>(s.count));
    };
    EXPECT_EQ(steps_of(scales::range_steps(amax, 4, 30)), (std::vector<std::int32_t>{0, 6, 12, 24, 30}));
    EXPECT_EQ(steps_of(scales::range_steps(amax, 4, 24)), (std::vector<std::int32_t>{0, 6, 12, 24}));
    EXPECT_EQ(steps_of(scales::range_steps(amax, 4, 0)), (std::vector<std::int32_t>{0}));
    Threshold attempt{16, {}};
    const auto r = scales::factor_in_range<int>(amax, 4, attempt, [] { return 10; });
    ASSERT_FALSE(r);
    EXPECT_EQ(attempt.seen, (std::vector<std::int32_t>{0, 6, 10}));
}

}  // namespace
