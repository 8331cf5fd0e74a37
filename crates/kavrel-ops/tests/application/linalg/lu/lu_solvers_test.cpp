#include "kavrel_ops/application/linalg/lu/solvers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <xmmintrin.h>

#include "kavrel_ops/application/linalg/lu/decompose.hpp"
#include "kavrel_ops/application/linalg/lu/wide.hpp"
#include "kavrel_ops/application/linalg/range.hpp"
#include "kavrel_ops/infrastructure/cache.hpp"
#include "support/linalg.hpp"
#include "support/scalar.hpp"

namespace {

using namespace linalg_test;
using kavrel_ops::application::linalg::lu::solvers::determinant;
using kavrel_ops::application::linalg::lu::solvers::inv;
using kavrel_ops::application::linalg::lu::solvers::lu_solve;
namespace range = kavrel_ops::application::linalg::range;

TEST(LuInvTest, ExactSmallInverses) {
    struct Case {
        const char* name;
        Matrix a;
        std::vector<double> inverse;
    };
    const Case cases[] = {
        {"empty", Matrix(0, 0), {}},
        {"one element", Matrix(1, 1, {2}), {0.5}},
        {"interchange", Matrix(2, 2, {0, 1, 1, 0}), {0, 1, 1, 0}},
        {"unit upper", Matrix(2, 2, {1, 2, 0, 1}), {1, -2, 0, 1}},
        {"permuted diagonal", Matrix(3, 3, {0, 4, 0, 0, 0, 8, 2, 0, 0}), {0, 0, 0.5, 0.25, 0, 0, 0, 0.125, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = inv(view_of(c.a));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->layout.shape, (std::array<std::uint64_t, 2>{c.a.rows, c.a.rows}));
        EXPECT_EQ(r->layout.strides, (std::array<std::int64_t, 2>{static_cast<std::int64_t>(c.a.rows), 1}));
        EXPECT_EQ(r->layout.offset, 0u);
        EXPECT_EQ(elements(*r), c.inverse);
    }
}

TEST(LuInvTest, ErrorsOfTheFactorisationPassUnchanged) {
    struct Case {
        const char* name;
        Matrix a;
        std::string display;
    };
    const Case cases[] = {
        {"non-square", Matrix(1, 2, {1, 2}), "Shape mismatch: lhs [1, 2], rhs [1, 1]"},
        {"non-finite", Matrix(2, 2, {1, 2, 3, std::numeric_limits<double>::infinity()}),
         "Storage error: LU input contains a non-finite value"},
        {"singular", Matrix(2, 2, {1, 2, 2, 4}),
         "Storage error: LU pivot column 1 is exactly zero: matrix is singular"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = inv(view_of(c.a));
        ASSERT_FALSE(r);
        EXPECT_EQ(kavrel::domain::error::display(r.error()), c.display);
    }
}

TEST(LuInvTest, NearlySingularGivesLargeEntriesNotAnError) {
    auto r = inv(view_of(Matrix(2, 2, {1, 2, 3, 6})));
    ASSERT_TRUE(r);
    for (double x : elements(*r)) EXPECT_GT(std::fabs(x), 1e14);
}

class LuInvPathTest : public scalar_test::ForcedPathTest {};

TEST_P(LuInvPathTest, ProductWithTheMatrixIsTheIdentity) {
    struct Case {
        const char* name;
        Matrix a;
    };
    const Case cases[] = {{"random 1", random_matrix(1, 1, 5)}, {"random 6", random_matrix(6, 6, 6)},
                          {"random 70", random_matrix(70, 70, 7)}, {"graded 25", graded(25, 8)},
                          {"Hilbert 8", hilbert(8)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = inv(view_of(c.a));
        ASSERT_TRUE(r);
        EXPECT_LE(inverse_residual(c.a, Matrix(c.a.rows, c.a.rows, elements(*r))), 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LuInvPathTest, testing::ValuesIn(scalar_test::all_paths),
                         scalar_test::path_param_name);

TEST(LuInvTest, StridedViewsInvertLikeTheirDenseCopy) {
    const Matrix a = random_matrix(9, 9, 12);
    auto dense = inv(view_of(a));
    ASSERT_TRUE(dense);
    for (Placement p : all_placements) {
        SCOPED_TRACE(name_of(p));
        const StridedCopy copy = strided_copy(a, p);
        auto r = inv(copy.view);
        ASSERT_TRUE(r);
        EXPECT_EQ(elements(*r), elements(*dense));
    }
}

// --- lu_solve ------------------------------------------------------------------------------

TEST(LuSolveTest, PermutesTheRightHandSideThenSolves) {
    // The pivot of column 0 is row 1: x = U⁻¹·(L⁻¹·[b1, b0]), here exact.
    const auto x = lu_solve(view_of(Matrix(2, 2, {0, 2, 4, 0})), strided_vector({6, 8}, 1).view);
    ASSERT_TRUE(x);
    EXPECT_EQ(elements(*x), (std::vector<double>{2, 3}));
    const auto empty = lu_solve(view_of(Matrix(0, 0)), strided_vector({}, 1).view);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->len(), 0u);
}

TEST(LuSolveTest, SolutionHasASmallBackwardError) {
    expect_small_backward_errors(
        {random_matrix(1, 1, 5), random_matrix(6, 6, 6), random_matrix(70, 70, 7), graded(25, 8), hilbert(8)}, 41,
        [](const Matrix& a, const ArrayView<double, 1>& b) { return lu_solve(view_of(a), b); });
}

// b is read through its strides: every placement gives the bits of the contiguous b.
TEST(LuSolveTest, StridedRightHandSideSolvesLikeItsCopy) {
    const Matrix a = random_matrix(9, 9, 13);
    expect_strided_rhs_like_copy(random_matrix(9, 1, 14).data, {2, -1, -3},
                                 [&](const ArrayView<double, 1>& b) { return lu_solve(view_of(a), b); });
}

// The factorisation's errors come before the length of b is compared with the order.
TEST(LuSolveTest, ErrorsInOrder) {
    const auto short_b = strided_vector({1}, 1);
    expect_failures({{Matrix(1, 2, {1, 2}), "Shape mismatch: lhs [1, 2], rhs [1, 1]"},
                     {Matrix(2, 2, {1, 2, 2, 4}), "Storage error: LU pivot column 1 is exactly zero: matrix is singular"},
                     {Matrix(2, 2, {1, 2, 3, 4}), "Shape mismatch: lhs [1], rhs [2]"}},
                    [&](const Matrix& a) { return lu_solve(view_of(a), short_b.view); });
}

// --- determinant --------------------------------------------------------------------------

TEST(LuDeterminantTest, RunningProductLeavesTheRangeOnlyWithTheDeterminant) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> diagonal;
        double det;
    };
    const Case cases[] = {
        {"large first", {1e200, 1e200, 1e-200, 1e-200}, 1.0},
        {"small first", {1e-200, 1e-200, 1e200, 1e200}, 1.0},
        {"through the subnormals", {1e-300, 1e-300, 1e300, 1e300}, 1.0},
        {"negative pivots", {-1e300, 1e300, -1e-300, -1e-300}, -1.0},
        {"overflows", {1e200, 1e200, 1e-10}, inf},
        {"underflows", {1e-200, 1e-200, 1e10}, 0.0},
        {"to a subnormal", {1e-300, 1e-10, 1.5}, 1.5e-310},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t n = c.diagonal.size();
        Matrix a(n, n);
        for (std::uint64_t i = 0; i < n; ++i) a.data[i * n + i] = c.diagonal[i];
        const auto d = determinant(view_of(a));
        ASSERT_TRUE(d);
        // Diagonal input keeps its order: the pivot of column k is the diagonal entry.
        if (std::isfinite(c.det) && c.det != 0.0) {
            // One rounding at the end for a subnormal result: a few of its units.
            const double unit = std::max(eps * std::fabs(c.det), std::numeric_limits<double>::denorm_min());
            EXPECT_NEAR(*d, c.det, 4 * static_cast<double>(n) * unit);
        } else {
            EXPECT_EQ(*d, c.det);
        }
    }
}

TEST(LuDeterminantTest, ZeroPivotIsZeroAndOtherErrorsPass) {
    const auto singular = determinant(view_of(Matrix(2, 2, {1, 2, 2, 4})));
    ASSERT_TRUE(singular);
    EXPECT_EQ(*singular, 0.0);
    EXPECT_FALSE(std::signbit(*singular));
    const auto empty = determinant(view_of(Matrix(0, 0)));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 1.0);
    const auto swapped = determinant(view_of(Matrix(2, 2, {0, 1, 1, 0})));
    ASSERT_TRUE(swapped);
    EXPECT_EQ(*swapped, -1.0);
    const std::pair<Matrix, std::string> refused[] = {
        {Matrix(1, 2, {1, 2}), "Shape mismatch: lhs [1, 2], rhs [1, 1]"},
        {Matrix(1, 1, {std::nan("")}), "Storage error: LU input contains a non-finite value"},
    };
    for (const auto& [bad, text] : refused) {
        const auto d = determinant(view_of(bad));
        ASSERT_FALSE(d);
        EXPECT_EQ(kavrel::domain::error::display(d.error()), text);
    }
}

// --- eliminations that overflow ----------------------------------------------------------

// det = 1e308, x = [0, 1e-308, 2] for b = 1: the pivot 1e308 + 1e308 of column 1 overflows.
const Matrix overflowing(3, 3, {1.0, 1e308, 0.0, -1.0, 1e308, 0.0, 0.0, 0.0, 0.5});

TEST(LuOverflowTest, DeterminantOfTheScaledFactors) {
    const auto d = determinant(view_of(overflowing));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, 1e308);
    // Out of the range only with the determinant itself (8e308), and at a power of two exactly
    // 2^(3·k) times it.
    const auto up = determinant(view_of(Matrix(3, 3, {1.0, 1e308, 0.0, -1.0, 1e308, 0.0, 0.0, 0.0, 4.0})));
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, std::numeric_limits<double>::infinity());
    const auto down = determinant(view_of(times_power_of_two(overflowing, -100)));
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, std::ldexp(1e308, -300));
}

