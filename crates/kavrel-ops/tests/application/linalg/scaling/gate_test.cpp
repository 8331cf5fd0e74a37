/*
 * Exercises the scaling gate, which measures a matrix, picks a power-of-two exponent k that brings
 * it into a window [lo, hi], and hands back either NoScaling or a Scaled copy equal to input·2^-k.
 * The window's top comes from a bound callback fed the shape and a ratio r, or from fixed rules in
 * the row-based and below-overflow variants. Results computed on the scaled operand go back
 * through restore, which multiplies by 2^k and reports values that left the range; solve_scaled
 * chains gate, computation and restore and stops at the first error.
 */
#include "kavrel_ops/application/linalg/scaling/gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

namespace {

namespace gate = kavrel_ops::application::linalg::scaling::gate;
namespace ex = kavrel_ops::application::linalg::scaling::exponent;
using kavrel::application::array::types::Array;
using kavrel::application::view::immutable::ArrayView;
using kavrel::domain::error::display;
using kavrel::domain::error::InternalError;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The two solver bounds of the gate as the Schur form and the SVD define them; here to exercise
// the gate's windows with both.
gate::BoundTerms francis_like(std::uint64_t, std::uint64_t n, std::int32_t r) { return {n, -2 * r}; }
// For a 1×1 input with r = 0, l = ceil_log2(1) = 0 and the exponent is -2 - 0 - 0 = -2; for 2×2
// with r = 1, l = 1 and it is -2 - 1 - 1 = -4, the two svd tops checked in WindowBoundsAsPrinted.
// The count is clamped to at least 1, so an empty shape still gives a positive term.
gate::BoundTerms svd_like(std::uint64_t m, std::uint64_t n, std::int32_t r) {
    const std::int32_t l = ex::ceil_log2(std::max<std::uint64_t>({m, n, 1}));
    return {std::max<std::uint64_t>(std::min(m, n), 1), -2 - r - ((l + 1) / 2)};
}

// The r the last call of `recording` saw.
std::int32_t seen_r = -99;
// Stores r in seen_r before delegating to svd_like, so a test can read back the ratio balanced
// passed in.
gate::BoundTerms recording(std::uint64_t m, std::uint64_t n, std::int32_t r) {
    seen_r = r;
    return svd_like(m, n, r);
}

Array<double, 2> matrix(std::uint64_t rows, std::uint64_t cols, std::vector<double> values) {
    return *Array<double, 2>::from_vec({rows, cols}, std::move(values));
}

// k of an outcome, or nothing for NoScaling; the scaled matrix must be input·2^-k exactly.
std::optional<std::int32_t> scaling_of(const kavrel::domain::error::Result<gate::GateOutcome>& outcome,
                                       const Array<double, 2>& input) {
    // A gate error counts as a test failure here; rows expecting no scaling must get NoScaling,
    // not an error.
    EXPECT_TRUE(outcome.has_value());
    if (!outcome) return std::nullopt;
    const auto* s = std::get_if<gate::Scaled>(&*outcome);
    if (!s) {
        EXPECT_EQ(gate::exponent_of(*outcome), 0);
        return std::nullopt;
    }
    EXPECT_EQ(gate::exponent_of(*outcome), s->k);
    EXPECT_EQ(s->matrix.layout.shape, input.layout.shape);
    // Each entry must equal std::scalbn of the input entry at the same flat index, so the copy is
    // stored in the input's logical order and rounded exactly as scalbn rounds.
    for (std::uint64_t i = 0; i < input.len(); ++i) EXPECT_EQ(s->matrix.data()[i], std::scalbn(input.data()[i], -s->k));
    return s->k;
}

TEST(GateTest, WindowBoundsAsPrinted) {
    EXPECT_EQ(gate::window_lo(), 1.0010415475915507e-146);
    EXPECT_EQ(gate::window_lo(), std::scalbn(1.0 + ex::eps, -485));
    // Going by these values, each step of 2 down in the exponent halves the top: window_hi(-2) and
    // window_hi(-4) are a half and a quarter of window_hi(0), and window_hi(-1) lies between them.
    EXPECT_EQ(gate::window_hi(0), 1.3407807929942593e154);   // francis, r = 0
    EXPECT_EQ(gate::window_hi(-2), 6.703903964971296e153);   // svd, 1×1
    EXPECT_EQ(gate::window_hi(-4), 3.351951982485648e153);   // svd, 2×2 with r = 1
    EXPECT_EQ(gate::window_hi(-1), 9.480751908109174e153);   // QR with two rows
}

TEST(GateTest, BalancingExponent) {
    // balancing_exponent gives the k with value·2^-k inside [lo, hi], or nullopt when the value is
    // already inside, ends included: 5 needs one halving to 2.5, and 0.3 needs k = -2 because
    // 0.3·2 = 0.6 is still below 1 while 0.3·4 = 1.2 is not.
    EXPECT_EQ(gate::balancing_exponent(5, 1, 4), 1);
    EXPECT_EQ(gate::balancing_exponent(0.3, 1, 4), -2);
    EXPECT_EQ(gate::balancing_exponent(2, 1, 4), std::nullopt);
    EXPECT_EQ(gate::balancing_exponent(1, 1, 4), std::nullopt);
    EXPECT_EQ(gate::balancing_exponent(4, 1, 4), std::nullopt);
    // DBL_MAX·2^-1022 is just under 4 and fits, while one step less would leave it near 8.
    EXPECT_EQ(gate::balancing_exponent(ex::dbl_max, 1, 4), 1022);  // 3.99…, not 1023
    EXPECT_EQ(gate::balancing_exponent(0x1p-1074, 1, 4), -1074);
    // With lo = 1.5, 2^-1074·2^1074 = 1 is still too small, so one more step is needed.
    EXPECT_EQ(gate::balancing_exponent(0x1p-1074, 0x1.8p0, 4), -1075);
    // Zero, infinity and NaN cannot be shifted into the window, and the call throws InternalError
    // rather than returning.
    EXPECT_THROW((void)gate::balancing_exponent(0.0, 1, 4), InternalError);
    EXPECT_THROW((void)gate::balancing_exponent(inf, 1, 4), InternalError);
    EXPECT_THROW((void)gate::balancing_exponent(nan, 1, 4), InternalError);
}

// The minimal shift, checked against a plain search over every shift.
TEST(GateTest, BalancingExponentIsTheSmallestShift) {
    // The fixed seed makes failures reproducible; values are [1, 2)·2^e across the whole exponent
    // range, subnormals included.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(1, 2);
    std::uniform_int_distribution<int> exps(-1074, 1023);
    const double lo = gate::window_lo(), hi = gate::window_hi(-3);
    for (int trial = 0; trial < 2000; ++trial) {
        const double value = std::ldexp(unit(rng), exps(rng));
        if (value == 0 || !std::isfinite(value)) continue;
        std::optional<std::int32_t> expected;
        if (value > hi) {
            // A linear search from one step upward, so expected is the smallest shift that reaches
            // the window; values already inside leave it empty.
            for (int j = 1;; ++j)
                if (std::scalbn(value, -j) <= hi) {
                    expected = j;
                    break;
                }
        } else if (value < lo) {
            for (int j = 1;; ++j)
                if (std::scalbn(value, j) >= lo) {
                    expected = -j;
                    break;
                }
        }
        ASSERT_EQ(gate::balancing_exponent(value, lo, hi), expected) << value;
    }
}

TEST(GateTest, BalancedExamples) {
    struct Row {
        const char* name;
        gate::Bound bound;
        std::uint64_t rows, cols;
        std::vector<double> values;
        std::optional<std::int32_t> k;
    };
    // For francis 1e-200: 1e-200 is near 2^-664.4, so 2^180 lifts it to about 2^-484.4, the first
    // step above lo near 2^-485. Each svd row needs one more downward step than its francis twin,
    // since the svd 1×1 top is window_hi(-2), half of window_hi(0). NaN or infinity leaves the
    // matrix unscaled even beside 1e300, and all-zero or empty matrices are not scaled.
    const Row rows[] = {
        {"francis 1e200", francis_like, 1, 1, {1e200}, 153},
        {"svd 1e200", svd_like, 1, 1, {1e200}, 154},
        {"francis 1e-200", francis_like, 1, 1, {1e-200}, -180},
        {"francis [[1,2],[3,4]]", francis_like, 2, 2, {1, 2, 3, 4}, std::nullopt},
        {"francis 1e300 2x2", francis_like, 2, 2, {1e300, 1e300, 1e300, 1e300}, 486},
        {"svd 1e300 2x2", svd_like, 2, 2, {1e300, 1e300, 1e300, 1e300}, 487},
        {"NaN", francis_like, 2, 2, {1e300, 1, nan, 1}, std::nullopt},
        {"infinity", svd_like, 1, 2, {1e-300, -inf}, std::nullopt},
        {"zeros", svd_like, 2, 3, {0, 0, 0, -0.0, 0, 0}, std::nullopt},
        {"empty", svd_like, 0, 3, {}, std::nullopt},
        // The edges of the 1×1 francis window (r = 0): hi and lo themselves pass.
        {"at hi", francis_like, 1, 1, {1.3407807929942593e154}, std::nullopt},
        {"above hi", francis_like, 1, 1, {std::nextafter(1.3407807929942593e154, inf)}, 1},
        {"at lo", francis_like, 1, 1, {-1.0010415475915507e-146}, std::nullopt},
        {"below lo", francis_like, 1, 1, {std::nextafter(1.0010415475915507e-146, 0.0)}, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Array<double, 2> input = matrix(row.rows, row.cols, row.values);
        EXPECT_EQ(scaling_of(gate::balanced(ArrayView<double, 2>::of(input), row.bound), input), row.k);
    }
}

TEST(GateTest, BalancedPassesTheNormRatioToItsBound) {
    const Array<double, 2> input = matrix(2, 2, {1, 2, 3, 4});
    ASSERT_TRUE(gate::balanced(ArrayView<double, 2>::of(input), recording).has_value());
    // For [[1, 2], [3, 4]] the ratio is 1, the svd 2×2 case with r = 1 checked in
    // WindowBoundsAsPrinted.
    EXPECT_EQ(seen_r, 1);
    // A strided (column-major) view is read in logical order: the same outcome as its copy.
    const Array<double, 2> big = matrix(2, 3, {1e300, 2e299, -3e300, 0, 5, 1e250});
    ArrayView<double, 2> transposed = ArrayView<double, 2>::of(big);
    // Swapping the axes gives a 3×2 view whose logical row-major order is exactly the list in
    // copy.
    transposed.layout = *transposed.layout.transpose({1, 0});
    const Array<double, 2> copy = matrix(3, 2, {1e300, 0, 2e299, 5, -3e300, 1e250});
    const auto outcome = gate::balanced(transposed, svd_like);
    ASSERT_TRUE(outcome.has_value());
    // Both outcomes are compared with copy entry by entry, so the strided input must be gathered
    // in logical order and both must pick the same k.
    EXPECT_EQ(scaling_of(outcome, copy), scaling_of(gate::balanced(ArrayView<double, 2>::of(copy), svd_like), copy));
}

TEST(GateTest, OperandIsTheScaledCopyOrTheInput) {
    const Array<double, 2> input = matrix(1, 2, {1e200, 1});
    const ArrayView<double, 2> view = ArrayView<double, 2>::of(input);
    const gate::GateOutcome none = gate::NoScaling{};
    // With NoScaling the operand is the caller's view itself, not a copy.
    EXPECT_EQ(gate::operand(none, view).ptr, view.ptr);
    const auto outcome = gate::balanced(view, francis_like);
    ASSERT_TRUE(outcome.has_value());
    const auto* s = std::get_if<gate::Scaled>(&*outcome);
    ASSERT_NE(s, nullptr);
    // With Scaled it points into the outcome's own matrix, so the outcome must stay alive while
    // the operand is used.
    EXPECT_EQ(gate::operand(*outcome, view).ptr, s->matrix.data());
}

TEST(GateTest, WindowErrors) {
    const std::string order = gate::order_exceeds_range, floor = gate::floor_exceeds_range;
    // The two message lengths are pinned, so an edit to either text fails here.
    EXPECT_EQ(order.size(), 101u);
    EXPECT_EQ(floor.size(), 145u);
    // The first two fields must be in order: 1.0 above 0.5 gives the order error.
    auto empty = gate::check_window({1.0, 0.5, 0.0});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(display(empty.error()), "Arithmetic overflow in layout calculations: " + order);
    // An empty window is reported before a floor above it.
    empty = gate::check_window({1.0, 0.5, 2.0});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(display(empty.error()), "Arithmetic overflow in layout calculations: " + order);
    // A third field above the second gives the floor error; equal to it, as in {1, 4, 4}, passes.
    const auto high_floor = gate::check_window({1.0, 4.0, 8.0});
    ASSERT_FALSE(high_floor.has_value());
    EXPECT_EQ(display(high_floor.error()), "Arithmetic overflow in layout calculations: " + floor);
    EXPECT_TRUE(gate::check_window({1.0, 4.0, 4.0}).has_value());
    // Through balanced: a bound whose hi falls below lo.
    const Array<double, 2> input = matrix(1, 1, {1.0});
    // A bound exponent of -2000 drives window_hi far below window_lo, so balanced reports the
    // order error instead of scaling.
    const auto failed = gate::balanced(ArrayView<double, 2>::of(input),
                                       [](std::uint64_t, std::uint64_t, std::int32_t) { return gate::BoundTerms{1, -2000}; });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(display(failed.error()), "Arithmetic overflow in layout calculations: " + order);
}

TEST(GateTest, BalancedByRowsWindow) {
    struct Row {
        const char* name;
        std::uint64_t rows, cols;
        std::vector<double> values;
        std::optional<std::int32_t> k;
    };
    // The same top as window_hi(-1) in WindowBoundsAsPrinted; a single row uses window_hi(0)
    // instead.
    const double hi2 = 9.480751908109174e153;  // two rows
    // 1e-300 on the diagonal is lifted by 2^512 into the window; the same -512 turns up in the
    // below-overflow test, which shares this bottom.
    const Row rows[] = {
        {"1e300 two rows", 2, 2, {1e300, 0, 0, 1}, 486},
        {"1e-300 two rows", 2, 2, {1e-300, 0, 0, 1e-300}, -512},
        {"at hi", 2, 1, {hi2, 1}, std::nullopt},
        {"above hi", 2, 1, {std::nextafter(hi2, inf), 1}, 1},
        {"one row uses hi of 2^0", 1, 2, {1.3407807929942593e154, 0}, std::nullopt},
        {"no rows", 0, 4, {}, std::nullopt},
        {"NaN", 2, 1, {1e300, nan}, std::nullopt},
        {"ordinary", 3, 2, {1, -2, 3, 4, 5, 6}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Array<double, 2> input = matrix(row.rows, row.cols, row.values);
        EXPECT_EQ(scaling_of(gate::balanced_by_rows(ArrayView<double, 2>::of(input)), input), row.k);
    }
}

// The window of the reductions that only need their products kept finite: its top is
// DBL_MAX/2^(8 + 2c), 2^c ≥ max(rows, cols); the bottom is the QR window's.
TEST(GateTest, BalancedBelowOverflowWindow) {
    struct Row {
        const char* name;
        std::uint64_t rows, cols;
        std::vector<double> values;
        std::optional<std::int32_t> k;
    };
    // With c = 1 for two and c = 2 for three or four, the tops are DBL_MAX·2^-10 and
    // DBL_MAX·2^-12, so top2 is exactly four times top3.
    const double top2 = std::ldexp(std::numeric_limits<double>::max(), -10);  // two rows or columns
    const double top3 = std::ldexp(std::numeric_limits<double>::max(), -12);  // three or four
    // A 1×3 matrix takes c = 2, so top2 needs k = 2 to come down to top3 exactly. A small entry
    // beside a large one does not cause a scaling up: 1e300 with 1e-300 stays, and a value just
    // above top2 with 1e-300 gets k = 1.
    const Row rows[] = {
        {"1e300 beside 1e-300 is not scaled", 2, 2, {1e300, 1e-300, 1, 1}, std::nullopt},
        {"at the top", 2, 1, {top2, 1}, std::nullopt},
        {"just above", 2, 1, {std::nextafter(top2, inf), 1e-300}, 1},
        {"the wider side counts", 1, 3, {top2, 0, 0}, 2},
        {"4e307 in 3 x 3", 3, 3, {4e307, 4e307, 4e307, 4e307, 4e307, 4e307, 4e307, 4e307, 4e307},
         gate::balancing_exponent(4e307, 0.0, top3)},
        {"1e-300 is scaled up as before", 2, 2, {1e-300, 0, 0, 1e-300}, -512},
        {"NaN", 2, 1, {1e308, nan}, std::nullopt},
        {"no rows", 0, 4, {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Array<double, 2> input = matrix(row.rows, row.cols, row.values);
        EXPECT_EQ(scaling_of(gate::balanced_below_overflow(ArrayView<double, 2>::of(input)), input), row.k);
        // In place on the caller's buffer: the same k and the same scaled entries.
        std::vector<double> in_place = row.values;
        // The in-place variant scales the caller's buffer and returns 0 for no scaling, hence the
        // comparison with value_or(0).
        const auto k = gate::balance_below_overflow(in_place, row.rows, row.cols);
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(*k, row.k.value_or(0));
        for (std::size_t i = 0; i < in_place.size(); ++i)
            EXPECT_TRUE(in_place[i] == std::scalbn(row.values[i], -*k) || std::isnan(in_place[i])) << i;
    }
}

TEST(GateTest, Restore) {
    std::vector<double> big = {1e100};
    // 1e100·2^1000 overflows; restore reports the default eigenvalue message and leaves the
    // infinite product in the buffer.
    const auto failed = gate::restore(big, 1000);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(display(failed.error()), "Arithmetic overflow in layout calculations: eigenvalue exceeds the scalar range");
    EXPECT_EQ(big[0], inf);  // left multiplied
    std::vector<double> values = {8, 16};
    // k = -3 divides by 8 exactly: {8, 16} become {1, 2}.
    ASSERT_TRUE(gate::restore(values, -3).has_value());
    EXPECT_EQ(values, (std::vector<double>{1, 2}));
    std::vector<double> entries = {1, nan, 1e300};
    // 1e300·2^100 overflows; the message passed as the third argument replaces the default.
    const auto named = gate::restore(entries, 100, "R entry exceeds the scalar range");
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(display(named.error()), "Arithmetic overflow in layout calculations: R entry exceeds the scalar range");
    EXPECT_EQ(entries[2], std::scalbn(1e300, 100));  // every value is multiplied before the scan
}

TEST(GateTest, RestoreIfScaledLeavesUnscaledValuesUnread) {
    std::vector<double> unscaled = {inf, 1.0};
    // With k = 0 restore_if_scaled returns without reading, so even infinity passes unchanged.
    EXPECT_TRUE(gate::restore_if_scaled(unscaled, 0, "B entry exceeds the scalar range").has_value());
    EXPECT_EQ(unscaled, (std::vector<double>{inf, 1.0}));
    // k = 0 through restore itself is still a range check.
    const auto checked = gate::restore(unscaled, 0, "B entry exceeds the scalar range");
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(display(checked.error()), "Arithmetic overflow in layout calculations: B entry exceeds the scalar range");
    std::vector<double> scaled = {3, 1e300};
    // 1e300·2^30 passes DBL_MAX and fails, while 3 is still scaled to 3·2^30 before the error
    // comes back.
    const auto failed = gate::restore_if_scaled(scaled, 30, "B entry exceeds the scalar range");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(display(failed.error()), "Arithmetic overflow in layout calculations: B entry exceeds the scalar range");
    EXPECT_EQ(scaled[0], 0x3p30);
}

TEST(GateTest, BalanceInPlaceScalesIntoTheCallersWindow) {
    const gate::Window window{0.5, 4.0, 0.0};
    std::vector<double> big = {-40, 3, 0};
    // The caller passes the largest magnitude, 40: 40·2^-4 = 2.5 fits under 4 while 40·2^-3 = 5
    // does not, so k = 4 and every entry is divided by 16 (3 becomes 0.1875).
    const auto k = gate::balance_in_place(big, 40, window);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(*k, 4);
    EXPECT_EQ(big, (std::vector<double>{-2.5, 0.1875, 0}));
    std::vector<double> inside = {1, -4};
    // 4 equals the top of the window, so nothing is scaled and k = 0.
    ASSERT_EQ(gate::balance_in_place(inside, 4, window), 0);
    EXPECT_EQ(inside, (std::vector<double>{1, -4}));
    std::vector<double> tiny = {0.125};
    // 0.125·2^2 = 0.5 reaches the bottom exactly, so k = -2.
    ASSERT_EQ(gate::balance_in_place(tiny, 0.125, window), -2);
    EXPECT_EQ(tiny[0], 0.5);
    // An empty window fails before any entry is scaled.
    std::vector<double> untouched = {40};
    // Window {4, 0.5} has lo above hi; the error returns before the entry is touched.
    const auto empty = gate::balance_in_place(untouched, 40, {4.0, 0.5, 0.0});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(display(empty.error()), std::string("Arithmetic overflow in layout calculations: ") + gate::order_exceeds_range);
    EXPECT_EQ(untouched[0], 40);
}

// The computation sees the scaled copy, and its result comes back through restore with k.
TEST(GateTest, SolveScaledComputesOnTheOperandAndRestoresWithK) {
    const Array<double, 2> input = matrix(2, 2, {1e300, 0, 0, 1});
    const ArrayView<double, 2> view = ArrayView<double, 2>::of(input);
    const auto outcome = gate::balanced_by_rows(view);
    const double unit = std::scalbn(1.0, -486);
    std::vector<double> seen;
    std::int32_t restored_with = 0;
    // balanced_by_rows gives k = 486 here, as for the same matrix in BalancedByRowsWindow.
    const auto r = gate::solve_scaled(
        view, outcome,
        [&](const ArrayView<double, 2>& m) -> kavrel::domain::error::Result<std::vector<double>> {
            seen.assign(m.ptr, m.ptr + m.len);
            return std::vector<double>{m.ptr[0], m.ptr[3]};
        },
        [&](std::vector<double>& values, std::int32_t k) {
            restored_with = k;
            return gate::restore(values, k, gate::r_entry_out_of_range);
        });
    ASSERT_TRUE(r.has_value());
    // The computation read the scaled copy; both entries are exact power-of-two shifts of normal
    // values, so restoring with 486 gives back exactly 1e300 and 1.
    EXPECT_EQ(seen, (std::vector<double>{std::scalbn(1e300, -486), 0, 0, unit}));
    EXPECT_EQ(restored_with, 486);
    EXPECT_EQ(*r, (std::vector<double>{1e300, 1}));
    // Nothing to scale: the input itself, and restore still runs, with k = 0.
    const Array<double, 2> plain = matrix(1, 2, {2, 3});
    restored_with = -1;
    const double* operand = nullptr;
    // The result may also be an int and restore may return Result<void>, not only vectors.
    const auto unscaled = gate::solve_scaled(
        ArrayView<double, 2>::of(plain), gate::balanced_by_rows(ArrayView<double, 2>::of(plain)),
        [&](const ArrayView<double, 2>& m) -> kavrel::domain::error::Result<int> {
            operand = m.ptr;
            return 5;
        },
        [&](int&, std::int32_t k) -> kavrel::domain::error::Result<void> {
            restored_with = k;
            return {};
        });
    ASSERT_TRUE(unscaled.has_value());
    // With NoScaling the computation reads the caller's own buffer.
    EXPECT_EQ(operand, plain.data());
    EXPECT_EQ(restored_with, 0);
}

// A gate error comes before the computation, a computation's error before restoring, and
// restore's own error is the result.
TEST(GateTest, SolveScaledReturnsTheFirstError) {
    int computed = 0, restored = 0;
    const auto compute = [&]() -> kavrel::domain::error::Result<std::vector<double>> {
        ++computed;
        return std::vector<double>{1e300};
    };
    const auto restore = [&](std::vector<double>& values, std::int32_t k) {
        ++restored;
        return gate::restore(values, k, gate::r_entry_out_of_range);
    };
    // Given the gate's error in place of an outcome, neither the computation nor restore runs.
    const auto gate_failed = gate::solve_scaled(kavrel::domain::error::overflow(gate::order_exceeds_range), compute, restore);
    ASSERT_FALSE(gate_failed.has_value());
    EXPECT_EQ(display(gate_failed.error()), std::string("Arithmetic overflow in layout calculations: ") + gate::order_exceeds_range);
    EXPECT_EQ(computed + restored, 0);

    // Here the first argument is k = 3; the computation's storage error returns before restore is
    // called.
    const auto compute_failed = gate::solve_scaled(
        3, [&]() -> kavrel::domain::error::Result<std::vector<double>> { return kavrel::domain::error::storage_error("no"); },
        restore);
    ASSERT_FALSE(compute_failed.has_value());
    EXPECT_EQ(display(compute_failed.error()), "Storage error: no");
    EXPECT_EQ(restored, 0);

    // k = 100 lets the computation succeed with 1e300, whose product with 2^100 overflows in
    // restore, so each callback ran once and restore's error is the result.
    const auto restore_failed = gate::solve_scaled(100, compute, restore);
    ASSERT_FALSE(restore_failed.has_value());
    EXPECT_EQ(display(restore_failed.error()), "Arithmetic overflow in layout calculations: R entry exceeds the scalar range");
    EXPECT_EQ(computed, 1);
    EXPECT_EQ(restored, 1);
}

}  // namespace
