#include "kavrel_ops/application/linalg/lu/solvers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kavrel_ops/application/linalg/lu/decompose.hpp"
#include "kavrel_ops/application/linalg/lu/fallback.hpp"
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
// 1.588e-22), tiny pivots beside an overflowing column (det −0.0 and x with NaN and ±inf, as
// success), a column scaled to the bottom of the range and a solution entry below it met by a
// large one.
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
    // A column scaled to the bottom of the range: every row is far above the bound, but the pivot
    // (8/3)·2^-1074, which float64 makes 3·2^-1074, is not. det = 2^-71, x = [−7·2^-1063, 3·2^1011],
    // up to the rounding of the multiplier 1/3.
    const double t = std::numeric_limits<double>::denorm_min();
    const Matrix column_scaled(2, 2, {3 * 0x1p1000, 7 * t, 0x1p1000, 5 * t});
    EXPECT_NEAR(*determinant(view_of(column_scaled)), 0x1p-71, 4 * eps * 0x1p-71);
    const auto scaled_x = elements(*lu_solve(view_of(column_scaled), strided_vector({0.0, 0x1p-60}, 1).view));
    EXPECT_NEAR(scaled_x[0], -7 * 0x1p-1063, 4 * eps * 7 * 0x1p-1063);
    EXPECT_NEAR(scaled_x[1], 3 * 0x1p1011, 4 * eps * 3 * 0x1p1011);
    // x1 = 2^-1074/3, which float64 makes 0, meets U(0, 1) = 2^1000: x0 = 2^-80 − 2^-74/3.
    const Matrix wide_row(2, 2, {1, 0x1p1000, 0, 3});
    EXPECT_EQ(elements(*lu_solve(view_of(wide_row), strided_vector({0x1p-80, t}, 1).view)),
              (std::vector<double>{-61.0 / 3 * 0x1p-80, 0.0}));
    EXPECT_GE(range::detail::fallback_count() - before, 7u);
    // A determinant that ends below the normal range is rounded once: 3·2^-538 · (5/6)·2^-536 is
    // 2.5000…01·2^-1074, 2·2^-1074 through a product rounded to 53 bits first.
    EXPECT_EQ(*determinant(view_of(Matrix(2, 2, {3 * 0x1p-538, 0, 0, (5.0 / 6.0) * 0x1p-536}))), 3 * s);
}

// det, solve and inv as the plain path forms them: lu_decompose's factors, their running product
// and substitutions (inv's columns those of the permuted unit vectors); and whether the
// factorisation and the inverse's substitutions, each under its own watch, rounded a value
// below the normal range and raised no other flag.
struct PlainResults {
    double det;
    std::vector<double> x, inverse;
    bool factor_underflowed, inverse_underflowed;
};

PlainResults plain_results(const Matrix& a, const std::vector<double>& b) {
    namespace lu = kavrel_ops::application::linalg::lu;
    const std::size_t n = a.rows;
    PlainResults r{};
    std::optional<lu::LuDecomposition> f;
    {
        const range::FlagWatch watch;
        f = *lu::decompose::lu_decompose(view_of(a));
        r.factor_underflowed = watch.only_underflowed();
    }
    r.det = f->sign >= 0 ? 1.0 : -1.0;
    for (std::size_t i = 0; i < n; ++i) r.det = r.det * f->lu.data()[i * n + i];
    r.x.resize(n);
    for (std::size_t i = 0; i < n; ++i) r.x[i] = b[f->perm[i]];
    f->solve_in_place(r.x);
    r.inverse.resize(n * n);
    const range::FlagWatch watch;
    for (std::size_t j = 0; j < n; ++j) {
        std::vector<double> e(n);
        for (std::size_t i = 0; i < n; ++i) e[i] = f->perm[i] == j ? 1.0 : 0.0;
        f->solve_in_place(e);
        for (std::size_t i = 0; i < n; ++i) r.inverse[i * n + j] = e[i];
    }
    r.inverse_underflowed = watch.only_underflowed();
    return r;
}