// The subnormal x1 = (b0 + b1)/2e308 is rounded once, also where the right-hand side is at the
// bottom of the range.
TEST(LuOverflowTest, SolutionEntriesBelowTheRangeAreRoundedOnce) {
    const auto x = lu_solve(view_of(overflowing), strided_vector({1.0, 1.0, 1.0}, 1).view);
    ASSERT_TRUE(x);
    EXPECT_EQ(elements(*x)[1], 1.0 / 1e308);
    EXPECT_EQ(elements(*x)[2], 2.0);
    EXPECT_NEAR(elements(*x)[0], 0.0, eps);
    const double odd = 3 * std::numeric_limits<double>::denorm_min();
    const auto y = lu_solve(view_of(overflowing), strided_vector({1.0, odd, 1.0}, 1).view);
    ASSERT_TRUE(y);
    EXPECT_NEAR(elements(*y)[1], (1.0 + odd) * 0.5e-308, 1e-323);
    EXPECT_EQ(elements(*y)[2], 2.0);
}

// A solution near the top of the range beside the overflowing block: formed at its own scale, so
// it stays finite (solved at b's scale it would be x·2^k, past the range).
TEST(LuOverflowTest, SolutionNearTheTopOfTheRangeStaysFinite) {
    Matrix a(4, 4);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) a(i, j) = overflowing(i, j);
    a(3, 3) = 1.0;
    const std::vector<double> b{1.0, 3 * std::numeric_limits<double>::denorm_min(), 1.0, 1e308};
    const auto x = lu_solve(view_of(a), strided_vector(b, 1).view);
    ASSERT_TRUE(x);
    const std::vector<double> got = elements(*x);
    EXPECT_EQ(got[3], 1e308);
    EXPECT_EQ(got[2], 2.0);
    EXPECT_NEAR(got[0], 0.5, eps);
    EXPECT_NEAR(got[1], 5e-309, 1e-323);
}

