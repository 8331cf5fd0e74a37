// Several threads running matrix products on the global executor at once: large products on
// every router family and every output path, and batched products of many items (on the
// executor) and of a few large items (each fanning out), every result checked exactly; batched
// products whose items fail on several threads at once, each reporting one error; products split
// into panel units of a few rows, whose participants race to pack each panel, while the callers
// race for the process's kept panel buffer; short products split over their columns, whose runs
// claim panel buffers of their own; products started inside executor items; and
// forked children running products while the kept buffer is free or held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_testing/deadline.hpp"
#include "kavrel/application/view/immutable.hpp"
#include "kavrel/application/view/mutable_core.hpp"
#include "kavrel/domain/error/error.hpp"
#include "dravik_parallel/ops.hpp"
#include "kavrel_ops/application/matrix/api.hpp"
#include "kavrel_ops/application/matrix/generic_kernel.hpp"
#include "kavrel_ops/domain/scalar/contract.hpp"
#include "kavrel_ops/domain/scalar/cpu_features.hpp"
#include "kavrel_ops/domain/scalar/shared_panels.hpp"
#include "ostrel_testing/process.hpp"
#include "zubrin_testing/bits.hpp"

namespace {

using kavrel::application::view::immutable::ArrayView;
using kavrel::application::view::mutable_core::ArrayViewMut;
using kavrel::domain::layout::Layout;
using kavrel_ops::application::matrix::api::batched_matmul;
using kavrel_ops::application::matrix::api::matmul_with_tile_policy;
using kavrel_ops::application::matrix::types::Accumulate;
using kavrel_ops::application::matrix::types::MatmulDims;
namespace gk = kavrel_ops::application::matrix::generic_kernel;

constexpr unsigned callers = 5;

std::vector<float> small_integers(std::uint64_t count, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(-2, 2);
    std::vector<float> v(count);
    for (auto& x : v) x = static_cast<float>(pick(gen));
    return v;
}

std::int64_t signed_of(std::uint64_t x) { return static_cast<std::int64_t>(x); }

// One m×k by k×n product with A, B and C in the layouts the variant picks; false on a wrong
// element.
bool checked_product(unsigned variant, std::uint32_t seed) {
    const std::uint64_t m = 96 + variant, k = 64, n = 80;
    const auto a = small_integers(m * k, seed), b = small_integers(k * n, seed + 1);
    std::vector<float> a_buf(m * k), b_buf(k * n), c_buf(2 * m * n, 0.0f);
    const bool a_col = variant & 1, b_col = variant & 2;
    for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t p = 0; p < k; ++p) a_buf[a_col ? i + p * m : i * k + p] = a[i * k + p];
    for (std::uint64_t p = 0; p < k; ++p)
        for (std::uint64_t j = 0; j < n; ++j) b_buf[b_col ? p + j * k : p * n + j] = b[p * n + j];
    const ArrayView<float, 2> av{a_buf.data(), a_buf.size(),
                                 {{m, k}, {a_col ? 1 : signed_of(k), a_col ? signed_of(m) : 1}, 0}};
    const ArrayView<float, 2> bv{b_buf.data(), b_buf.size(),
                                 {{k, n}, {b_col ? 1 : signed_of(n), b_col ? signed_of(k) : 1}, 0}};
    // C row-major, column-major or every other row.
    const unsigned c_kind = variant % 3;
    const Layout<2> lc = c_kind == 0   ? Layout<2>{{m, n}, {signed_of(n), 1}, 0}
                         : c_kind == 1 ? Layout<2>{{m, n}, {1, signed_of(m)}, 0}
                                       : Layout<2>{{m, n}, {2 * signed_of(n), 1}, 0};
    ArrayViewMut<float, 2> cv{c_buf.data(), lc, c_buf.size(), 0};
    if (!matmul_with_tile_policy<float>(av, bv, cv, Accumulate::overwrite)) return false;
    for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t j = 0; j < n; ++j) {
            float want = 0.0f;
            for (std::uint64_t p = 0; p < k; ++p) want += a[i * k + p] * b[p * n + j];
            const auto at = static_cast<std::int64_t>(i) * lc.strides[0] + static_cast<std::int64_t>(j) * lc.strides[1];
            if (c_buf[static_cast<std::size_t>(at)] != want) return false;
        }
    return true;
}

