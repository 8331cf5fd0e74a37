#include "kavrel_ops/application/linalg/range.hpp"

#include <gtest/gtest.h>

#include <cfenv>
#include <limits>
#include <string>
#include <vector>

#include <xmmintrin.h>

#include "kavrel/domain/error/error.hpp"

namespace {

namespace range = kavrel_ops::application::linalg::range;
namespace sw = kavrel_ops::application::linalg::wide;

unsigned sse_flags() { return _mm_getcsr() & _MM_EXCEPT_MASK; }

// The watch sees an overflow, a result rounded below the normal range and an invalid operation,
// nothing else, and hands back the caller's flags as it found them, raised or not.
TEST(FlagWatchTest, SeesTheRangeFlagsAndRestoresTheCallers) {
    volatile double third = 1.0 / 3.0, small = 0x1p-1060, big = 0x1p1000, zero = 0.0;
    struct Row {
        const char* name;
        double (*op)(double, double);
        double x, y;
        bool raised, underflowed;
    };
    const Row rows[] = {
        {"overflow", [](double a, double b) { return a * b; }, big, big, true, false},
        {"subnormal, rounded", [](double a, double b) { return a * b; }, small, third, true, true},
        {"to zero", [](double a, double b) { return a * b; }, 1 / big, 1 / big, true, true},
        {"invalid", [](double a, double b) { return a / b; }, zero, zero, true, false},
        {"subnormal, exact", [](double a, double b) { return a * b; }, small, 0.5, false, false},
        {"normal, rounded", [](double a, double b) { return a / b; }, 1.0, 3.0, false, false},
        {"division by zero", [](double a, double b) { return a / b; }, 1.0, zero, false, false},
    };
    for (unsigned caller : {0u, static_cast<unsigned>(_MM_EXCEPT_UNDERFLOW | _MM_EXCEPT_INEXACT),
                            static_cast<unsigned>(_MM_EXCEPT_OVERFLOW | _MM_EXCEPT_INVALID)}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + ", caller's flags " + std::to_string(caller));
            _mm_setcsr((_mm_getcsr() & ~_MM_EXCEPT_MASK) | caller);
            {
                const range::FlagWatch watch;
                EXPECT_FALSE(watch.raised());  // the caller's own do not count
                volatile double result = r.op(r.x, r.y);
                (void)result;
                EXPECT_EQ(watch.raised(), r.raised);
                EXPECT_EQ(watch.underflowed(), r.underflowed);
            }
            EXPECT_EQ(sse_flags(), caller);
        }
    }
    std::feclearexcept(FE_ALL_EXCEPT);
}

// A watch inside another sees only what was raised since it began, and gives the outer one back
// what had been raised before it.
TEST(FlagWatchTest, NestedWatchesKeepTheirOwnStart) {
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double big = 0x1p1000, small = 0x1p-1060, third = 1.0 / 3.0;
    const range::FlagWatch outer;
    volatile double r = big * big;
    {
        const range::FlagWatch inner;
        EXPECT_FALSE(inner.raised());
        r = small * third;
        EXPECT_TRUE(inner.underflowed());
    }
    EXPECT_TRUE(outer.raised());
    EXPECT_FALSE(outer.underflowed());
    (void)r;
}

// A keeper hands back every flag as the caller had it (inexact and division by zero too), raised
// or not, whatever rose in between.
TEST(FlagKeeperTest, PutsBackEveryFlag) {
    volatile double third = 1.0 / 3.0, small = 0x1p-1060, big = 0x1p1000, zero = 0.0;
    for (unsigned caller : {0u, static_cast<unsigned>(_MM_EXCEPT_INEXACT | _MM_EXCEPT_DIV_ZERO),
                            static_cast<unsigned>(_MM_EXCEPT_MASK)}) {
        SCOPED_TRACE(caller);
        _mm_setcsr((_mm_getcsr() & ~_MM_EXCEPT_MASK) | caller);
        {
            const range::FlagKeeper kept;
            _mm_setcsr(_mm_getcsr() & ~_MM_EXCEPT_MASK);
            volatile double r = big * big + small * third + 1.0 / zero + zero / zero;
            (void)r;
        }
        EXPECT_EQ(sse_flags(), caller);
    }
    std::feclearexcept(FE_ALL_EXCEPT);
}