// A scale further than needed would turn 2^-1072 into 0 and the matrix singular: the least one
// that keeps the elimination in range keeps it, and the determinant is 2e308·2^-1072.
TEST(LuOverflowTest, SmallEntriesSurviveTheScale) {
    Matrix a = overflowing;
    a(2, 2) = std::ldexp(1.0, -1072);
    const auto d = determinant(view_of(a));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, std::ldexp(1e308, -1071));
    const auto x = lu_solve(view_of(a), strided_vector({0.0, 0.0, std::ldexp(1.0, -1072)}, 1).view);
    ASSERT_TRUE(x);
    EXPECT_EQ(elements(*x), (std::vector<double>{0.0, 0.0, 1.0}));
}

TEST(LuOverflowTest, InverseTimesTheMatrixIsTheIdentity) {
    const auto r = inv(view_of(overflowing));
    ASSERT_TRUE(r);
    const std::vector<double> x = elements(*r);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            double s = 0.0;
            for (std::size_t t = 0; t < 3; ++t) s += overflowing(i, t) * x[t * 3 + j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 4 * eps) << i << "," << j;
        }
}

// --- The range watch and its fallback -------------------------------------------------------

unsigned all_flags() { return _mm_getcsr() & _MM_EXCEPT_MASK; }

// Ordinary input raises no flag: det, solve and inv take no fallback and give the plain
// algorithm's bits (lu_decompose's factors, their plain running product and substitutions).
// Entries near the ends of the range are ordinary too while nothing formed from them leaves it.
TEST(LuRangeTest, OrdinaryInputTakesThePlainPath) {
    const Matrix cases[] = {random_matrix(1, 1, 3), random_matrix(7, 7, 4), random_matrix(100, 100, 5), graded(20, 6),
                            hilbert(12), times_power_of_two(random_matrix(4, 4, 7), 250),
                            times_power_of_two(random_matrix(4, 4, 7), -250)};
    for (const Matrix& a : cases) {
        SCOPED_TRACE("n=" + std::to_string(a.rows));
        const std::size_t n = a.rows;
        const std::vector<double> b = random_matrix(n, 1, 8).data;
        const std::uint64_t before = range::detail::fallback_count();
        const auto d = determinant(view_of(a));
        const auto x = lu_solve(view_of(a), strided_vector(b, 1).view);
        const auto r = inv(view_of(a));
        ASSERT_TRUE(d && x && r);
        EXPECT_EQ(range::detail::fallback_count(), before);
        const auto f = kavrel_ops::application::linalg::lu::decompose::lu_decompose(view_of(a));
        ASSERT_TRUE(f);
        double product = f->sign >= 0 ? 1.0 : -1.0;
        for (std::size_t i = 0; i < n; ++i) product = product * f->lu.data()[i * n + i];
        EXPECT_EQ(*d, product);
        std::vector<double> y(n);
        for (std::size_t i = 0; i < n; ++i) y[i] = b[f->perm[i]];
        f->solve_in_place(y);
        EXPECT_EQ(elements(*x), y);
    }
}