bool checked_batch(std::uint64_t count, std::uint64_t size, std::uint32_t seed) {
    const auto a = small_integers(count * size * size, seed), b = small_integers(size * size, seed + 1);
    std::vector<float> out(count * size * size, 0.0f);
    const auto s = signed_of(size);
    const ArrayView<float, 3> av{a.data(), a.size(), {{count, size, size}, {s * s, s, 1}, 0}};
    const ArrayView<float, 3> bv{b.data(), b.size(), {{1, size, size}, {s * s, s, 1}, 0}};
    ArrayViewMut<float, 3> ov{out.data(), {{count, size, size}, {s * s, s, 1}, 0}, out.size(), 0};
    if (!batched_matmul(av, bv, ov)) return false;
    for (std::uint64_t t = 0; t < count; t += 97)
        for (std::uint64_t i = 0; i < size; ++i)
            for (std::uint64_t j = 0; j < size; ++j) {
                float want = 0.0f;
                for (std::uint64_t p = 0; p < size; ++p) want += a[(t * size + i) * size + p] * b[p * size + j];
                if (out[(t * size + i) * size + j] != want) return false;
            }
    return true;
}

TEST(MatrixStressTest, ManyCallersRunProductsAtOnce) {
    std::atomic<int> wrong{0};
    ostrel_testing::run_threads(
        callers,
        [&](unsigned t) {
            for (unsigned r = 0; r < 6; ++r) {
                if (!checked_product(t + r, 100 * t + r)) wrong.fetch_add(1);
                if (!checked_batch(1500, 4, 7 * t + r)) wrong.fetch_add(1);
                if (!checked_batch(3, 80, 11 * t + r)) wrong.fetch_add(1);
            }
        },
        "concurrent matrix products");
    EXPECT_EQ(wrong.load(), 0);
}

// Every item whose index is a multiple of 7 fails (items are told apart by their A offset; A's
// batch stride is 4).
kavrel::domain::error::Result<void> every_seventh_fails(const ArrayView<float, 2>& a, const ArrayView<float, 2>& b,
                                                        ArrayViewMut<float, 2>& c) {
    const std::uint64_t item = a.layout.offset / 4;
    if (item % 7 == 0) return kavrel::domain::error::storage_error("item " + std::to_string(item));
    return matmul_with_tile_policy<float>(a, b, c, Accumulate::overwrite);
}

TEST(MatrixStressTest, ConcurrentItemFailuresReportOneErrorEach) {
    std::atomic<int> wrong{0};
    ostrel_testing::run_threads(
        callers,
        [&](unsigned t) {
            const std::uint64_t count = 4000;
            const auto a = small_integers(count * 4, t), b = small_integers(4, t + 1);
            const ArrayView<float, 3> av{a.data(), a.size(), {{count, 2, 2}, {4, 2, 1}, 0}};
            const ArrayView<float, 3> bv{b.data(), b.size(), {{1, 2, 2}, {4, 2, 1}, 0}};
            for (unsigned r = 0; r < 10; ++r) {
                std::vector<float> storage(count * 4, 0.0f);
                ArrayViewMut<float, 3> ov{storage.data(), {{count, 2, 2}, {4, 2, 1}, 0}, storage.size(), 0};
                const auto result =
                    kavrel_ops::application::matrix::api::detail::batched_matmul_with(av, bv, ov, every_seventh_fails);
                if (result) {
                    wrong.fetch_add(1);
                    continue;
                }
                const std::string text = kavrel::domain::error::display(result.error());
                const std::uint64_t item = std::stoull(text.substr(text.rfind(' ') + 1));
                if (item % 7 != 0 || item >= count) wrong.fetch_add(1);
            }
        },
        "concurrent failing batched products");
    EXPECT_EQ(wrong.load(), 0);
}

// A dense product whose B reaches the packing threshold, so that a parallel run splits it into
// panel units, with its serial result to compare against. Values spread over many binades, so
// any change of summation order shows in the bits.
struct PanelProduct {
    std::uint64_t m = 64, k = 520, n = 300;
    std::vector<float> a, b, want;

    explicit PanelProduct(std::uint32_t seed, std::uint64_t rows = 64, std::uint64_t columns = 300)
        : m(rows), n(columns), a(m * k), b(k * n), want(m * n, 0.0f) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::uniform_int_distribution<int> exponent(-10, 10);
        for (float& x : a) x = std::ldexp(unit(gen), exponent(gen));
        for (float& x : b) x = std::ldexp(unit(gen), exponent(gen));
        gk::serial_matmul(a.data(), b.data(), want.data(), dims());
    }
    MatmulDims dims() const {
        return {m, k, n, static_cast<std::int64_t>(k), 1, static_cast<std::int64_t>(n), 1,
                static_cast<std::int64_t>(n), 1, 0, 0, 0};
    }
    // Through the Python functions' entry: parallel (m ≥ 64, or split over B's columns below) on
    // the executor, inline on a worker.
    bool matches_through_the_entry() const {
        std::vector<float> c(m * n, -1.0f);
        const ArrayView<float, 2> av{a.data(), a.size(), {{m, k}, {signed_of(k), 1}, 0}};
        const ArrayView<float, 2> bv{b.data(), b.size(), {{k, n}, {signed_of(n), 1}, 0}};
        ArrayViewMut<float, 2> cv{c.data(), {{m, n}, {signed_of(n), 1}, 0}, c.size(), 0};
        return matmul_with_tile_policy<float>(av, bv, cv, Accumulate::overwrite) && same(c);
    }
    bool same(const std::vector<float>& c) const {
        for (std::size_t i = 0; i < c.size(); ++i)
            if (!zubrin_testing::bits::same_bits(c[i], want[i])) return false;
        return true;
    }
};

