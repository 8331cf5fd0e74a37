/*
 * Tests `route_matmul`, the entry that validates a matrix product C = A·B (or C += A·B), picks a
 * kernel from the layouts of A, B and C, and fans rows out to the executor when `runs_in_parallel`
 * says so. Each test fills `Placed` buffers from logical row-major vectors, then compares C's
 * logical contents with `reference_product`, with a directly called `serial_dot_matmul`, or with a
 * second run of the same product. `executor_chunks` is read before and after each call, and the
 * difference shows whether work was handed to the executor. `IndexedRegionGuard` regions and
 * `for_each_index_with` items are used to check that nested products run inline with identical
 * bits.
 */
#include "kavrel_ops/application/matrix/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dravik_executor/schedule/runtime/worker/indexed.hpp"
#include "dravik_parallel/ops.hpp"
#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/matrix/dot_outer_kernels.hpp"
#include "kavrel_ops/domain/tuning.hpp"
#include "support/matrix.hpp"

namespace {

using kavrel::domain::error::display;
using kavrel_ops::application::matrix::dispatch::route_matmul;
using kavrel_ops::application::matrix::dispatch::runs_in_parallel;
using kavrel_ops::application::matrix::types::Accumulate;
namespace dot_outer_kernels = kavrel_ops::application::matrix::dot_outer_kernels;
using matrix_test::Kind;
using matrix_test::Layout;
using matrix_test::Placed;
using matrix_test::same_bits;
namespace indexed = dravik_executor::schedule::runtime::worker::indexed;

// Each of A, B and C is placed in all four layouts, so the layout loops below visit 4·4·4 = 64
// combinations.
const Kind all_kinds[] = {Kind::row, Kind::col, Kind::padded, Kind::strided};
const Accumulate both_modes[] = {Accumulate::overwrite, Accumulate::add};

// Worked cases of the rule these rows expect: parallel needs m ≥ 64 and m·k·n ≥ 2^18. 64·64·63 =
// 258048 falls short, while 64·64·64 = 262144 and 64·4096·1 = 262144 reach it exactly. 64·1·4095 =
// 262080 falls short.
TEST(MatmulSizeRuleTest, ParallelFrom64RowsAnd2To18MultiplyAdds) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        std::uint64_t m, k, n;
        bool parallel;
    };
    // The overflowing rows expect the count to saturate rather than wrap. 64·2^32·2^32 would be
    // 2^70, and wrapping modulo 2^64 would give 0, which would wrongly read as serial.
    for (const Row& r : {Row{63, 1u << 20, 1u << 20, false}, Row{64, 64, 63, false}, Row{64, 64, 64, true},
                         Row{64, 4096, 1, true}, Row{1000, 0, 1000, false}, Row{64, 1, 4095, false},
                         Row{64, max, 2, true},         // m·k overflows: saturates, stays parallel
                         Row{max, max, max, true},      // never wraps to a small count
                         Row{64, 1ull << 32, 1ull << 32, true}}) {
        SCOPED_TRACE(std::to_string(r.m) + " " + std::to_string(r.k) + " " + std::to_string(r.n));
        EXPECT_EQ(runs_in_parallel(r.m, r.k, r.n), r.parallel);
    }
}

struct Dims {
    std::uint64_t m, k, n;
};

std::string dims_name(const Dims& d) {
    return std::to_string(d.m) + "x" + std::to_string(d.k) + "x" + std::to_string(d.n);
}

