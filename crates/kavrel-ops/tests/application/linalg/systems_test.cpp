#include "kavrel_ops/application/linalg/systems.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <xmmintrin.h>

#include "kavrel_ops/application/linalg/range.hpp"
#include "support/linalg.hpp"

namespace {

namespace systems = kavrel_ops::application::linalg::systems;
namespace range = kavrel_ops::application::linalg::range;
namespace sw = kavrel_ops::application::linalg::wide;
using kavrel::domain::error::display;
using sw::Wide;
using namespace linalg_test;

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(SystemsTest, SolutionVectorAndElement) {
    const StridedVector b = strided_vector({4, -5, 6}, -2);
    EXPECT_EQ(systems::element(b.view, 0), 4);
    EXPECT_EQ(systems::element(b.view, 2), 6);
    const auto x = systems::solution_vector(3, b.view);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(elements(*x), (std::vector<double>{0, 0, 0}));
    const auto mismatch = systems::solution_vector(2, b.view);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(display(mismatch.error()), "Shape mismatch: lhs [3], rhs [2]");
}

// With a solve that changes nothing the result is the matrix of unit(i, j) itself: columns land
// where they belong across groups of eight, the last group short.
TEST(SystemsTest, SolveUnitColumnsInGroups) {
    const std::size_t n = 17;
    const auto unit = [](std::size_t i, std::size_t j) { return (3 * j + 1) % n == i; };
    std::vector<std::size_t> counts;
    const auto solve = [&](std::span<double> x, std::size_t count, const auto& fill) {
        EXPECT_EQ(x.size(), count * n);
        counts.push_back(count);
        for (std::size_t j = 0; j < count; ++j) fill(j, x.subspan(j * n, n));
    };
    const std::vector<double> result = systems::solve_unit_columns(n, unit, solve);
    EXPECT_EQ(counts, (std::vector<std::size_t>{8, 8, 1}));
    ASSERT_EQ(result.size(), n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(result[i * n + j], unit(i, j) ? 1.0 : 0.0) << i << ", " << j;
    EXPECT_TRUE(systems::solve_unit_columns(0, unit, [&](std::span<double>, std::size_t, const auto&) { ADD_FAILURE(); })
                    .empty());
}

// Two systems of two entries, x = b·2^1000/2^1000·2^-100·2^100 in the plain substitutions, which
// overflow from 2^24 on and round b near 2^-960 below the normal range: the group stands where no
// flag rose, or only an underflow while every right-hand side's largest magnitude reaches the
// floor (1 here); otherwise each system is filled again and solved by the fallback (here exact).
// Neither the group's flags nor the fallback's reach the caller, whose own flags survive, and
// none of them counts as raised in the group.
TEST(SystemsTest, SolveWatchedFallsBackOnlyWhereAFlagRoseThatMatters) {
    const double tiny = 0x1p-960 / 3;
    struct Case {
        const char* name;
        std::vector<double> b0, b1;
        unsigned callers_flags;
        bool fallback;
        int scanned;  // right-hand sides filled again to compare with the floor
    };
    const Case cases[] = {
        {"in range", {3, -1}, {0.5, 2}, 0, false, 0},
        {"in range, the caller's overflow raised before", {3, -1}, {0.5, 2}, _MM_EXCEPT_OVERFLOW, false, 0},
        {"one system overflows", {3, -1}, {0x1p30, 2}, 0, true, 0},
        {"overflow, the caller's underflow raised before", {0x1p30, 1}, {1, 1}, _MM_EXCEPT_UNDERFLOW, true, 0},
        {"underflow, every right-hand side at the floor", {1, tiny}, {-2, 0.5}, 0, false, 2},
        {"underflow, the first right-hand side below the floor", {0.5, tiny}, {1, 1}, 0, true, 1},
        {"underflow, the second right-hand side below the floor", {1, tiny}, {0.5, -0.5}, 0, true, 2},
        {"underflow and overflow", {1, tiny}, {0x1p30, 1}, 0, true, 0},
    };
    const auto plain_one = [](double v) {
        volatile double scale = 0x1p1000, down = 0x1p-100, up = 0x1p100;
        return v * scale / scale * down * up;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fills = 0, makes = 0, wide_calls = 0, floors = 0;
        const auto fill = [&](std::size_t j, std::span<double> out) {
            ++fills;
            std::copy_n((j == 0 ? c.b0 : c.b1).begin(), 2, out.begin());
        };
        const auto plain = [&](std::span<double> x, std::size_t) {
            for (double& v : x) v = plain_one(v);
        };
        const auto make_wide = [&] {
            ++makes;
            return [&](std::span<double> v) {
                ++wide_calls;
                for (double& e : v) e = sw::narrow(sw::div(sw::mul(sw::of(e), sw::of(0x1p1000)), sw::of(0x1p1000)));
            };
        };
        const auto floor = [&] {
            ++floors;
            return 1.0;
        };
        const std::uint64_t fallbacks = range::detail::fallback_count();
        _mm_setcsr((_mm_getcsr() & ~_MM_EXCEPT_MASK) | c.callers_flags);
        std::vector<double> x(4);
        systems::solve_watched(std::span<double>(x), 2, fill, plain, make_wide, floor);
        EXPECT_EQ(_mm_getcsr() & (_MM_EXCEPT_OVERFLOW | _MM_EXCEPT_UNDERFLOW | _MM_EXCEPT_INVALID), c.callers_flags);
        std::vector<double> want = {c.b0[0], c.b0[1], c.b1[0], c.b1[1]};
        if (!c.fallback)
            for (double& v : want) v = plain_one(v);
        EXPECT_EQ(x, want);
        EXPECT_EQ(makes, c.fallback ? 1 : 0);
        EXPECT_EQ(wide_calls, c.fallback ? 2 : 0);
        EXPECT_EQ(floors, c.scanned > 0 ? 1 : 0);
        EXPECT_EQ(fills, 2 + (c.fallback ? 2 : 0) + c.scanned);
        EXPECT_EQ(range::detail::fallback_count() - fallbacks, c.fallback ? 1u : 0u);
    }
    std::feclearexcept(FE_ALL_EXCEPT);
}

std::vector<Wide> widened(const std::vector<double>& f, long shift = 0) {
    std::vector<Wide> w(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        w[i] = sw::of(f[i]);
        if (f[i] != 0.0) w[i].e += shift;
    }
    return w;
}

// The triangular solves of the fallback keep every value of a substitution whose float64 values
// would leave the range, and round each entry of the solution once: U = [[1, 2^1000],
// [0, 3·2^1000]] with b = [2^-72, 2^-73] has x1 = 2^-1073/3 (below the normal range) and
// x0 = (5/3)·2^-73, which float64 substitutions give as 1.588e-22 from the subnormal x1. Lᵀ of
// the same L solves the same system; and the lower solves undo a product L·y formed exactly.
TEST(SystemsTest, WideTriangularSolvesRoundEachEntryOnce) {
    const double t = 0x1p1000;
    const std::vector<double> upper = {1, t, 0, 3 * t}, lower = {1, 0, t, 3 * t};
    const double x1 = 0x1p-1073 / 3, x0 = 5.0 / 3.0 * 0x1p-73;
    std::vector<Wide> y = {sw::of(0x1p-72), sw::of(0x1p-73)};
    std::vector<double> out(2);
    systems::wide_upper_solve(widened(upper), 2, y, out);
    EXPECT_EQ(out, (std::vector<double>{x0, x1}));
    y = {sw::of(0x1p-72), sw::of(0x1p-73)};
    systems::wide_lower_transposed_solve(widened(lower), 2, y, out);
    EXPECT_EQ(out, (std::vector<double>{x0, x1}));
    // L = [[2, 0, 0], [1, 4, 0], [−3, 0.5, 8]]·2^1500 and y = [1, −1, 0.25]·2^-700: L·y is
    // [2, −3, −1.5]·2^800 exactly, and solved back exactly.
    const std::vector<double> l3 = {2, 0, 0, 1, 4, 0, -3, 0.5, 8};
    std::vector<Wide> b = widened({2, -3, -1.5}, 800);
    systems::wide_lower_solve(widened(l3, 1500), 3, false, b);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sw::narrow(Wide{b[i].m, b[i].e + 700}), (std::vector<double>{1, -1, 0.25})[i]);
    // A unit diagonal is not read: y = [1, 0, 6]·2^-1500 from b = [1, 2, 3]·2^-1500.
    const std::vector<double> unit = {7, 0, 0, 2, 7, 0, -3, 0.5, 7};
    b = widened({1, 2, 3}, -1500);
    systems::wide_lower_solve(widened(unit), 3, true, b);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sw::narrow(Wide{b[i].m, b[i].e + 1500}), (std::vector<double>{1, 0, 6})[i]);
    // Leading +0 entries are skipped, which must not turn a later −0 into +0: x1 = −0 − (−2)·(+0)
    // is +0, as float64 gives it.
    std::vector<Wide> zeros = {sw::of(0.0), sw::of(-0.0)};
    systems::wide_lower_solve(widened({1, 0, -2, 1}), 2, true, zeros);
    EXPECT_FALSE(std::signbit(zeros[1].m));
    EXPECT_EQ(zeros[1].m, -0.0 - (-2.0) * 0.0);
    std::vector<Wide> beyond = {sw::of(1.0), sw::of(0.0)};
    systems::wide_upper_solve(widened({0x1p-1070, 0, 0, 1}), 2, beyond, out);
    EXPECT_EQ(out, (std::vector<double>{inf, 0.0}));
}

}  // namespace