// Units of three rows: several participants of each product meet on every panel, one packing it
// and the others waiting for it or reading it; the callers' products take the kept buffer in turn
// or buffers of their own.
void race_panel_units(unsigned threads, unsigned rounds, std::uint64_t rows, std::uint64_t columns) {
    gk::detail::set_panel_unit_rows(3);
    std::atomic<int> wrong{0};
    ostrel_testing::run_threads(
        threads,
        [&](unsigned t) {
            const PanelProduct p(40 + t, rows, columns);
            for (unsigned r = 0; r < rounds; ++r) {
                std::vector<float> c(p.m * p.n, std::numeric_limits<float>::quiet_NaN());
                gk::parallel_matmul(p.a.data(), p.b.data(), c.data(), p.dims(), true);
                if (!p.same(c)) wrong.fetch_add(1);
                if (!p.matches_through_the_entry()) wrong.fetch_add(1);
            }
        },
        "products racing over their panels");
    gk::detail::set_panel_unit_rows(0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(MatrixStressTest, PanelUnitsRaceToPackWhileCallersRaceForTheKeptBuffer) { race_panel_units(callers, 8, 64, 300); }

// The same on the portable path, whose panels are read and written element by element, so that
// ThreadSanitizer sees every access to them (it does not follow the wide vector accesses of the
// other paths).
TEST(MatrixStressTest, PanelUnitsRaceToPackOnThePortablePath) {
    namespace cf = kavrel_ops::domain::scalar::cpu_features;
    cf::detail::force_feature_word(cf::detected_marker);
    race_panel_units(3, 3, 24, 12 * 21 + 7);
    cf::detail::force_feature_word(0);
}

// Short products (fewer than 64 rows) from several callers at once, each split over B's column
// panels, its runs claiming panel buffers of its own while the callers race for the process's
// kept buffer that holds them.
void race_column_splits(unsigned threads, unsigned rounds, std::uint64_t columns) {
    std::atomic<int> wrong{0};
    ostrel_testing::run_threads(
        threads,
        [&](unsigned t) {
            const PanelProduct p(60 + t, t % 2 ? 40 : 9, columns);
            if (!gk::splits_over_panels<float>(p.dims())) {
                wrong.fetch_add(1000);  // the shapes no longer reach the split
                return;
            }
            for (unsigned r = 0; r < rounds; ++r) {
                std::vector<float> c(p.m * p.n, std::numeric_limits<float>::quiet_NaN());
                gk::column_split_matmul(p.a.data(), p.b.data(), c.data(), p.dims(), true);
                if (!p.same(c)) wrong.fetch_add(1);
                if (!p.matches_through_the_entry()) wrong.fetch_add(1);
            }
        },
        "short products split over their columns");
    EXPECT_EQ(wrong.load(), 0);
}

TEST(MatrixStressTest, ShortProductsSplitOverColumnsWhileCallersRaceForTheirBuffers) {
    race_column_splits(callers, 8, 300);
}

// The same on the portable path, for ThreadSanitizer (as above).
TEST(MatrixStressTest, ShortProductsSplitOverColumnsOnThePortablePath) {
    namespace cf = kavrel_ops::domain::scalar::cpu_features;
    cf::detail::force_feature_word(cf::detected_marker);
    race_column_splits(3, 3, 12 * 21 + 7);
    cf::detail::force_feature_word(0);
}

// Threads computing over one plan at once, each over every panel for its own rows, all in the
// same order and released together: each panel is packed by one of them while the others wait for
// it. Threads of 7 rows (which pack with their first row group) beside threads of one row (which
// would read the panel faster than it is packed, were they not held back), and a new B each
// round, so that a panel read too early holds the last round's values (the kept buffer is
// reused): every block must get the bits of its own tiled_gemm call.
void threads_pack_one_plan_together(std::uint64_t k, std::uint64_t n, unsigned rounds) {
    namespace sp = kavrel_ops::domain::scalar::shared_panels;
    using kavrel_ops::domain::scalar::contract::Scalar;
    constexpr unsigned threads = 6;
    const auto rows_of = [](unsigned t) -> std::uint64_t { return t % 2 == 0 ? 7 : 1; };
    const auto first_row = [](unsigned t) -> std::uint64_t { return t / 2 * 8 + (t % 2 == 0 ? 0 : 7); };
    const std::uint64_t m = threads / 2 * 8;
    std::mt19937 gen(121);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> a(m * k), b(k * n), want(m * n), got(m * n);
    for (float& x : a) x = std::ldexp(unit(gen), static_cast<int>(gen() % 21) - 10);
    for (unsigned round = 0; round < rounds; ++round) {
        for (float& x : b) x = std::ldexp(unit(gen), static_cast<int>(gen() % 21) - 10);
        std::fill(want.begin(), want.end(), 1.5f);
        std::fill(got.begin(), got.end(), 1.5f);
        Scalar<float>::tiled_gemm(a, b, want, m, n, k);
        auto panels = sp::plan_shared_panels<float>(b, 32, n, k);
        ASSERT_TRUE(panels.has_value());
        std::atomic<unsigned> ready{0};
        ostrel_testing::run_threads(
            threads,
            [&](unsigned t) {
                ready.fetch_add(1);
                while (ready.load() != threads) {
                }
                const std::uint64_t rows = rows_of(t);
                const auto a_rows = std::span<const float>(a).subspan(first_row(t) * k, rows * k);
                const auto c_rows = std::span<float>(got).subspan(first_row(t) * n, rows * n);
                for (std::uint64_t q = 0; q < panels->count; ++q) sp::panel_product<float>(a_rows, *panels, c_rows, rows, q);
                sp::remainder_product<float>(a_rows, *panels, c_rows, rows);
            },
            "threads packing one plan");
        std::size_t differ = 0;
        for (std::size_t i = 0; i < want.size(); ++i) differ += !zubrin_testing::bits::same_bits(got[i], want[i]);
        EXPECT_EQ(differ, 0u) << "round " << round;
    }
}

TEST(MatrixStressTest, ThreadsPackingOnePlanTogetherGetTheirBlocksBits) { threads_pack_one_plan_together(2048, 300, 8); }

// The same on the portable path, for ThreadSanitizer (as above).
TEST(MatrixStressTest, ThreadsPackingOnePlanTogetherOnThePortablePath) {
    namespace cf = kavrel_ops::domain::scalar::cpu_features;
    cf::detail::force_feature_word(cf::detected_marker);
    threads_pack_one_plan_together(512, 12 * 21 + 7, 3);
    cf::detail::force_feature_word(0);
}

// Products started inside executor items run inline on their thread, several at once, each as one
// product over all its rows.
TEST(MatrixStressTest, ProductsInsideExecutorItemsKeepTheirBits) {
    std::vector<PanelProduct> products;
    for (std::uint32_t s = 0; s < 4; ++s) products.emplace_back(70 + s);
    std::atomic<int> wrong{0};
    ostrel_testing::run_threads(
        2,
        [&](unsigned) {
            for (unsigned r = 0; r < 3; ++r) {
                dravik_parallel::ops::for_each_index_with<dravik_parallel::policy::Parallel>(
                    24, [&](std::uint64_t i) { wrong.fetch_add(!products[i % 4].matches_through_the_entry()); });
            }
        },
        "products inside executor items");
    EXPECT_EQ(wrong.load(), 0);
}

// A child forked while the kept buffer waits in its slot takes that copy; one forked while
// another thread holds the buffer finds the slot empty and takes a buffer of its own. Either
// child runs products on a pool it builds, with the parent's bits, and leaves.
[[noreturn]] void fork_with_the_kept_buffer_free_and_held() {
    const PanelProduct p(90);
    int failures = !p.matches_through_the_entry();  // the pool exists and a buffer is kept
    const auto child_runs_products = [&] {
        pid_t child = fork();
        if (child == 0) _exit(p.matches_through_the_entry() && p.matches_through_the_entry() ? 0 : 1);
        return child > 0 &&
               ostrel_testing::child_exit_code(child, std::chrono::seconds(60), "a forked child's products") == 0;
    };
    failures += !child_runs_products();
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        const auto held = kavrel_ops::domain::scalar::shared_panels::PanelStorage<float>::take(1000);
        holding.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ostrel_testing::wait_until([&] { return holding.load(); }, "a thread taking the kept buffer");
    failures += !child_runs_products();
    failures += !p.matches_through_the_entry();  // the parent beside the held buffer
    release.store(true);
    holder.join();
    failures += !p.matches_through_the_entry();
    std::fflush(stdout);
    _exit(failures == 0 && !testing::Test::HasFailure() ? 0 : 1);
}

TEST(MatrixStressTest, ForkedChildrenRunProductsWithTheKeptBufferFreeOrHeld) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fork_with_the_kept_buffer_free_and_held(), testing::ExitedWithCode(0), "");
}

}  // namespace