// Every layout of A, B and C (router table rows dot, outer, both column-major and generic, and
// the generic kernel's dense, column, zero-skipping and row-loop paths), both modes: exact
// products of small integers, guards intact, C's old values never read when overwriting, and
// the executor used exactly when the size rule says parallel.
template <class T>
void route_every_layout(const Dims& d) {
    // Each operand uses its own seed, so A, B and C hold different integers. Small integers keep
    // every sum exact in float, which lets results be compared with `ASSERT_EQ` instead of a
    // tolerance.
    const auto a = matrix_test::small_integers<T>(d.m * d.k, 11);
    const auto b = matrix_test::small_integers<T>(d.k * d.n, 12);
    const auto c0 = matrix_test::small_integers<T>(d.m * d.n, 13);
    // An empty C vector asks the reference for the plain product A·B. Passing `c0` instead gives
    // c0 + A·B.
    const auto overwritten = matrix_test::reference_product<T>(a, b, {}, d.m, d.k, d.n);
    const auto added = matrix_test::reference_product<T>(a, b, c0, d.m, d.k, d.n);
    // The expectation depends only on m, k and n, so it is computed once and shared by all 64
    // layout combinations and both modes.
    const bool parallel = runs_in_parallel(d.m, d.k, d.n);
    for (Kind ka : all_kinds)
        for (Kind kb : all_kinds)
            for (Kind kc : all_kinds)
                for (Accumulate acc : both_modes) {
                    SCOPED_TRACE(std::string("A ") + matrix_test::name_of(ka) + ", B " + matrix_test::name_of(kb) + ", C " +
                                 matrix_test::name_of(kc) + (acc == Accumulate::add ? ", add" : ", overwrite"));
                    Placed<T> pa(ka, d.m, d.k, T(7)), pb(kb, d.k, d.n, T(7)), pc(kc, d.m, d.n, T(-55));
                    pa.fill(a);
                    pb.fill(b);
                    // When overwriting, C is filled with NaN. If a path read C's old value, the
                    // NaN would spread into the result and fail the exact comparison.
                    pc.fill(acc == Accumulate::add ? c0 : std::vector<T>(d.m * d.n, std::numeric_limits<T>::quiet_NaN()));
                    auto cv = pc.view_mut();
                    const std::uint64_t before = matrix_test::executor_chunks();
                    const auto r = route_matmul<T>(pa.view(), pb.view(), cv, acc);
                    ASSERT_TRUE(r.has_value()) << display(r.error());
                    // The counter must change exactly when the size rule says parallel. A serial
                    // product that touched the executor fails here, and so does a parallel one
                    // that did not.
                    EXPECT_EQ(matrix_test::executor_chunks() != before, parallel);
                    const auto& want = acc == Accumulate::add ? added : overwritten;
                    const auto got = pc.logical();
                    for (std::size_t s = 0; s < got.size(); ++s)
                        ASSERT_EQ(static_cast<double>(got[s]), want[s]) << "element " << s;
                    // These guard checks catch any write outside the logical elements, including
                    // on A and B, which the product must only read.
                    ASSERT_EQ(pc.guards_changed(), 0u);
                    ASSERT_EQ(pa.guards_changed() + pb.guards_changed(), 0u);
                }
}

class MatmulRouteTableTest : public testing::TestWithParam<Dims> {};

// Each size runs in both float and double. The integers are small enough that either type gives
// the exact product.
TEST_P(MatmulRouteTableTest, EveryLayoutGivesTheExactProduct) {
    route_every_layout<float>(GetParam());
    route_every_layout<double>(GetParam());
}

// The sizes include empty dimensions on each side and sizes on both sides of 64 rows. 63·64·65,
// 64·64·63, 64·64·64 and 65·63·65 sit around the 2^18 multiply-add count. The rest are single-row
// and single-column shapes.
INSTANTIATE_TEST_SUITE_P(Sizes, MatmulRouteTableTest,
                         testing::Values(Dims{0, 3, 4}, Dims{3, 0, 4}, Dims{3, 4, 0}, Dims{0, 0, 0}, Dims{1, 1, 1},
                                         Dims{1, 7, 5}, Dims{5, 7, 1}, Dims{2, 2, 2}, Dims{2, 1, 63}, Dims{65, 2, 1},
                                         Dims{63, 64, 65}, Dims{64, 64, 63}, Dims{64, 64, 64}, Dims{65, 63, 65},
                                         Dims{130, 5, 9}, Dims{64, 0, 70}, Dims{1, 65, 64}),
                         [](const testing::TestParamInfo<Dims>& info) { return "m" + dims_name(info.param); });

