/*
 * Tests LU factorisation with partial pivoting: exact small factors, failure messages and the
 * order of their checks, P·A = L·U residuals on random, graded, Hilbert and separated-pivot
 * matrices, strided inputs against dense copies, and the choice between unblocked and blocked
 * variants by level-3 size. The blocked variant is driven through detail::lu_decompose_as with an
 * injected trailing-product callback. reference_trailing_product checks the layouts it is handed,
 * computes the product by definition and appends each call to the file-wide product_calls, so a
 * test that reads that vector clears it first. The last test injects a small cache geometry and
 * passes nullptr afterwards.
 */
#include "kavrel_ops/application/linalg/lu/decompose.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kavrel_ops/infrastructure/cache.hpp"
#include "support/linalg.hpp"
#include "support/scalar.hpp"

namespace {

using namespace linalg_test;
using kavrel::application::view::mutable_core::ArrayViewMut;
using kavrel::domain::error::Result;
using kavrel_ops::application::linalg::lu::LuDecomposition;
using kavrel_ops::application::linalg::lu::decompose::lu_decompose;
namespace detail = kavrel_ops::application::linalg::lu::decompose::detail;
using detail::LuVariant;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// ‖P·A − L·U‖_F / (n·‖A‖_F·eps), with row i of P·A being row perm[i] of A.
double lu_residual(const Matrix& a, const LuDecomposition& f) {
    const std::size_t n = a.rows;
    // An empty matrix has zero norm, so the ratio is skipped rather than divided by zero.
    if (n == 0) return 0.0;
    // L starts as the identity because the packed factor stores no unit diagonal: entries left of
    // the diagonal go to L, the diagonal and above to U.
    Matrix l = identity(n), u(n, n), pa(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            (j < i ? l(i, j) : u(i, j)) = f.lu.data()[i * n + j];
            // Builds P·A row by row: row i of the product is row perm[i] of A.
            pa(i, j) = a(f.perm[i], j);
        }
    return distance(pa.data, multiply(l, u).data) / (static_cast<double>(n) * frobenius(a) * eps);
}

bool is_permutation_of_order(const std::vector<std::uint64_t>& perm, std::size_t n) {
    // Sorting and comparing with 0..n−1 fails on any duplicate, any index of n or more, and any
    // length other than n.
    std::vector<std::uint64_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint64_t> iota(n);
    std::iota(iota.begin(), iota.end(), std::uint64_t{0});
    return sorted == iota;
}

// A row-permuted, strongly diagonal matrix: the pivot of every column is clear by a wide margin,
// so both variants must choose the same rows.
Matrix separated_pivots(std::size_t n, std::uint64_t seed) {
    Matrix noise = random_matrix(n, n, seed);
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    // The shuffle uses the same seed as the noise, so each seed gives one fixed matrix.
    std::shuffle(rows.begin(), rows.end(), std::mt19937_64(seed));
    Matrix a(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            a(rows[i], j) = 0.01 * noise(i, j) + (i == j ? 10.0 + static_cast<double>(i % 7) : 0.0);
    return a;
}

// --- Small cases ------------------------------------------------------------------------

TEST(LuDecomposeTest, ExactSmallFactors) {
    struct Case {
        const char* name;
        Matrix a;
        std::vector<double> lu;
        std::vector<std::uint64_t> perm;
        int sign;
    };
    // Worked cases: equal magnitudes 1 and −1 keep row 0, multiplier −1, reduced 2 − (−1)·1 = 3;
    // pivot 4 gives multiplier 1/4 = 0.25 and reduced 2 − 0.25·4 = 1; perm {1, 2, 0} is a 3-cycle,
    // two interchanges, hence sign +1.
    const Case cases[] = {
        {"empty", Matrix(0, 0), {}, {}, 1},
        {"one element", Matrix(1, 1, {5}), {5}, {0}, 1},
        {"one interchange", Matrix(2, 2, {0, 1, 1, 0}), {1, 0, 0, 1}, {1, 0}, -1},
        {"equal magnitudes keep the first row", Matrix(2, 2, {1, 1, -1, 2}), {1, 1, -1, 3}, {0, 1}, 1},
        {"multiplier and reduced entry", Matrix(2, 2, {1, 2, 4, 4}), {4, 4, 0.25, 1}, {1, 0}, -1},
        {"two interchanges cancel in the sign", Matrix(3, 3, {0, 0, 1, 1, 0, 0, 0, 1, 0}),
         {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 2, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = lu_decompose(view_of(c.a));
        ASSERT_TRUE(f) << kavrel::domain::error::display(f.error());
        EXPECT_EQ(f->lu.layout.shape, (std::array<std::uint64_t, 2>{c.a.rows, c.a.rows}));
        EXPECT_EQ(f->lu.layout.offset, 0u);
        // Compares the whole packed storage, so entries both above and below the diagonal must
        // match bit for bit.
        EXPECT_EQ(std::vector<double>(f->lu.data(), f->lu.data() + f->lu.len()), c.lu);
        EXPECT_EQ(f->perm, c.perm);
        EXPECT_EQ(f->sign, c.sign);
    }
}

TEST(LuDecomposeTest, Failures) {
    struct Case {
        const char* name;
        Matrix a;
        std::string display;
    };
    // The order of checks shows in the cases: a non-square shape is reported even with a NaN
    // present, and a NaN wins over the all-zero column 0 that would otherwise fail as a zero
    // pivot. For dependent rows the pivot is 2, the multiplier 0.5 and 2 − 0.5·4 is exactly 0.
    const Case cases[] = {
        {"2 x 3", Matrix(2, 3, {1, 2, 3, 4, 5, 6}), "Shape mismatch: lhs [2, 3], rhs [2, 2]"},
        {"3 x 2", Matrix(3, 2, {1, 2, 3, 4, 5, 6}), "Shape mismatch: lhs [3, 2], rhs [3, 3]"},
        {"0 x 3", Matrix(0, 3), "Shape mismatch: lhs [0, 3], rhs [0, 0]"},
        {"non-square with a NaN", Matrix(2, 3, {nan, 2, 3, 4, 5, 6}), "Shape mismatch: lhs [2, 3], rhs [2, 2]"},
        {"NaN first", Matrix(3, 3, {nan, 2, 3, 4, 5, 6, 7, 8, 10}),
         "Storage error: LU input contains a non-finite value"},
        {"infinity in the middle", Matrix(3, 3, {1, 2, 3, 4, inf, 6, 7, 8, 10}),
         "Storage error: LU input contains a non-finite value"},
        {"-infinity last", Matrix(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, -inf}),
         "Storage error: LU input contains a non-finite value"},
        {"non-finite before a zero pivot", Matrix(2, 2, {0, 1, 0, nan}),
         "Storage error: LU input contains a non-finite value"},
        {"zero", Matrix(1, 1, {0}), "Storage error: LU pivot column 0 is exactly zero: matrix is singular"},
        {"dependent rows", Matrix(2, 2, {1, 2, 2, 4}),
         "Storage error: LU pivot column 1 is exactly zero: matrix is singular"},
        {"zero middle column", Matrix(3, 3, {1, 0, 2, 3, 0, 4, 5, 0, 7}),
         "Storage error: LU pivot column 1 is exactly zero: matrix is singular"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = lu_decompose(view_of(c.a));
        ASSERT_FALSE(f);
        EXPECT_EQ(kavrel::domain::error::display(f.error()), c.display);
    }
}

TEST(LuDecomposeTest, ShapeIsCheckedBeforeAnyElementIsRead) {
    // No storage behind the view: any read would fault.
    const ArrayView<double, 2> unreadable{nullptr, 6, Layout<2>{{2, 3}, {3, 1}, 0}};
    auto f = lu_decompose(unreadable);
    ASSERT_FALSE(f);
    EXPECT_EQ(kavrel::domain::error::display(f.error()), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
}

TEST(LuDecomposeTest, NearlySingularIsNotSingular) {
    // Singular, but the reduced entry 2 − (1/3)·6 is not exactly zero once 1/3 is rounded; only
    // exact zeros fail.
    const Matrix a(2, 2, {1, 2, 3, 6});
    auto f = lu_decompose(view_of(a));
    ASSERT_TRUE(f);
    EXPECT_NE(f->lu.data()[3], 0.0);
}

// --- Residuals --------------------------------------------------------------------------

struct ResidualCase {
    const char* name;
    Matrix a;
};

std::vector<ResidualCase> residual_cases() {
    std::vector<ResidualCase> cases;
    // Orders 1 to 100, each with its own seed 100 + n.
    for (std::size_t n : {1, 2, 3, 7, 16, 33, 100}) cases.push_back({"random", random_matrix(n, n, 100 + n)});
    cases.push_back({"graded 40", graded(40, 7)});
    cases.push_back({"Hilbert 12", hilbert(12)});
    cases.push_back({"separated pivots 70", separated_pivots(70, 3)});
    return cases;
}

TEST(LuDecomposeTest, FactorsReproduceThePermutedMatrix) {
    for (const ResidualCase& c : residual_cases()) {
        SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(c.a.rows));
        auto f = lu_decompose(view_of(c.a));
        ASSERT_TRUE(f);
        ASSERT_TRUE(is_permutation_of_order(f->perm, c.a.rows));
        // The sign must equal the parity of the returned permutation.
        EXPECT_EQ(f->sign, parity(f->perm));
        EXPECT_LE(lu_residual(c.a, *f), 1.0);
        // Partial pivoting chooses the largest magnitude in each column, so no multiplier exceeds
        // 1 in magnitude.
        for (std::size_t i = 0; i < c.a.rows; ++i)
            for (std::size_t j = 0; j < i; ++j) EXPECT_LE(std::fabs(f->lu.data()[i * c.a.rows + j]), 1.0);
    }
}

class LuDecomposePathTest : public scalar_test::ForcedPathTest {};

// Repeated for each value of scalar_test::all_paths.
TEST_P(LuDecomposePathTest, FactorsReproduceThePermutedMatrix) {
    for (const Matrix& a : {random_matrix(37, 37, 5), graded(21, 9)}) {
        auto f = lu_decompose(view_of(a));
        ASSERT_TRUE(f);
        EXPECT_LE(lu_residual(a, *f), 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LuDecomposePathTest, testing::ValuesIn(scalar_test::all_paths),
                         scalar_test::path_param_name);

TEST(LuDecomposeTest, StridedViewsFactorLikeTheirDenseCopy) {
    for (std::size_t n : {1, 2, 5, 17}) {
        const Matrix a = random_matrix(n, n, 40 + n);
        auto dense = lu_decompose(view_of(a));
        ASSERT_TRUE(dense);
        for (Placement p : all_placements) {
            SCOPED_TRACE(std::string(name_of(p)) + " n=" + std::to_string(n));
            const StridedCopy copy = strided_copy(a, p);
            // Snapshot of the strided storage, compared after the call to show the input is not
            // written.
            const std::vector<double> before = copy.storage;
            auto f = lu_decompose(copy.view);
            ASSERT_TRUE(f);
            // Bitwise equality: the placement of the input must not change any rounding.
            EXPECT_EQ(std::vector<double>(f->lu.data(), f->lu.data() + f->lu.len()),
                      std::vector<double>(dense->lu.data(), dense->lu.data() + dense->lu.len()));
            EXPECT_EQ(f->perm, dense->perm);
            EXPECT_EQ(copy.storage, before);  // the view is only read
        }
    }
}

// --- The variant choice and the blocked variant -----------------------------------------

TEST(LuDecomposeTest, VariantFollowsTheLevel3Size) {
    // 8388608 bytes is exactly 1024·1024·8, the boundary for a 1024-order matrix of doubles.
    constexpr std::uint64_t default_l3 = 8388608;
    struct Case {
        std::uint64_t n;
        std::uint64_t l3;
        LuVariant variant;
    };
    // Blocked is chosen when n·n·8 exceeds l3: n = 1 needs 8 bytes, so l3 = 7 blocks and l3 = 8
    // does not; n = 1024 fits 8388608 exactly, 1025 does not. With n = 2^30 the 2^63 bytes equal
    // l3; (2^31 − 1)² exceeds 2^61 − 1 so bytes saturate to 2^64 − 1, above max − 1; n = 2^32
    // overflows n·n and saturates to max, equal to l3.
    const Case cases[] = {
        {0, 0, LuVariant::unblocked},
        {1, 7, LuVariant::blocked},
        {1, 8, LuVariant::unblocked},
        {1024, default_l3, LuVariant::unblocked},
        {1025, default_l3, LuVariant::blocked},
        // Past 2^61 − 1 elements, or when n·n overflows, the byte count saturates at 2^64 − 1.
        {std::uint64_t{1} << 30, std::uint64_t{1} << 63, LuVariant::unblocked},  // 2^60 elements, 2^63 bytes
        {(std::uint64_t{1} << 31) - 1, std::numeric_limits<std::uint64_t>::max() - 1, LuVariant::blocked},
        {std::uint64_t{1} << 32, std::numeric_limits<std::uint64_t>::max(), LuVariant::unblocked},  // n·n overflows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " l3=" + std::to_string(c.l3));
        EXPECT_EQ(detail::choose_variant(c.n, c.l3), c.variant);
    }
}

// The trailing products the blocked variant asked for, with what they were handed.
struct ProductCall {
    std::uint64_t m;
    std::uint64_t w;
};
// Appended by every reference_trailing_product call and never cleared here; tests reading it clear
// it first.
std::vector<ProductCall> product_calls;

// A22 += P·Q by definition, after checking that P, Q and A22 are the negated multipliers below
// the panel, the panel's U12 rows and the trailing window of the working matrix.
Result<void> reference_trailing_product(const ArrayView<double, 2>& p, const ArrayView<double, 2>& q,
                                        ArrayViewMut<double, 2>& a22) {
    // The working matrix is n×n row-major, so n comes from the window's row stride and the window
    // start e from its offset e·(n + 1), the position of element (e, e). For n = 133 after the
    // first panel: w = 64, offset 64·134 = 8576, e = 64, c = 0, m = 69.
    const std::uint64_t m = a22.layout.shape[0], w = p.layout.shape[1];
    const auto n = static_cast<std::uint64_t>(a22.layout.strides[0]);
    const std::uint64_t e = a22.layout.offset / (n + 1), c = e - w;
    product_calls.push_back({m, w});
    const auto sm = static_cast<std::int64_t>(m), sw = static_cast<std::int64_t>(w);
    // P must be a dense m×w row-major block and Q a dense w×m row-major block, both at offset 0.
    EXPECT_EQ(p.layout, (Layout<2>{{m, w}, {sw, 1}, 0}));
    EXPECT_EQ(q.layout, (Layout<2>{{w, m}, {sm, 1}, 0}));
    // The window must cover the full bottom-right m×m corner of the unshared working matrix, which
    // e + m = n confirms.
    EXPECT_EQ(a22.layout, (Layout<2>{{m, m}, {static_cast<std::int64_t>(n), 1}, e * (n + 1)}));
    EXPECT_EQ(a22.len, n * n);
    EXPECT_EQ(a22.window_shared, 0);
    EXPECT_EQ(e + m, n);
    const double* wk = a22.ptr;
    // Bits, not values: an overflowing attempt hands on NaN as well.
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t t = 0; t < w; ++t) {
            // P must hold the negated multipliers of panel columns c..c+w−1 for the rows below the
            // panel, Q the panel's U rows across the trailing columns; 0.0 − x matches the
            // negation bit for bit, NaN and signed zero included.
            EXPECT_EQ(bits(p.ptr[i * w + t]), bits(0.0 - wk[(e + i) * n + c + t]));
            EXPECT_EQ(bits(q.ptr[t * m + i]), bits(wk[(c + t) * n + e + i]));
        }
    for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t j = 0; j < m; ++j) {
            double s = 0.0;
            // A straight sum over t in order, added into the window in place.
            for (std::uint64_t t = 0; t < w; ++t) s = s + p.ptr[i * w + t] * q.ptr[t * m + j];
            a22.ptr[(e + i) * n + e + j] += s;
        }
    return {};
}

Result<void> refusing_trailing_product(const ArrayView<double, 2>&, const ArrayView<double, 2>&,
                                       ArrayViewMut<double, 2>&) {
    // Paired with the unblocked variant so that any trailing-product request would surface as a
    // failure.
    return kavrel::domain::error::storage_error("trailing product refused");
}

Result<LuDecomposition> blocked(const Matrix& a) {
    return detail::lu_decompose_as(view_of(a), LuVariant::blocked, reference_trailing_product);
}

Result<LuDecomposition> unblocked(const Matrix& a) {
    return detail::lu_decompose_as(view_of(a), LuVariant::unblocked, refusing_trailing_product);
}

TEST(LuDecomposeBlockedTest, PanelsOf64ColumnsWithOneProductEach) {
    struct Case {
        std::size_t n;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;  // (m, w) per product
    };
    // Panels are 64 columns wide and each panel with columns after it asks for one product: for
    // 133, panels start at 0, 64 and 128, giving m = 69 then 5, and the width-5 last panel has
    // nothing to update.
    const Case cases[] = {
        {0, {}}, {1, {}}, {63, {}}, {64, {}},
        {65, {{1, 64}}},  // the last panel has width 1 and no update
        {133, {{69, 64}, {5, 64}}},
        {200, {{136, 64}, {72, 64}, {8, 64}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n));
        // product_calls is shared across cases and tests, so it is emptied before each
        // factorisation.
        product_calls.clear();
        const Matrix a = random_matrix(c.n, c.n, 900 + c.n);
        auto f = blocked(a);
        ASSERT_TRUE(f);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        for (const ProductCall& call : product_calls) seen.emplace_back(call.m, call.w);
        EXPECT_EQ(seen, c.calls);
        EXPECT_TRUE(is_permutation_of_order(f->perm, c.n));
        EXPECT_EQ(f->sign, parity(f->perm));
        EXPECT_LE(lu_residual(a, *f), 1.0);
    }
}

TEST(LuDecomposeBlockedTest, AgreesWithTheUnblockedVariant) {
    for (std::size_t n : {65, 130, 150}) {
        SCOPED_TRACE("n=" + std::to_string(n));
        // Separated pivots leave no near ties, so rounding differences between the variants cannot
        // change the chosen rows.
        const Matrix a = separated_pivots(n, 11 + n);
        auto b = blocked(a);
        auto u = unblocked(a);
        ASSERT_TRUE(b);
        ASSERT_TRUE(u);
        EXPECT_EQ(b->perm, u->perm);
        EXPECT_EQ(b->sign, u->sign);
        // The first panel's columns see the same operations in both variants.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < std::min<std::size_t>(i, 64); ++j)
                EXPECT_EQ(b->lu.data()[i * n + j], u->lu.data()[i * n + j]);
        const std::span<const double> bs(b->lu.data(), n * n), us(u->lu.data(), n * n);
        // Beyond the first panel the two variants add the same terms in different orders, so only
        // a bound of 4·n·‖U‖·eps is required.
        EXPECT_LE(distance(bs, us), 4.0 * static_cast<double>(n) * frobenius(us) * eps);
    }
}

TEST(LuDecomposeBlockedTest, GradedAndHilbertMatrices) {
    for (const Matrix& a : {graded(70, 2), hilbert(70)}) {
        auto f = blocked(a);
        ASSERT_TRUE(f);
        EXPECT_LE(lu_residual(a, *f), 1.0);
    }
}

TEST(LuDecomposeBlockedTest, FailuresEndTheFactorisation) {
    Matrix zero_column = random_matrix(70, 70, 4);
    // Column 66 lies in the second panel, so the blocked variant reaches it only after one
    // trailing product; eliminating with zeros keeps the column zero and both variants report 66.
    for (std::size_t i = 0; i < 70; ++i) zero_column(i, 66) = 0.0;
    for (auto variant : {LuVariant::unblocked, LuVariant::blocked}) {
        auto f = detail::lu_decompose_as(view_of(zero_column), variant, reference_trailing_product);
        ASSERT_FALSE(f);
        EXPECT_EQ(storage_text(f.error()), "LU pivot column 66 is exactly zero: matrix is singular");
    }
    const Matrix a = random_matrix(100, 100, 5);
    // At order 100 the first panel leaves a 36-column remainder, so a product is requested and its
    // error is returned unchanged.
    auto refused = detail::lu_decompose_as(view_of(a), LuVariant::blocked, refusing_trailing_product);
    ASSERT_FALSE(refused);
    EXPECT_EQ(storage_text(refused.error()), "trailing product refused");
}

// With a level-3 size below n·n·8 the factorisation runs in panels whose trailing updates go
// through the matrix-product engine: the same permutation as the definition's product, factors
// that reproduce the matrix, and the unblocked bits again once the matrix fits.
TEST(LuDecomposeBlockedTest, SmallLevel3SizeTakesTheEngineProduct) {
    namespace cache = kavrel_ops::infrastructure::cache;
    cache::CacheGeometry small;
    // 8·64·64 = 32768 bytes: order 64 still fits and runs unblocked, orders 65 and up run blocked
    // through the engine product.
    small.l3_bytes = 8 * 64 * 64;
    cache::cached_cache_geometry::GEOMETRY.inject_for_testing(&small);
    for (std::size_t n : {64, 65, 130, 200}) {
        SCOPED_TRACE("n=" + std::to_string(n));
        const Matrix a = separated_pivots(n, 29 + n);
        auto f = lu_decompose(view_of(a));
        ASSERT_TRUE(f);
        auto reference = n * n * 8 <= small.l3_bytes ? unblocked(a) : blocked(a);
        ASSERT_TRUE(reference);
        EXPECT_EQ(f->perm, reference->perm);
        EXPECT_EQ(f->sign, reference->sign);
        EXPECT_LE(lu_residual(a, *f), 1.0);
        // Bitwise agreement is required only where the unblocked path runs; the engine's product
        // may round differently, so the blocked cases check permutation, sign and residual.
        if (n * n * 8 <= small.l3_bytes) {
            EXPECT_EQ(std::vector<double>(f->lu.data(), f->lu.data() + n * n),
                      std::vector<double>(reference->lu.data(), reference->lu.data() + n * n));
        }
    }
    for (const Matrix& a : {graded(150, 2), hilbert(90)}) {
        auto f = lu_decompose(view_of(a));
        ASSERT_TRUE(f);
        EXPECT_LE(lu_residual(a, *f), 1.0);
    }
    // small is a local, so its address must not stay injected past this test.
    cache::cached_cache_geometry::GEOMETRY.inject_for_testing(nullptr);
}

}  // namespace