// Where the plain elimination or substitution rounds a value below the normal range, the
// result is the unbounded exponent's: the row-scaled [[1, 1], [1, 2]] (multiplier 2^-1200, which
// float64 makes 0: det 2, x = [−0.5, 0.5]), a back substitution through 2^-1073/3 (x0 was
// 1.588e-22), and tiny pivots beside an overflowing column (det −0.0 and x with NaN
// and ±inf, as success).
TEST(LuRangeTest, UnderflowAndTinyPivotsGiveTheExactResults) {
    const std::uint64_t before = range::detail::fallback_count();
    const Matrix row_scaled(2, 2, {0x1p600, 0x1p600, 0x1p-600, 0x1p-599});
    EXPECT_EQ(*determinant(view_of(row_scaled)), 1.0);
    EXPECT_EQ(elements(*lu_solve(view_of(row_scaled), strided_vector({0.0, 0x1p-600}, 1).view)), (std::vector<double>{-1, 1}));
    const Matrix upper(2, 2, {1, 0x1p1000, 0, 3 * 0x1p1000});
    const auto x = lu_solve(view_of(upper), strided_vector({0x1p-72, 0x1p-73}, 1).view);
    EXPECT_EQ(elements(*x), (std::vector<double>{5.0 / 3.0 * 0x1p-73, 0x1p-1073 / 3}));
    const double h = 1.5e308, s = std::numeric_limits<double>::denorm_min();
    Matrix tiny(4, 4, {1, h, 0, 0, -1, h, 0x1p-60, s, 0, 1, 0, 0, 0, s, 0, 1});
    EXPECT_EQ(*determinant(view_of(tiny)), -0x1p-60);
    EXPECT_EQ(elements(*lu_solve(view_of(tiny), strided_vector({1, 0, 0, 0}, 1).view)), (std::vector<double>{1, 0, 0x1p60, 0}));
    tiny(1, 2) = 0x1p-48;
    EXPECT_EQ(*determinant(view_of(tiny)), -0x1p-48);
    EXPECT_GE(range::detail::fallback_count() - before, 5u);
    // A determinant that ends below the normal range is rounded once: 3·2^-538 · (5/6)·2^-536 is
    // 2.5000…01·2^-1074, 2·2^-1074 through a product rounded to 53 bits first.
    EXPECT_EQ(*determinant(view_of(Matrix(2, 2, {3 * 0x1p-538, 0, 0, (5.0 / 6.0) * 0x1p-536}))), 3 * s);
}