// With k = 0 every path is a no-op on C except the dot kernel's, which adds 0.0 (so −0.0 turns
// into +0.0) or writes it; overwriting clears C on every path.
TEST(MatmulRouteTest, ZeroDepthOnEveryRoute) {
    struct Row {
        Kind a, b, c;
        std::uint64_t m, n;
        bool dot;
    };
    // Each row names the route its layouts select. `dot` marks the routes expected to end in the
    // dot kernel, which is the only one that turns −0.0 into +0.0.
    const Row rows[] = {
        {Kind::row, Kind::col, Kind::row, 3, 4, true},      // dot
        {Kind::col, Kind::row, Kind::row, 3, 4, false},     // outer
        {Kind::col, Kind::col, Kind::row, 3, 3, true},      // both column-major: A copied, dot
        {Kind::col, Kind::col, Kind::row, 5, 3, true},      // m·k = k·n = 0: still A copied, dot
        {Kind::row, Kind::row, Kind::row, 3, 4, false},     // generic
        {Kind::row, Kind::row, Kind::strided, 3, 4, false}, // generic, row loop
        {Kind::row, Kind::col, Kind::row, 70, 5000, true},  // dot, m ≥ 64 (serial: no multiply-adds)
    };
    for (const Row& r : rows)
        for (Accumulate acc : both_modes) {
            SCOPED_TRACE(std::string(matrix_test::name_of(r.a)) + "/" + matrix_test::name_of(r.b) + "/" +
                         matrix_test::name_of(r.c) + " m=" + std::to_string(r.m) + " n=" + std::to_string(r.n));
            // A is m×0 and B is 0×n, so there are no terms to add. C begins as 9.0, and then its
            // logical elements are overwritten with −0.0.
            Placed<float> pa(r.a, r.m, 0, 1.0f), pb(r.b, 0, r.n, 1.0f), pc(r.c, r.m, r.n, 9.0f);
            pc.fill(std::vector<float>(r.m * r.n, -0.0f));
            auto cv = pc.view_mut();
            ASSERT_TRUE(route_matmul<float>(pa.view(), pb.view(), cv, acc).has_value());
            // Adding on a non-dot route must leave −0.0 bit for bit. Every other case expects
            // +0.0: overwriting clears C, and the dot kernel's −0.0 + 0.0 rounds to +0.0.
            const float want = acc == Accumulate::add && !r.dot ? -0.0f : 0.0f;
            for (float x : pc.logical()) ASSERT_TRUE(same_bits(x, want));
            EXPECT_EQ(pc.guards_changed(), 0u);
        }
}