// A caller that unmasked exceptions (feenableexcept) gets no trap from the arithmetic under a
// keeper, which overflows, underflows and divides zero by zero here, and has its masks back after.
TEST(FlagKeeperTest, HoldsTheCallersTrapsAndPutsThemBack) {
    volatile double small = 0x1p-1060, big = 0x1p1000, zero = 0.0;
    const unsigned before = _mm_getcsr();
    for (unsigned unmasked : {static_cast<unsigned>(_MM_MASK_OVERFLOW),
                              static_cast<unsigned>(_MM_MASK_OVERFLOW | _MM_MASK_INVALID | _MM_MASK_DIV_ZERO),
                              static_cast<unsigned>(_MM_MASK_MASK)}) {
        SCOPED_TRACE(unmasked);
        const unsigned caller = (before & ~(_MM_MASK_MASK | _MM_EXCEPT_MASK)) | (_MM_MASK_MASK & ~unmasked);
        _mm_setcsr(caller);
        {
            const range::FlagKeeper kept;
            EXPECT_EQ(_mm_getcsr() & _MM_MASK_MASK, static_cast<unsigned>(_MM_MASK_MASK));
            volatile double r = big * big + small * small + zero / zero + 1.0 / zero;
            (void)r;
        }
        const unsigned after = _mm_getcsr();
        _mm_setcsr(before);
        EXPECT_EQ(after, caller);
    }
}

// attempt: the plain value stands where no flag rose, or only an underflow that the stage calls
// harmless; otherwise the fallback's value, counted once, also where the plain one was an error.
// The stage's own flags never reach the caller.
TEST(RangeTest, AttemptKeepsThePlainValueOnlyWhereNoFlagRoseThatMatters) {
    using Value = kavrel::domain::error::Result<double>;
    struct Case {
        const char* name;
        double x, y;  // plain computes x·y
        bool plain_error, harmless;
        bool falls_back;
    };
    volatile double big = 0x1p1000, small = 0x1p-600, third = 1.0 / 3.0;
    const Case cases[] = {
        {"ordinary", 3.0, third, false, false, false},
        {"ordinary error", 3.0, third, true, false, false},
        {"overflow", big, big, false, true, true},
        {"underflow", small, small * third, false, false, true},
        {"harmless underflow", small, small * third, false, true, false},
        {"harmless underflow, error", small, small * third, true, true, false},
        {"underflow, error", small, small * third, true, false, true},
        {"invalid", 0.0, std::numeric_limits<double>::infinity(), false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _mm_setcsr(_mm_getcsr() & ~_MM_EXCEPT_MASK);
        const std::uint64_t before = range::detail::fallback_count();
        volatile double x = c.x, y = c.y;
        const Value v = range::attempt(
            [&]() -> Value {
                const double p = range::settled(x * y);
                if (c.plain_error) return kavrel::domain::error::storage_error("plain");
                return p;
            },
            [&]() -> Value { return -1.0; }, [&](const Value&) { return c.harmless; });
        EXPECT_EQ(range::detail::fallback_count() - before, c.falls_back ? 1u : 0u);
        if (c.falls_back) {
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, -1.0);
        } else {
            EXPECT_EQ(v.has_value(), !c.plain_error);
        }
        EXPECT_EQ(sse_flags() & (_MM_EXCEPT_OVERFLOW | _MM_EXCEPT_UNDERFLOW | _MM_EXCEPT_INVALID), 0u);
    }
    // A stage without a value, and no harmless underflow by default.
    double out = 0.0;
    range::attempt([&] { out = range::settled(small * small * third); }, [&] { out = -1.0; });
    EXPECT_EQ(out, -1.0);
    range::attempt([&] { out = range::settled(small * third); }, [&] { out = -1.0; });
    EXPECT_EQ(out, 0x1p-600 / 3.0);
    std::feclearexcept(FE_ALL_EXCEPT);
}

TEST(RangeTest, NarrowFactorsRoundsEachOnceAndRaisesBeyondTheRange) {
    const std::vector<sw::Wide> in = {sw::of(1.5), sw::mul(sw::of(0x1p-600), sw::of(0x1.8p-474)), sw::of(-0.0)};
    std::vector<double> out(3);
    ASSERT_TRUE(range::narrow_factors(in, out, "test factor exceeds the scalar range"));
    EXPECT_EQ(out, (std::vector<double>{1.5, 0x1p-1073, -0.0}));  // 1.5·2^-1074 rounds to even once
    const std::vector<sw::Wide> beyond = {sw::of(1.0), sw::mul(sw::of(0x1p1000), sw::of(0x1p100))};
    const auto r = range::narrow_factors(beyond, out, "test factor exceeds the scalar range");
    ASSERT_FALSE(r);
    EXPECT_EQ(kavrel::domain::error::display(r.error()),
              "Arithmetic overflow in layout calculations: test factor exceeds the scalar range");
}

}  // namespace