// Flags raised before a call survive it, every one, and none raised inside leaks out, on the
// plain path, on each fallback (factors, determinant product, substitutions of solve and of inv's
// groups) and where the input checks fail (0·inf in the scan for non-finite entries).
TEST(LuRangeTest, TheCallersFlagsSurviveAndNoneLeaks) {
    const double inf = std::numeric_limits<double>::infinity();
    const Matrix inputs[] = {random_matrix(6, 6, 9), overflowing, Matrix(2, 2, {1e308, 1e308, 0, 1}),
                             Matrix(2, 2, {0x1p600, 0x1p600, 0x1p-600, 0x1p-599}), Matrix(2, 2, {1e200, 0, 0, 1e200})};
    const Matrix failing[] = {Matrix(2, 2, {1, 0, 0, inf}), Matrix(2, 3, {1, 2, 3, 4, 5, 6})};
    for (const unsigned callers : {0u, static_cast<unsigned>(_MM_EXCEPT_UNDERFLOW | _MM_EXCEPT_INEXACT),
                                   static_cast<unsigned>(_MM_EXCEPT_OVERFLOW | _MM_EXCEPT_INVALID | _MM_EXCEPT_DIV_ZERO)}) {
        for (const Matrix& a : inputs) {
            SCOPED_TRACE("n=" + std::to_string(a.rows) + " flags " + std::to_string(callers));
            const std::vector<double> b(a.rows, 10.0);
            _mm_setcsr((_mm_getcsr() & ~_MM_EXCEPT_MASK) | callers);
            ASSERT_TRUE(determinant(view_of(a)));
            EXPECT_EQ(all_flags(), callers);
            ASSERT_TRUE(lu_solve(view_of(a), strided_vector(b, 1).view));
            EXPECT_EQ(all_flags(), callers);
            ASSERT_TRUE(inv(view_of(a)));
            EXPECT_EQ(all_flags(), callers);
        }
        for (const Matrix& a : failing) {
            SCOPED_TRACE("failing, flags " + std::to_string(callers));
            const std::vector<double> b(a.rows, 10.0);
            _mm_setcsr((_mm_getcsr() & ~_MM_EXCEPT_MASK) | callers);
            ASSERT_FALSE(determinant(view_of(a)));
            EXPECT_EQ(all_flags(), callers);
            ASSERT_FALSE(lu_solve(view_of(a), strided_vector(b, 1).view));
            EXPECT_EQ(all_flags(), callers);
            ASSERT_FALSE(inv(view_of(a)));
            EXPECT_EQ(all_flags(), callers);
        }
    }
    _mm_setcsr(_mm_getcsr() & ~_MM_EXCEPT_MASK);
}

// The blocked variant's trailing products run partly on the executor's workers, whose chunks
// hand their flags to the caller: an underflow that only the product of the first panel meets
// (row 199's multipliers of 2^-600 times column 150's U entries of 2^-600, 0 in float64) enters
// the fallback, whose determinant is then the unbounded elimination's.
TEST(LuRangeTest, BlockedVariantSeesUnderflowInItsTrailingProducts) {
    namespace cache = kavrel_ops::infrastructure::cache;
    const std::size_t n = 200;
    Matrix a = random_matrix(n, n, 21);
    for (std::size_t i = 0; i < n; ++i) a(i, i) += 8.0;
    for (std::size_t j = 0; j < 64; ++j) a(n - 1, j) = std::ldexp(a(n - 1, j), -600);
    for (std::size_t i = 0; i < 64; ++i) a(i, 150) = std::ldexp(a(i, 150), -600);
    a(n - 1, 150) = 0.0;
    cache::CacheGeometry small;
    small.l3_bytes = 8 * 64 * 64;
    cache::cached_cache_geometry::GEOMETRY.inject_for_testing(&small);
    const std::uint64_t before = range::detail::fallback_count();
    const auto d = determinant(view_of(a));
    cache::cached_cache_geometry::GEOMETRY.inject_for_testing(nullptr);
    ASSERT_TRUE(d);
    EXPECT_EQ(range::detail::fallback_count() - before, 1u);
    const auto w = kavrel_ops::application::linalg::lu::wide::factor(a.data, n, max_abs(a));
    ASSERT_TRUE(w);
    EXPECT_EQ(*d, kavrel_ops::application::linalg::lu::wide::determinant(*w));
}

}  // namespace