// An exactly zero A[0, 1] meets an infinity in B's row 1: every route gives 0·inf = NaN in that
// column, serial and parallel, and the zero A[0, 2] before B's finite row 2 changes nothing.
TEST(MatmulRouteTest, ZeroBesideInfinityIsNaNOnEveryRoute) {
    // Each row gives a C layout function as well as kinds for A and B, so layouts that `Placed`
    // does not provide can be built here.
    struct Row {
        const char* route;
        Kind a, b;
        Layout<2> (*c_layout)(std::uint64_t, std::uint64_t);
        std::uint64_t m, n;
    };
    auto row_major = [](std::uint64_t m, std::uint64_t n) { return matrix_test::layout_of(Kind::row, m, n); };
    auto padded = [](std::uint64_t m, std::uint64_t n) { return matrix_test::layout_of(Kind::padded, m, n); };
    auto strided = [](std::uint64_t m, std::uint64_t n) { return matrix_test::layout_of(Kind::strided, m, n); };
    // Row i starts at (m−1−i)·n because the row stride is −n. For m = 3 and n = 4, row 0 starts at
    // 8 and row 2 at 0, so C's first row lies last in storage.
    auto reversed = [](std::uint64_t m, std::uint64_t n) {
        return Layout<2>{{m, n}, {-static_cast<std::int64_t>(n), 1}, (m - 1) * n};
    };
    // m·k·n from 2^18 on with 64 rows: the parallel forms.
    constexpr std::uint64_t wide = 1400;
    // For the parallel rows, 64·3·1400 = 268800 multiply-adds is at least 2^18, and m = 64 meets
    // the row minimum.
    const Row rows[] = {
        {"dot", Kind::row, Kind::col, row_major, 3, 4},
        {"outer", Kind::col, Kind::row, row_major, 3, 4},
        {"both column-major, m > n: B copied, outer", Kind::col, Kind::col, row_major, 5, 4},
        {"both column-major, m = n: A copied, dot", Kind::col, Kind::col, row_major, 4, 4},
        {"both column-major, m < n: A copied, dot", Kind::col, Kind::col, row_major, 3, 4},
        {"one C-contiguous row of A is also column-major: outer", Kind::row, Kind::row, row_major, 1, 4},
        {"generic, dense: tiled", Kind::row, Kind::row, row_major, 3, 4},
        {"generic, A copied to row-major: tiled", Kind::padded, Kind::row, row_major, 3, 4},
        {"generic, B copied to row-major: tiled", Kind::row, Kind::strided, row_major, 3, 4},
        {"generic, padded C: column path", Kind::row, Kind::row, padded, 3, 4},
        {"generic, reversed C: zero-skipping path", Kind::row, Kind::row, reversed, 3, 4},
        {"generic, C column stride 2: row loop", Kind::row, Kind::row, strided, 3, 4},
        {"generic, one row of padded C: row loop", Kind::row, Kind::row, padded, 1, 4},
        {"parallel outer", Kind::col, Kind::row, row_major, 64, wide},
        {"parallel dot", Kind::row, Kind::col, row_major, 64, wide},
        {"parallel row units, C column stride 2", Kind::row, Kind::row, strided, 64, wide},
    };
    const std::uint64_t k = 3;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.route);
        Placed<float> pa(r.a, r.m, k, 1.0f), pb(r.b, k, r.n, 1.0f);
        // In the logical row-major vectors, a[1] and a[2] are A[0,1] and A[0,2], and b[1·n + 2] is
        // B[1,2].
        std::vector<float> a(r.m * k, 1.0f), b(k * r.n, 2.0f);
        a[1] = 0.0f;
        a[2] = -0.0f;
        b[1 * r.n + 2] = std::numeric_limits<float>::infinity();
        pa.fill(a);
        pb.fill(b);
        const Layout<2> c_layout = r.c_layout(r.m, r.n);
        // Strides may be negative, so the largest storage index is found among C's four corners.
        // The storage is then sized to exactly cover it.
        std::uint64_t top = 0;
        for (std::uint64_t i : {std::uint64_t{0}, r.m - 1})
            for (std::uint64_t j : {std::uint64_t{0}, r.n - 1}) top = std::max(top, matrix_test::index_of(c_layout, i, j));
        std::vector<float> c_storage(top + 1, 9.0f);
        matrix_test::ArrayViewMut<float, 2> cv{c_storage.data(), c_layout, c_storage.size(), 0};
        ASSERT_TRUE(route_matmul<float>(pa.view(), pb.view(), cv, Accumulate::overwrite).has_value());
        // C[0,2] = 1·2 + 0·inf + (−0)·2. The 0·inf term is NaN.
        EXPECT_TRUE(std::isnan(c_storage[matrix_test::index_of(cv.layout, 0, 2)]));
        // The other columns of row 0 take 1·2 + 0·2 + (−0)·2 = 2. The zeros add nothing there,
        // whatever their sign.
        for (std::uint64_t j : {0, 1, 3}) EXPECT_EQ(c_storage[matrix_test::index_of(cv.layout, 0, j)], 2.0f) << j;
        // Row 1 has no zeros, so C[1,2] = 2 + inf + 2 = inf. This shows that the NaN stays in row
        // 0.
        if (r.m > 1) EXPECT_EQ(c_storage[matrix_test::index_of(cv.layout, 1, 2)], std::numeric_limits<float>::infinity());
    }
}

TEST(MatmulRouteTest, NaNEntryOfAReachesItsWholeRowOnEveryRoute) {
    for (Kind ka : all_kinds)
        for (Kind kb : all_kinds)
            for (Kind kc : all_kinds) {
                SCOPED_TRACE(std::string(matrix_test::name_of(ka)) + "/" + matrix_test::name_of(kb) + "/" +
                             matrix_test::name_of(kc));
                // A is 4×3 and B is 3×5, all ones, so every row of C without a NaN is 3. The NaN
                // at A[2,1] must reach all five entries of row 2 and no other row.
                Placed<float> pa(ka, 4, 3, 1.0f), pb(kb, 3, 5, 1.0f), pc(kc, 4, 5, 0.0f);
                std::vector<float> a(12, 1.0f);
                a[2 * 3 + 1] = std::numeric_limits<float>::quiet_NaN();
                pa.fill(a);
                pb.fill(std::vector<float>(15, 1.0f));
                auto cv = pc.view_mut();
                ASSERT_TRUE(route_matmul<float>(pa.view(), pb.view(), cv, Accumulate::overwrite).has_value());
                for (std::uint64_t i = 0; i < 4; ++i)
                    for (std::uint64_t j = 0; j < 5; ++j) EXPECT_EQ(std::isnan(pc.at(i, j)), i == 2) << i << "," << j;
            }
}