// Everyday matrices with tiny entries, whose factorisation or substitutions round values below
// the normal range far below every row's largest magnitude, every pivot and every right-hand
// side: det, solve and inv take no fallback and give the plain path's bits.
TEST(LuRangeTest, TinyEntriesOfOrdinaryRowsTakeThePlainPath) {
    Matrix subnormal = random_matrix(40, 40, 31, 1.0 / 40);
    for (std::size_t i = 0; i < 40; ++i) subnormal(i, i) += 1.0;
    subnormal(39, 0) = 3e-310;
    struct Case {
        const char* name;
        Matrix a;
        bool factor_underflows, inverse_underflows;
    };
    const Case cases[] = {
        {"Gaussian kernel through the subnormals", gaussian_kernel(60, 50.0, 1e-6), true, true},
        {"Markov chain", markov(60, 50.0), true, true},
        {"a subnormal entry", subnormal, true, false},
        {"tridiagonal with 1e-170 beside the diagonal", tridiagonal(40, 2.0, 1e-170), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> b = random_matrix(c.a.rows, 1, 32).data;
        const PlainResults plain = plain_results(c.a, b);
        EXPECT_EQ(plain.factor_underflowed, c.factor_underflows);
        EXPECT_EQ(plain.inverse_underflowed, c.inverse_underflows);
        const std::uint64_t before = range::detail::fallback_count();
        const auto d = determinant(view_of(c.a));
        const auto x = lu_solve(view_of(c.a), strided_vector(b, 1).view);
        const auto r = inv(view_of(c.a));
        ASSERT_TRUE(d && x && r);
        EXPECT_EQ(range::detail::fallback_count() - before, 0u);
        EXPECT_EQ(*d, plain.det);
        EXPECT_EQ(elements(*x), plain.x);
        EXPECT_EQ(elements(*r), plain.inverse);
    }
}

// [[p, −p, z], [r, c, t], [0, 0, 1]] with z = p·2^-94/3 and t = 3·2^-1030: the update
// t − (r/p)·z rounds a value below the normal range, while the pivots are p, c + r and 1. That
// is harmless where r, row 1's largest magnitude, is at least 2^-966·max(1, p), the largest
// pivot, and where c + r, the least pivot, is at least 2^-966: the plain factors stand. Just
// below either, the factorisation runs in the unbounded exponent.
TEST(LuRangeTest, AnUnderflowInTheFactorsIsHarmlessWhereEveryRowAndPivotReachesTheBound) {
    namespace lu = kavrel_ops::application::linalg::lu;
    struct Case {
        double p, r, c;
        bool falls_back;
    };
    const double below = std::nextafter(0x1p-966, 0.0);
    const Case cases[] = {
        {1.0, 0x1p-966, 0x1p-966, false},
        {1.0, below, below, true},
        {0x1p10, 0x1p-956, 0x1p-956, false},
        {0x1p10, std::nextafter(0x1p-956, 0.0), std::nextafter(0x1p-956, 0.0), true},
        // rows far above the bound; the pivot c + r at it, then one step of c's grid below
        {1.0, 0x1p-930, -0x1p-930 + 0x1p-966, false},
        {1.0, 0x1p-930, -0x1p-930 + 0x1p-966 - 0x1p-982, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("p=" + std::to_string(std::log2(c.p)) + " r=" + std::to_string(std::log2(c.r)) +
                     " pivot=" + std::to_string(std::log2(c.c + c.r)));
        const Matrix a(3, 3, {c.p, -c.p, c.p * 0x1p-94 / 3, c.r, c.c, 3 * 0x1p-1030, 0, 0, 1});
        const PlainResults plain = plain_results(a, {1.0, 1.0, 1.0});
        ASSERT_TRUE(plain.factor_underflowed);
        const std::uint64_t before = range::detail::fallback_count();
        const auto d = determinant(view_of(a));
        ASSERT_TRUE(d);
        EXPECT_EQ(range::detail::fallback_count() - before, c.falls_back ? 1u : 0u);
        if (c.falls_back) {
            EXPECT_EQ(*d, lu::fallback::determinant(*lu::fallback::factor(a.data, 3, max_abs(a))));
        } else {
            EXPECT_EQ(*d, plain.det);
        }
    }
}

// x1 = β1/3 with β1 = 2^-1060 rounds below the normal range in the back substitution of
// [[1, 1], [0, 3]]: harmless where the right-hand side's largest magnitude reaches the floor of
// these factors (L = I, largest row sums 1 of L and 3 of U), so the plain solution stands; just
// below, x1 met by U(0, 1) could matter, and the substitutions run in the unbounded exponent.
TEST(LuRangeTest, AnUnderflowInTheSubstitutionsIsHarmlessWhereTheRightHandSideReachesTheFloor) {
    const Matrix a(2, 2, {1, 1, 0, 3});
    const double floor = range::substitution_underflow_floor(2, 1.0, 3.0);
    for (const double b0 : {floor, 2 * floor, std::nextafter(floor, 0.0), 0.0}) {
        SCOPED_TRACE(b0);
        const std::vector<double> b = {b0, 0x1p-1060};
        const bool falls_back = b0 < floor;
        const std::uint64_t before = range::detail::fallback_count();
        const auto x = lu_solve(view_of(a), strided_vector(b, 1).view);
        ASSERT_TRUE(x);
        EXPECT_EQ(range::detail::fallback_count() - before, falls_back ? 1u : 0u);
        if (!falls_back) {
            EXPECT_EQ(elements(*x), plain_results(a, b).x);
        }
        EXPECT_EQ(elements(*x)[1], 0x1p-1060 / 3);
    }
}

// A fallback's factors whose every entry is a float64 give inv's columns by the plain
// substitutions, each group under its own watch, as the plain factors would. B = [[1, 0, c],
// [0, 1, c], [−1, 1, c]] with c = 1e308 forms c + c, beyond the range, before U(2, 2) = c; beside
// it an ordinary block. Its columns 0 to 2 lie near 1e-308 and their group (columns 0 to 7) runs
// again in the unbounded exponent; the later groups keep the plain substitutions' bits.
TEST(LuRangeTest, FallbackFactorsOfFloat64ValuesSolveInPlainSteps) {
    namespace lu = kavrel_ops::application::linalg::lu;
    const std::size_t n = 23;
    const double c = 1e308;
    Matrix a(n, n);
    const double block[] = {1, 0, c, 0, 1, c, -1, 1, c};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) a(i, j) = block[i * 3 + j];
    const Matrix m = random_matrix(n - 3, n - 3, 33);
    for (std::size_t i = 3; i < n; ++i)
        for (std::size_t j = 3; j < n; ++j) a(i, j) = m(i - 3, j - 3) + (i == j ? 4.0 : 0.0);
    const auto w = lu::fallback::factor(a.data, n, max_abs(a));
    ASSERT_TRUE(w);
    const auto f = lu::fallback::narrowed(*w);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->lu.data()[2 * n + 2], c);
    const std::uint64_t before = range::detail::fallback_count();
    const auto r = inv(view_of(a));
    ASSERT_TRUE(r);
    EXPECT_EQ(range::detail::fallback_count() - before, 2u);  // the factors and the first group
    for (std::size_t j = 8; j < n; ++j) {
        std::vector<double> e(n);
        for (std::size_t i = 0; i < n; ++i) e[i] = f->perm[i] == j ? 1.0 : 0.0;
        f->solve_in_place(e);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(elements(*r)[i * n + j], e[i]) << i << ", " << j;
    }
    EXPECT_NEAR(elements(*r)[2 * n + 2], 1 / c, 4 * eps / c);  // (A⁻¹)(2, 2) = 1/c
}

