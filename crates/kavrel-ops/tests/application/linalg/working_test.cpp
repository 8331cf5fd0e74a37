/*
 * Tests the dense working-copy helpers. It checks the square and tall shape checks, reading a
 * matrix view's elements in row-major order (in place when the view is its own dense storage,
 * otherwise through a caller-owned buffer), finite scans that fail with a storage error on NaN or
 * ±inf, and identity construction. Matrices and their strided placements come from the linalg_test
 * support.
 */
#include "kavrel_ops/application/linalg/working.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "support/linalg.hpp"

namespace {

namespace working = kavrel_ops::application::linalg::working;
using kavrel::domain::error::display;
using namespace linalg_test;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(WorkingTest, ShapeTests) {
    EXPECT_EQ(*working::square_order(4, 4), 4u);
    EXPECT_EQ(*working::square_order(0, 0), 0u);
    // The error reports the rhs as [rows, rows], so a 2 x 3 input names [2, 2]; 3 x 0 is rejected
    // too, since zero columns pass only with zero rows.
    EXPECT_EQ(display(working::square_order(2, 3).error()), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
    EXPECT_EQ(display(working::square_order(3, 0).error()), "Shape mismatch: lhs [3, 0], rhs [3, 3]");
    EXPECT_TRUE(working::require_tall(3, 2).has_value());
    EXPECT_TRUE(working::require_tall(2, 2).has_value());
    // Tall means rows ≥ columns, so 2 x 2 passes; a 2 x 5 input reports the square it would need,
    // [5, 5].
    EXPECT_EQ(display(working::require_tall(2, 5).error()), "Shape mismatch: lhs [2, 5], rhs [5, 5]");
}

// A row-major view inside its storage is read where it lies; every other placement is copied
// in logical order, and both give the matrix back element for element.
TEST(WorkingTest, RowMajorElementsAndWorkingCopy) {
    const Matrix a = random_matrix(3, 4, 7);
    std::vector<double> copy;
    // a's view covers its own row-major data, so the span points into a.data and the scratch
    // vector is left untouched.
    const auto in_place = working::row_major_elements(view_of(a), copy);
    EXPECT_EQ(in_place.data(), a.data.data());
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(working::working_copy(view_of(a)), a.data);
    for (Placement p : all_placements) {
        SCOPED_TRACE(name_of(p));
        const StridedCopy c = strided_copy(a, p);
        // The same scratch vector is reused for every placement; the span then points at its data,
        // which is refilled each time.
        const auto run = working::row_major_elements(c.view, copy);
        EXPECT_EQ(std::vector<double>(run.begin(), run.end()), a.data);
        EXPECT_EQ(run.data(), copy.data());
        EXPECT_EQ(working::working_copy(c.view), a.data);
    }
}

TEST(WorkingTest, FiniteScansStopAtTheFirstNonFiniteEntry) {
    const char* text = "test input contains a non-finite value";
    for (double bad : {nan, inf, -inf}) {
        SCOPED_TRACE(bad);
        const std::vector<double> entries = {1, bad, 2};
        EXPECT_EQ(display(working::check_finite(entries, text).error()), std::string("Storage error: ") + text);
        EXPECT_EQ(display(working::finite_max_abs(entries, text).error()), std::string("Storage error: ") + text);
        const Matrix m(1, 3, entries);
        EXPECT_EQ(display(working::finite_working_copy(view_of(m), text).error()), std::string("Storage error: ") + text);
    }
    // Magnitudes decide the maximum, so -1e308 yields 1e308 and -0.0 counts as zero.
    const std::vector<double> finite = {1, -0.0, -1e308, 2};
    EXPECT_TRUE(working::check_finite(finite, text).has_value());
    EXPECT_EQ(*working::finite_max_abs(finite, text), 1e308);
    // An empty scan is no error and yields 0.0.
    EXPECT_EQ(*working::finite_max_abs({}, text), 0.0);
    const Matrix m(2, 2, finite);
    EXPECT_EQ(*working::finite_working_copy(view_of(m), text), finite);
}

TEST(WorkingTest, Identity) {
    EXPECT_EQ(working::identity(2), (std::vector<double>{1, 0, 0, 1}));
    EXPECT_TRUE(working::identity(0).empty());
    EXPECT_EQ(working::identity(5), identity(5).data);
    // Orders whose n·n entries overflow, or exceed what a vector can index, are never allocated.
    EXPECT_THROW((void)working::identity(std::uint64_t{1} << 32), std::bad_alloc);
    // 2^31 squared is 2^62 entries: the count fits in 64 bits, but the vector refuses it.
    EXPECT_THROW((void)working::identity(std::uint64_t{1} << 31), std::bad_alloc);
}

}  // namespace