// k = 1 takes the outer kernel when overwriting and stays on the dot kernel when adding: either
// way the bits of the dot kernel, serial and parallel (products underflowing to −0, NaN payloads,
// 0·inf).
TEST(MatmulRouteTest, OneTermProductsGiveTheDotKernelsBits) {
    const auto values = matrix_test::one_term_values<float>();
    // 5·1·40 runs serially. 70·1·5000 = 350000 with 70 rows runs in parallel. The assert below
    // confirms that each size takes the form its label implies.
    for (const Dims& d : {Dims{5, 1, 40}, Dims{70, 1, 5000}})
        for (Accumulate acc : both_modes) {
            SCOPED_TRACE(dims_name(d) + (acc == Accumulate::add ? " add" : " overwrite"));
            ASSERT_EQ(runs_in_parallel(d.m, d.k, d.n), d.m >= 64);
            // A, B and the starting C step through the one-term values with different strides (1,
            // 7 and 5). This mixes which value meets which, including in the add mode.
            std::vector<float> a(d.m), b(d.n), c0(d.m * d.n);
            for (std::uint64_t i = 0; i < d.m; ++i) a[i] = values[i % values.size()];
            for (std::uint64_t j = 0; j < d.n; ++j) b[j] = values[(j * 7) % values.size()];
            for (std::uint64_t s = 0; s < c0.size(); ++s) c0[s] = values[(s * 5) % values.size()];
            Placed<float> pa(Kind::row, d.m, 1, 0.0f), pb(Kind::row, 1, d.n, 0.0f), routed(Kind::row, d.m, d.n, 0.0f),
                dot(Kind::row, d.m, d.n, 0.0f);
            pa.fill(a);
            pb.fill(b);
            routed.fill(c0);
            dot.fill(c0);
            auto rv = routed.view_mut(), dv = dot.view_mut();
            ASSERT_TRUE(route_matmul<float>(pa.view(), pb.view(), rv, acc).has_value());
            // The serial dot kernel, called directly on the same views and starting C, gives the
            // bits that every routed form must match.
            dot_outer_kernels::serial_dot_matmul<float>(pa.view(), pb.view(), dv, acc);
            const auto got = routed.logical(), want = dot.logical();
            for (std::size_t s = 0; s < got.size(); ++s) ASSERT_TRUE(same_bits(got[s], want[s])) << s;
            EXPECT_EQ(routed.guards_changed(), 0u);
        }
}

// Errors come from validation only, before anything is written; the generic path's second
// validation sees the copies, which always fit.
TEST(MatmulRouteTest, ValidationErrorsLeaveCUntouched) {
    // The padded A is 2×3 but B has four rows, so validation must report a shape mismatch before
    // choosing a route.
    Placed<float> pa(Kind::padded, 2, 3, 1.0f), pb(Kind::row, 4, 5, 1.0f), pc(Kind::row, 2, 5, 3.0f);
    auto cv = pc.view_mut();
    auto r = route_matmul<float>(pa.view(), pb.view(), cv, Accumulate::overwrite);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display(r.error()), "Shape mismatch: lhs [2, 3], rhs [4, 5]");
    // With dimensions that now fit, the shared-window flag alone must cause a refusal.
    cv.window_shared = 1;
    Placed<float> pb_ok(Kind::row, 3, 5, 1.0f);
    r = route_matmul<float>(pa.view(), pb_ok.view(), cv, Accumulate::overwrite);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display(r.error()),
              "Storage error: matmul output must exclusively own its storage window (interleaved iterator-yielded "
              "sub-views are rejected)");
    // `pc` was never filled, so every storage element, guards included, still holds the
    // constructor's 3.0. Neither failed call may have written anything.
    for (float x : pc.storage) EXPECT_EQ(x, 3.0f);
}