// The blocked variant's trailing products run partly on the executor's workers, whose chunks
// hand their flags to the caller: row 199's multipliers of the first panel times column 150's U
// entries above it underflow only in the product of that panel (row 199's part of a(199, 150) is
// 0). Where row 199 is 2^-1000 times an ordinary row, far below the largest pivot, that
// underflow enters the fallback, whose determinant is then the unbounded elimination's. Where
// only its first 64 entries are 2^-600 times ordinary ones, the row's largest magnitude stays
// ordinary and the underflow (2^-1200 in an entry near 1) is harmless: the plain factors stand.
TEST(LuRangeTest, BlockedVariantSeesUnderflowInItsTrailingProducts) {
    namespace cache = kavrel_ops::infrastructure::cache;
    namespace lu = kavrel_ops::application::linalg::lu;
    const std::size_t n = 200;
    struct Case {
        const char* name;
        std::size_t row_columns;  // the first entries of row 199 scaled by 2^row_shift
        int row_shift, column_shift;
        bool falls_back;
    };
    const Case cases[] = {
        {"tiny row", n, -1000, -100, true},
        {"tiny entries in an ordinary row", 64, -600, -600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix a = random_matrix(n, n, 21);
        for (std::size_t i = 0; i < n; ++i) a(i, i) += 8.0;
        for (std::size_t j = 0; j < c.row_columns; ++j) a(n - 1, j) = std::ldexp(a(n - 1, j), c.row_shift);
        for (std::size_t i = 0; i < 64; ++i) a(i, 150) = std::ldexp(a(i, 150), c.column_shift);
        a(n - 1, 150) = 0.0;
        cache::CacheGeometry small;
        small.l3_bytes = 8 * 64 * 64;
        cache::cached_cache_geometry::GEOMETRY.inject_for_testing(&small);
        bool underflowed = false;
        std::optional<lu::LuDecomposition> plain;
        {
            const range::FlagWatch watch;
            auto f = lu::decompose::lu_decompose(view_of(a));
            underflowed = watch.only_underflowed();
            if (f) plain = std::move(*f);
        }
        const std::uint64_t before = range::detail::fallback_count();
        const auto d = determinant(view_of(a));
        cache::cached_cache_geometry::GEOMETRY.inject_for_testing(nullptr);
        ASSERT_TRUE(d && plain);
        EXPECT_TRUE(underflowed);
        EXPECT_EQ(range::detail::fallback_count() - before, c.falls_back ? 1u : 0u);
        if (c.falls_back) {
            const auto w = lu::fallback::factor(a.data, n, max_abs(a));
            ASSERT_TRUE(w);
            EXPECT_EQ(*d, lu::fallback::determinant(*w));
        } else {
            double product = plain->sign >= 0 ? 1.0 : -1.0;
            for (std::size_t i = 0; i < n; ++i) product = product * plain->lu.data()[i * n + i];
            EXPECT_EQ(*d, product);
        }
    }
}

}  // namespace