// A product run in parallel equals, bit for bit, the same product whose units all run inline on
// the calling thread (inside an indexed region, as in a worker's chunk).
TEST(MatmulRouteTest, ParallelProductIsBitIdenticalToItsInlineRun) {
    struct Row {
        const char* route;
        Kind a, b, c;
    };
    const Row rows[] = {{"dot", Kind::row, Kind::col, Kind::row},
                        {"outer", Kind::col, Kind::row, Kind::row},
                        {"generic, tiled", Kind::row, Kind::row, Kind::row},
                        {"generic, grouped", Kind::row, Kind::row, Kind::padded},
                        {"generic, row units", Kind::row, Kind::row, Kind::strided}};
    // 203·71·97 = 1398061 multiply-adds over 203 rows is well past the parallel rule, so the first
    // run must use the executor.
    const std::uint64_t m = 203, k = 71, n = 97;
    const auto a = matrix_test::uniform_values<double>(m * k, 21), b = matrix_test::uniform_values<double>(k * n, 22);
    const auto c0 = matrix_test::uniform_values<double>(m * n, 23);
    const auto overwritten = matrix_test::reference_product<double>(a, b, {}, m, k, n);
    const auto added = matrix_test::reference_product(a, b, c0, m, k, n);
    const auto scale = matrix_test::magnitude_product(a, b, m, k, n);
    for (const Row& r : rows)
        for (Accumulate acc : both_modes) {
            SCOPED_TRACE(r.route);
            // `fanned` and `inline_run` share layout and starting values. Any difference between
            // them can only come from how the units were scheduled.
            Placed<double> pa(r.a, m, k, 0.0), pb(r.b, k, n, 0.0), fanned(r.c, m, n, 0.0), inline_run(r.c, m, n, 0.0);
            pa.fill(a);
            pb.fill(b);
            fanned.fill(c0);
            inline_run.fill(c0);
            auto fv = fanned.view_mut(), iv = inline_run.view_mut();
            const std::uint64_t before = matrix_test::executor_chunks();
            ASSERT_TRUE(route_matmul<double>(pa.view(), pb.view(), fv, acc).has_value());
            const std::uint64_t middle = matrix_test::executor_chunks();
            {
                // Inside an indexed region every unit runs on the calling thread. The checks that
                // follow expect the counter to stay at `middle`.
                const auto region = indexed::IndexedRegionGuard::enter();
                ASSERT_TRUE(route_matmul<double>(pa.view(), pb.view(), iv, acc).has_value());
            }
            EXPECT_GT(middle, before);
            EXPECT_EQ(matrix_test::executor_chunks(), middle);
            const auto x = fanned.logical(), y = inline_run.logical();
            for (std::size_t s = 0; s < x.size(); ++s) ASSERT_TRUE(same_bits(x[s], y[s])) << s;
            const auto& want = acc == Accumulate::add ? added : overwritten;
            // The parallel result must also be close to the exact product. The bound grows with k
            // and with `magnitude_product` at each entry; the +1 keeps a nonzero margin where that
            // magnitude is zero.
            for (std::size_t s = 0; s < x.size(); ++s)
                ASSERT_LE(std::abs(x[s] - want[s]), 2.0 * k * 0x1p-52 * (scale[s] + 1.0)) << s;
        }
}

// Fewer than 64 rows stay off the executor but for dense products whose B is packed and whose
// multiply-adds reach tuning::short_split_min_multiply_adds: those are split over B's column
// panels, with the bits of their run inside an indexed region, where every unit runs inline.
template <class T>
void expect_short_split(const char* what, std::uint64_t m, std::uint64_t k, std::uint64_t n, Kind c_kind, bool split) {
    SCOPED_TRACE(std::string(what) + " " + dims_name({m, k, n}) + (sizeof(T) == 8 ? " double" : " float"));
    const auto a = matrix_test::uniform_values<T>(m * k, 41);
    const auto b = matrix_test::uniform_values<T>(k * n, 42);
    // Only C's layout varies, and it starts at 1 in both buffers. The product overwrites it, so
    // the two runs compare from equal starting states.
    Placed<T> pa(Kind::row, m, k, T(0)), pb(Kind::row, k, n, T(0)), fanned(c_kind, m, n, T(1)),
        inline_run(c_kind, m, n, T(1));
    pa.fill(a);
    pb.fill(b);
    auto fv = fanned.view_mut(), iv = inline_run.view_mut();
    const std::uint64_t before = matrix_test::executor_chunks();
    ASSERT_TRUE(route_matmul<T>(pa.view(), pb.view(), fv, Accumulate::overwrite).has_value());
    // `split` states whether this short product must hand chunks to the executor. A false value
    // asserts that it stays entirely on the calling thread.
    EXPECT_EQ(matrix_test::executor_chunks() != before, split);
    {
        const auto region = indexed::IndexedRegionGuard::enter();
        ASSERT_TRUE(route_matmul<T>(pa.view(), pb.view(), iv, Accumulate::overwrite).has_value());
    }
    const auto x = fanned.logical(), y = inline_run.logical();
    for (std::size_t s = 0; s < x.size(); ++s) ASSERT_TRUE(same_bits(x[s], y[s])) << s;
    EXPECT_EQ(fanned.guards_changed(), 0u);
}

TEST(MatmulRouteTest, ShortDenseProductsSplitOverBsPanels) {
    // 2·512·256 = 262144, exactly 2^18 multiply-adds, so two rows are enough when B is packed.
    expect_short_split<float>("two rows of a packed B", 2, 512, 256, Kind::row, true);
    expect_short_split<float>("63 rows", 63, 600, 300, Kind::row, true);
    expect_short_split<float>("one row: the row loop", 1, 4096, 4096, Kind::row, false);
    // 63·400·300 = 7560000 passes the count but expects no split, so the count alone does not
    // decide it: B must also be packed.
    expect_short_split<float>("B below the packing threshold", 63, 400, 300, Kind::row, false);
    expect_short_split<float>("k below the tiled bound", 63, 31, 8000, Kind::row, false);
    expect_short_split<float>("C not dense", 63, 600, 300, Kind::padded, false);
    // A packed float64 B of 300 × 240: 4 rows reach 2^18 multiply-adds, 3 do not.
    static_assert(kavrel_ops::domain::tuning::short_split_min_multiply_adds == std::uint64_t{1} << 18);
    // 4·300·240 = 288000 reaches 2^18 = 262144. 3·300·240 = 216000 does not.
    expect_short_split<double>("rows that reach the count", 4, 300, 240, Kind::row, true);
    expect_short_split<double>("one row fewer", 3, 300, 240, Kind::row, false);
}

// Products started on executor workers run inline: three products, each large enough to fan
// out, computed by the three items of one parallel call, hand the executor no further chunks.
TEST(MatmulRouteTest, ProductsInsideExecutorItemsDoNotFanOutAgain) {
    // On its own, each product (96 rows, 96·64·64 = 393216 multiply-adds) passes the parallel
    // rule. Any chunks beyond the outer call's would therefore come from a product fanning out
    // again.
    const std::uint64_t m = 96, k = 64, n = 64;
    const auto a = matrix_test::small_integers<float>(m * k, 31), b = matrix_test::small_integers<float>(k * n, 32);
    std::vector<Placed<float>> outputs;
    for (int t = 0; t < 3; ++t) outputs.emplace_back(Kind::row, m, n, 0.0f);
    Placed<float> pa(Kind::row, m, k, 0.0f), pb(Kind::row, k, n, 0.0f);
    pa.fill(a);
    pb.fill(b);
    const std::uint64_t before = matrix_test::executor_chunks();
    dravik_parallel::ops::for_each_index_with<dravik_parallel::policy::Parallel>(3, [&](std::uint64_t t) {
        auto cv = outputs[t].view_mut();
        // A failed product is raised through `fail_invariant` inside the worker item instead of
        // through a test assertion.
        if (!route_matmul<float>(pa.view(), pb.view(), cv, Accumulate::overwrite))
            kavrel::domain::error::fail_invariant("product failed");
    });
    // Only the three-item outer call may add chunks, at most two. Each product's own units must
    // run inline on the worker that started it.
    EXPECT_LE(matrix_test::executor_chunks() - before, 2u);  // the outer call's own chunks at most
    const auto want = matrix_test::reference_product<float>(a, b, {}, m, k, n);
    for (auto& out : outputs) {
        const auto got = out.logical();
        for (std::size_t s = 0; s < got.size(); ++s) ASSERT_EQ(static_cast<double>(got[s]), want[s]);
    }
}

}  // namespace
