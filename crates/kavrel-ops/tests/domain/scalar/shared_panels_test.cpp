#include "kavrel_ops/domain/scalar/shared_panels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dravik_executor/schedule/runtime/worker/indexed.hpp"
#include "kavrel_ops/application/matrix/generic_kernel.hpp"
#include "kavrel_ops/application/matrix/types.hpp"
#include "kavrel_ops/domain/scalar/contract.hpp"
#include "kavrel_ops/domain/tuning.hpp"
#include "ostrel_local/alloc.hpp"
#include "ostrel_local/free.hpp"
#include "support/scalar.hpp"
#include "zubrin_simd_core/vec/aligned.hpp"

namespace {

namespace sp = kavrel_ops::domain::scalar::shared_panels;
namespace gk = kavrel_ops::application::matrix::generic_kernel;
namespace aligned = zubrin_simd_core::vec::aligned::detail;
namespace indexed = dravik_executor::schedule::runtime::worker::indexed;
using kavrel_ops::application::matrix::types::MatmulDims;
using kavrel_ops::domain::scalar::contract::Scalar;
using scalar_test::Inputs;
using scalar_test::make_inputs;
using scalar_test::same_bits;

class SharedPanelsTest : public scalar_test::ForcedPathTest {};

// A rows × cols operand of mixed values with special ones placed so that most of a long product
// stays finite (scalar_test's specials, spread everywhere, make every row NaN): a NaN, +inf and
// −inf in rows 1 to 3, and every seventh element a subnormal or a signed zero.
template <class T>
std::vector<T> sprinkled(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    std::vector<T> v = make_inputs<T>(rows * cols, Inputs::mixed, seed);
    for (std::size_t i = 0; i < v.size(); i += 7) v[i] = (i / 7) % 3 == 0 ? T(-0.0) : std::numeric_limits<T>::denorm_min() * T(i % 5 + 1) * (i % 2 ? T(-1) : T(1));
    const T specials[] = {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                          -std::numeric_limits<T>::infinity()};
    for (std::size_t r = 1; r <= 3 && r < rows && cols > 0; ++r) v[r * cols + (2 * r + 1) % cols] = specials[r - 1];
    return v;
}

// Allocation hooks that refuse every request above a size (counting the refusals, from any
// thread) and serve the others from the thread allocator, for one scope.
class RefusedAbove {
public:
    explicit RefusedAbove(std::size_t bytes) {
        limit.store(bytes);
        refused.store(0);
        largest.store(0);
        aligned::set_allocation_hooks(&hooks);
    }
    RefusedAbove(const RefusedAbove&) = delete;
    RefusedAbove& operator=(const RefusedAbove&) = delete;
    ~RefusedAbove() { aligned::set_allocation_hooks(nullptr); }
    static std::uint64_t refusals() { return refused.load(); }
    // The largest request, served or refused.
    static std::size_t largest_request() { return largest.load(); }

private:
    static void* allocate(std::size_t bytes, std::size_t alignment) {
        for (std::size_t seen = largest.load(); seen < bytes && !largest.compare_exchange_weak(seen, bytes);) {}
        if (bytes > limit.load()) {
            refused.fetch_add(1);
            return nullptr;
        }
        return ostrel_local::alloc::thread_alloc(bytes, alignment);
    }
    static void free(void* storage, std::size_t bytes, std::size_t alignment) {
        ostrel_local::free::thread_free(storage, bytes, alignment);
    }
    static inline std::atomic<std::size_t> limit{0};
    static inline std::atomic<std::uint64_t> refused{0};
    static inline std::atomic<std::size_t> largest{0};
    static constexpr aligned::AllocationHooks hooks{allocate, free};
};

struct Shape {
    std::uint64_t m, n, k;
};

// The blocks of one product over B read its shared panels: each block gets exactly the bits of
// its own tiled_gemm call, which packs B itself; so do the units of a split product, one panel
// (or the columns past the last) times a few rows, taken in any order, each panel packed by
// whichever unit comes first. Shapes at the packing threshold (float 256 × 512 packs, 255 × 514
// does not; double 256 × 256 and 255 × 257), n around every path's panel width (6, 12, 24, 64)
// and blocks of 16 to 32 rows, a short block of 5 taking the one-vector path.
template <class T>
void expect_blocks_match_tiled_gemm(const std::vector<Shape>& shapes) {
    std::size_t packed_shapes = 0;
    for (const Shape& s : shapes) {
        SCOPED_TRACE("m " + std::to_string(s.m) + " n " + std::to_string(s.n) + " k " + std::to_string(s.k));
        const auto a = make_inputs<T>(s.m * s.k, Inputs::mixed, s.m + 1);
        const auto b = make_inputs<T>(s.k * s.n, Inputs::mixed, s.n + 2);
        const auto c0 = make_inputs<T>(s.m * s.n, Inputs::mixed, s.k + 3);
        std::vector<T> want = c0, got = c0, units = c0;
        Scalar<T>::tiled_gemm(a, b, want, s.m, s.n, s.k);
        // Planned for blocks of 32 rows; a shorter block reads the same record.
        auto panels = sp::plan_shared_panels<T>(b, 32, s.n, s.k);
        ASSERT_EQ(panels.has_value(), s.n * s.k * sizeof(T) >= 524288);
        if (!panels) continue;
        ++packed_shapes;
        sp::tiled_gemm_shared<T>(a, *panels, got, s.m);
        // Units from the last panel back, row blocks of 1, 2 (below the tile's rows, packing by a
        // copy of its own when first) and the rest, over panels packed afresh.
        auto fresh = sp::plan_shared_panels<T>(b, 32, s.n, s.k);
        ASSERT_TRUE(fresh.has_value());
        for (std::uint64_t part = fresh->count + 1; part-- > 0;) {
            for (const auto& [first, last] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {1, 3}, {3, s.m}}) {
                const auto a_rows = std::span<const T>(a).subspan(first * s.k, (last - first) * s.k);
                const auto c_rows = std::span<T>(units).subspan(first * s.n, (last - first) * s.n);
                if (part < fresh->count) {
                    sp::panel_product(a_rows, *fresh, c_rows, last - first, part);
                } else {
                    sp::remainder_product(a_rows, *fresh, c_rows, last - first);
                }
            }
        }
        for (const auto* result : {&got, &units}) {
            std::size_t differ = 0;
            for (std::size_t i = 0; i < want.size(); ++i) differ += !same_bits((*result)[i], want[i]);
            EXPECT_EQ(differ, 0u);
        }
    }
    EXPECT_GT(packed_shapes, 0u);
}

TEST_P(SharedPanelsTest, BlocksGetTheBitsOfTheirOwnTiledGemm) {
    if (GetParam() == scalar_test::cf::KernelPath::portable) {
        // One fma call per element step, slow on CPUs without FMA (and under emulation): the
        // smallest packing shapes, with remainder columns past the portable panels of 12 and 6.
        expect_blocks_match_tiled_gemm<float>({{16, 12 * 21 + 7, 512}});
        expect_blocks_match_tiled_gemm<double>({{16, 6 * 43 + 1, 256}});
        return;
    }
    expect_blocks_match_tiled_gemm<float>({{32, 256, 512}, {16, 255, 514}, {17, 300, 520}, {31, 263, 520},
                                           {32, 280, 520}, {5, 300, 520}, {32, 64 * 5 + 17, 400}});
    expect_blocks_match_tiled_gemm<double>({{32, 256, 256}, {16, 255, 257}, {17, 221, 300}, {31, 230, 300},
                                            {32, 239, 300}, {5, 240, 300}, {32, 24 * 9 + 5, 300}});
}

// The generic kernel's dense products, serial and in units, with one packed B for all blocks (and
// for all items of a batch that share B): the bits of one tiled_gemm call per block of 32 rows.
TEST_P(SharedPanelsTest, DenseProductsMatchOneTiledGemmPerBlock) {
    // The drivers do not depend on the path; the portable panels are covered above.
    if (GetParam() == scalar_test::cf::KernelPath::portable) GTEST_SKIP() << "drivers tested on the vector paths";
    for (const Shape& s : {Shape{100, 300, 520}, Shape{64, 257, 512}, Shape{33, 280, 480}}) {
        SCOPED_TRACE("m " + std::to_string(s.m) + " n " + std::to_string(s.n));
        const auto a = make_inputs<float>(s.m * s.k, Inputs::mixed, 7);
        const auto b = make_inputs<float>(s.k * s.n, Inputs::mixed, 8);
        std::vector<float> want(s.m * s.n, 0.0f);
        for (std::uint64_t r = 0; r < s.m; r += 32) {
            const std::uint64_t rows = std::min<std::uint64_t>(32, s.m - r);
            Scalar<float>::tiled_gemm(std::span<const float>(a).subspan(r * s.k, rows * s.k), b,
                                      std::span<float>(want).subspan(r * s.n, rows * s.n), rows, s.n, s.k);
        }
        const MatmulDims dims{s.m, s.k, s.n, static_cast<std::int64_t>(s.k), 1, static_cast<std::int64_t>(s.n), 1,
                              static_cast<std::int64_t>(s.n), 1, 0, 0, 0};
        std::vector<float> serial(s.m * s.n, 0.0f), parallel(s.m * s.n, 0.0f), overwrite(s.m * s.n, 5.0f);
        gk::serial_matmul(a.data(), b.data(), serial.data(), dims);
        gk::parallel_matmul(a.data(), b.data(), parallel.data(), dims);
        auto shared = gk::plan_shared_b(b.data(), dims, 32, 3);
        ASSERT_TRUE(shared.has_value());
        gk::dense_overwrite(a.data(), b.data(), overwrite.data(), dims, &*shared);
        for (const auto* got : {&serial, &parallel, &overwrite}) {
            std::size_t differ = 0;
            for (std::size_t i = 0; i < want.size(); ++i) differ += !same_bits((*got)[i], want[i]);
            EXPECT_EQ(differ, 0u);
        }
    }
}

// Sets the rows of a parallel product's panel units for one scope.
class UnitRows {
public:
    explicit UnitRows(std::uint64_t rows) { gk::detail::set_panel_unit_rows(rows); }
    UnitRows(const UnitRows&) = delete;
    UnitRows& operator=(const UnitRows&) = delete;
    ~UnitRows() { gk::detail::set_panel_unit_rows(0); }
};

struct SplitShape {
    std::uint64_t m, k, n;
    bool panels;  // B reaches the packing threshold: the product runs in panel units
};

MatmulDims dense_dims(std::uint64_t m, std::uint64_t k, std::uint64_t n) {
    return {m, k, n, static_cast<std::int64_t>(k), 1, static_cast<std::int64_t>(n), 1, static_cast<std::int64_t>(n),
            1, 0, 0, 0};
}

// Each shape with mixed operands and with special ones (NaN, infinities, signed zeros and
// subnormals in A and B, placed so that more than 1/finite_share of C stays finite and shows any
// change of order): check(shape, dims, b) first, then for each of the runs,
// run(r, a, b, add, overwrite, dims) must leave serial_matmul's result in `add` (which holds C's
// starting values) and in `overwrite` (which holds NaN), element by element.
template <class T, class Check, class Run>
void expect_runs_match_serial(const std::vector<SplitShape>& shapes, const std::vector<std::string>& runs,
                              std::size_t finite_share, Check check, Run run) {
    for (const SplitShape& s : shapes) {
        for (const bool specials : {false, true}) {
            SCOPED_TRACE("m " + std::to_string(s.m) + " k " + std::to_string(s.k) + " n " + std::to_string(s.n) +
                         (specials ? ", specials" : ", mixed"));
            const auto a = specials ? sprinkled<T>(s.m, s.k, s.m + 11) : make_inputs<T>(s.m * s.k, Inputs::mixed, s.m + 11);
            const auto b = specials ? sprinkled<T>(s.k, s.n, s.n + 12) : make_inputs<T>(s.k * s.n, Inputs::mixed, s.n + 12);
            const auto c0 = make_inputs<T>(s.m * s.n, Inputs::mixed, s.k + 13);
            const MatmulDims dims = dense_dims(s.m, s.k, s.n);
            check(s, dims, b);
            std::vector<T> added = c0, overwritten(s.m * s.n, T{});
            gk::serial_matmul(a.data(), b.data(), added.data(), dims);
            gk::serial_matmul(a.data(), b.data(), overwritten.data(), dims);
            const auto finite = std::count_if(added.begin(), added.end(), [](T x) { return std::isfinite(x); });
            EXPECT_GT(static_cast<std::size_t>(finite), added.size() / finite_share);
            for (std::size_t r = 0; r < runs.size(); ++r) {
                SCOPED_TRACE(runs[r]);
                std::vector<T> add = c0, overwrite(s.m * s.n, std::numeric_limits<T>::quiet_NaN());
                run(r, a, b, add, overwrite, dims);
                std::size_t differ = 0;
                for (std::size_t i = 0; i < add.size(); ++i)
                    differ += !same_bits(add[i], added[i]) + !same_bits(overwrite[i], overwritten[i]);
                EXPECT_EQ(differ, 0u);
            }
        }
    }
}

// A dense product split among the executor's participants (panel units of 1, 5 and 128 rows, or
// row blocks below the packing threshold; adding into C and overwriting it) gives the serial
// kernel's bits on every element.
template <class T>
void expect_split_matches_serial(const std::vector<SplitShape>& shapes) {
    const std::uint64_t unit_rows[] = {1, 5, 128};
    expect_runs_match_serial<T>(
        shapes, {"units of 1 row", "units of 5 rows", "units of 128 rows"}, 2,
        [](const SplitShape& s, const MatmulDims& dims, const std::vector<T>& b) {
            ASSERT_EQ(gk::plan_shared_b(b.data(), dims, 32, 2).has_value(), s.panels);
        },
        [&](std::size_t r, const std::vector<T>& a, const std::vector<T>& b, std::vector<T>& add,
            std::vector<T>& overwrite, const MatmulDims& dims) {
            const UnitRows rows(unit_rows[r]);
            gk::parallel_matmul(a.data(), b.data(), add.data(), dims);
            gk::parallel_matmul(a.data(), b.data(), overwrite.data(), dims, true);
        });
}

TEST_P(SharedPanelsTest, SplitProductsGiveTheSerialBits) {
    if (GetParam() == scalar_test::cf::KernelPath::portable) {
        // Slow without FMA and under emulation: one packing shape per type, with remainder
        // columns past the portable panels of 12 and 6.
        expect_split_matches_serial<float>({{20, 512, 12 * 21 + 7, true}});
        expect_split_matches_serial<double>({{20, 256, 6 * 43 + 1, true}});
        return;
    }
    // Odd and non-square, n around the panel widths (64 and 24 float, 24 and 12 double): a
    // remainder strip of 44 or 12 columns, of 5, none (one panel exactly), k at the tiled bound,
    // and one B below the packing threshold (row blocks).
    expect_split_matches_serial<float>({{37, 520, 300, true},
                                        {131, 257, 517, true},
                                        {64, 2048, 64, true},
                                        {23, 33, 4001, true},
                                        {90, 100, 130, false}});
    expect_split_matches_serial<double>({{37, 300, 230, true}, {65, 129, 511, true}, {70, 90, 70, false}});
}

// A product of fewer than 64 rows split over B's column parts (on the executor and inline inside
// an indexed region, where one participant runs every unit) gives every element serial_matmul's
// value: rows below the tiled bound (where the serial kernel takes the one-vector path) and
// above, n with and without columns past the last panel. Any NaN matches any NaN: below the
// tiled bound the two geometries may pass on different payloads.
template <class T>
void expect_column_split_matches_serial(const std::vector<SplitShape>& shapes) {
    expect_runs_match_serial<T>(
        shapes, {"on the executor", "inline"}, 4,  // A's three rows of specials are many of its few
        [](const SplitShape&, const MatmulDims& dims, const std::vector<T>&) {
            ASSERT_TRUE(gk::splits_over_panels<T>(dims));
        },
        [](std::size_t r, const std::vector<T>& a, const std::vector<T>& b, std::vector<T>& add, std::vector<T>& overwrite,
           const MatmulDims& dims) {
            const auto split = [&] {
                gk::column_split_matmul(a.data(), b.data(), add.data(), dims);
                gk::column_split_matmul(a.data(), b.data(), overwrite.data(), dims, true);
            };
            if (r == 0) {
                split();
                return;
            }
            const auto region = indexed::IndexedRegionGuard::enter();
            split();
        });
}

TEST_P(SharedPanelsTest, ShortProductsSplitOverColumnsGiveTheSerialValues) {
    if (GetParam() == scalar_test::cf::KernelPath::portable) {
        // Slow without FMA and under emulation: one shape per type, past the portable panels.
        expect_column_split_matches_serial<float>({{20, 512, 12 * 21 + 7, true}});
        expect_column_split_matches_serial<double>({{20, 256, 6 * 43 + 1, true}});
        return;
    }
    // Rows around the tile rows (3, 6) and the tiled bound (16); n a whole number of panels of 64
    // and 24 (float) or 24 and 12 (double), and not.
    expect_column_split_matches_serial<float>({{2, 1024, 600, true},
                                               {5, 1100, 209, true},
                                               {15, 520, 300, true},
                                               {16, 700, 192, true},
                                               {33, 1024, 128, true},
                                               {63, 600, 230, true}});
    expect_column_split_matches_serial<double>({{7, 600, 250, true}, {16, 300, 240, true}, {40, 300, 229, true}});
}

// Without memory for the runs' panel buffers, they read B in place, with the same values.
TEST(SharedPanelsPlanTest, ShortProductsSplitOverColumnsWithoutMemoryKeepTheirValues) {
    const std::uint64_t m = 12, k = 700, n = 209;
    const auto a = sprinkled<float>(m, k, 41), b = sprinkled<float>(k, n, 42);
    const MatmulDims dims = dense_dims(m, k, n);
    ASSERT_TRUE(gk::splits_over_panels<float>(dims));
    std::vector<float> want(m * n, 0.0f), got(m * n, std::numeric_limits<float>::quiet_NaN());
    gk::serial_matmul(a.data(), b.data(), want.data(), dims);
    const auto kept = sp::PanelStorage<float>::take(1);  // held: the buffers must be asked for
    {
        const RefusedAbove refusing(0);
        gk::column_split_matmul(a.data(), b.data(), got.data(), dims, true);
        EXPECT_GE(RefusedAbove::refusals(), 1u);
    }
    std::size_t differ = 0;
    for (std::size_t i = 0; i < want.size(); ++i) differ += !same_bits(got[i], want[i]);
    EXPECT_EQ(differ, 0u);
}

// A split product whose B has fewer full panels than there are participants asks for one panel
// buffer per panel at most, not one per participant (a B of long columns and few panels otherwise
// reserved several times its own size on every call, and lost its packing where that could not
// be had); with just that much memory, no request is refused and every element keeps its value.
TEST_P(SharedPanelsTest, ShortProductsSplitOverColumnsReserveNoMoreBuffersThanPanels) {
    const std::uint64_t m = 32, k = 8000;
    const auto width = sp::column_parts<float>(0).width;
    const auto a = sprinkled<float>(m, k, 43);
    for (const std::uint64_t n : {width + 5, 2 * width, 3 * width + 1}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const auto parts = sp::column_parts<float>(n);
        const auto b = sprinkled<float>(k, n, 44);
        const MatmulDims dims = dense_dims(m, k, n);
        ASSERT_TRUE(gk::splits_over_panels<float>(dims));
        ASSERT_GT(m, parts.rows);  // rows enough to pack their panels
        std::vector<float> want(m * n, 0.0f), got(m * n, std::numeric_limits<float>::quiet_NaN());
        gk::serial_matmul(a.data(), b.data(), want.data(), dims);
        const std::size_t panel_bytes = parts.width * k * sizeof(float);
        const auto kept = sp::PanelStorage<float>::take(1);  // held: the buffers must be asked for
        {
            const RefusedAbove refusing(parts.count * panel_bytes);
            gk::column_split_matmul(a.data(), b.data(), got.data(), dims, true);
            EXPECT_EQ(RefusedAbove::refusals(), 0u);
            EXPECT_GE(RefusedAbove::largest_request(), panel_bytes);  // the runs did pack
            EXPECT_LE(RefusedAbove::largest_request(), parts.count * panel_bytes);
        }
        std::size_t differ = 0;
        for (std::size_t i = 0; i < want.size(); ++i) differ += !same_bits(got[i], want[i]);
        EXPECT_EQ(differ, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SharedPanelsTest, testing::ValuesIn(scalar_test::all_paths),
                         scalar_test::path_param_name);

// Claims buffers, each held while the next is claimed, until a claim is empty: how many were not.
std::uint64_t claims_before_an_empty_one(sp::PanelBuffers<float>& buffers) {
    const auto held = buffers.claim();
    return held.panel().empty() ? 0 : 1 + claims_before_an_empty_one(buffers);
}

// The buffers of a split product: each claim holds one of its own, of one panel, until the claim
// ends; with every buffer held, or no memory for them, a claim is empty (its run reads B in place).
TEST(PanelBuffersTest, EachClaimHoldsABufferOfItsOwnUntilItEnds) {
    const auto kept = sp::PanelStorage<float>::take(1);  // held: the buffers are asked for below
    sp::PanelBuffers<float> buffers(3, 100);
    {
        const auto first = buffers.claim(), second = buffers.claim(), third = buffers.claim();
        std::vector<const float*> starts;
        for (const auto* held : {&first, &second, &third}) {
            ASSERT_EQ(held->panel().size(), 100u);
            starts.push_back(held->panel().data());
        }
        std::sort(starts.begin(), starts.end());
        EXPECT_GE(starts[1] - starts[0], 100);
        EXPECT_GE(starts[2] - starts[1], 100);
        EXPECT_TRUE(buffers.claim().panel().empty());
    }
    const float* again = nullptr;
    {
        const auto one = buffers.claim();
        again = one.panel().data();
        EXPECT_EQ(one.panel().size(), 100u);
    }
    EXPECT_EQ(buffers.claim().panel().data(), again);  // given back, and the lowest free
    sp::PanelBuffers<float> widest(sp::PanelBuffers<float>::max_slots, 4);
    EXPECT_EQ(claims_before_an_empty_one(widest), sp::PanelBuffers<float>::max_slots);
    EXPECT_EQ(claims_before_an_empty_one(widest), sp::PanelBuffers<float>::max_slots);  // all given back
    const RefusedAbove refusing(0);
    sp::PanelBuffers<float> none(2, 1000);
    EXPECT_TRUE(none.claim().panel().empty());
}

// The process keeps one panel buffer per element type: the next product takes it (grown when
// short), a product that runs while another holds it takes its own, and one above
// tuning::kept_panel_bytes is freed rather than kept.
TEST(PanelStorageTest, TheKeptBufferServesOneProductAtATime) {
    const float* kept = nullptr;
    {
        const auto first = sp::PanelStorage<float>::take(1000);
        kept = first.value().elements().data();
        EXPECT_GE(first.value().elements().size(), 1000u);
    }
    {
        const auto again = sp::PanelStorage<float>::take(700);
        EXPECT_EQ(again.value().elements().data(), kept);
        const auto meanwhile = sp::PanelStorage<float>::take(700);
        EXPECT_NE(meanwhile.value().elements().data(), kept);
        EXPECT_GE(meanwhile.value().elements().size(), 700u);
        kept = meanwhile.value().elements().data();  // given back first (destroyed before `again`), so kept
    }
    {
        const auto grown = sp::PanelStorage<float>::take(5000);
        EXPECT_GE(grown.value().elements().size(), 5000u);
        kept = grown.value().elements().data();
    }
    const std::uint64_t too_many = kavrel_ops::domain::tuning::kept_panel_bytes / sizeof(float) + 1;
    {
        const auto large = sp::PanelStorage<float>::take(too_many);
        EXPECT_GE(large.value().elements().size(), too_many);
        EXPECT_NE(large.value().elements().data(), kept);
    }
    const auto after = sp::PanelStorage<float>::take(5000);
    EXPECT_EQ(after.value().elements().data(), kept);
}

// Where the memory for a packed copy of all of B cannot be had, there are no shared panels and a
// split product packs one panel at a time in each participant's product instead; where not even
// that can be had, B is read in place. Either way every element keeps the serial kernel's bits.
TEST(SharedPanelsPlanTest, WithoutMemoryForThePanelsSplitProductsKeepTheirBits) {
    const std::uint64_t m = 100, k = 520, n = 300;
    const auto a = sprinkled<float>(m, k, 31), b = sprinkled<float>(k, n, 32);
    const MatmulDims dims{m, k, n, static_cast<std::int64_t>(k), 1, static_cast<std::int64_t>(n), 1,
                          static_cast<std::int64_t>(n), 1, 0, 0, 0};
    std::vector<float> want(m * n, 0.0f);
    gk::serial_matmul(a.data(), b.data(), want.data(), dims);
    // Held here, so that the plan has to ask the allocator for its panels.
    const auto kept = sp::PanelStorage<float>::take(1);
    ASSERT_TRUE(kept.has_value());
    // The copy of all panels takes over 500 KiB on every path, one panel at most 130 KiB (64
    // columns × 520 rows): a limit of 150 KiB refuses the one and serves the other.
    for (const std::size_t limit : {std::size_t{150} << 10, std::size_t{0}}) {
        SCOPED_TRACE("requests above " + std::to_string(limit) + " bytes refused");
        std::vector<float> added(m * n, 0.0f), overwritten(m * n, std::numeric_limits<float>::quiet_NaN());
        {
            const RefusedAbove refusing(limit);
            EXPECT_FALSE(gk::plan_shared_b(b.data(), dims, 32, 2).has_value());
            gk::parallel_matmul(a.data(), b.data(), added.data(), dims);
            gk::parallel_matmul(a.data(), b.data(), overwritten.data(), dims, true);
            EXPECT_GE(RefusedAbove::refusals(), 3u);
        }
        std::size_t differ = 0;
        for (std::size_t i = 0; i < want.size(); ++i)
            differ += !same_bits(added[i], want[i]) + !same_bits(overwritten[i], want[i]);
        EXPECT_EQ(differ, 0u);
    }
}

// A panel whose packing kernel refuses its operands (here a C too short for the rows) is marked
// failed: the packer and every later product over it raise instead of reading or waiting for it,
// and a fresh plan of the same B works.
TEST(SharedPanelsPlanTest, APanelThatFailedToPackStopsEveryProductOverIt) {
    const std::uint64_t k = 2048, n = 300, rows = 7;
    const std::vector<float> a(rows * k, 0.5f), b(k * n, 0.25f);
    std::vector<float> c(rows * n, 0.0f);
    auto panels = sp::plan_shared_panels<float>(b, 32, n, k);
    ASSERT_TRUE(panels.has_value());
    EXPECT_ANY_THROW(sp::panel_product<float>(a, *panels, std::span<float>(c).first(n), rows, 0));
    EXPECT_EQ(panels->states[0].load(), sp::panel_failed);
    EXPECT_ANY_THROW(sp::panel_product<float>(a, *panels, c, rows, 0));
    sp::panel_product<float>(a, *panels, c, rows, 1);  // another panel is unaffected
    EXPECT_EQ(c[panels->width], 0.25f * 0.5f * static_cast<float>(k));
    auto fresh = sp::plan_shared_panels<float>(b, 32, n, k);
    ASSERT_TRUE(fresh.has_value());
    sp::panel_product<float>(a, *fresh, c, rows, 0);
    EXPECT_EQ(c[0], 0.25f * 0.5f * static_cast<float>(k));
}

TEST(SharedPanelsPlanTest, NoPanelsWhereTiledGemmPacksNone) {
    const std::vector<float> b(600 * 600, 1.0f);
    EXPECT_FALSE(sp::plan_shared_panels<float>(b, 15, 600, 600).has_value());   // one-vector path
    EXPECT_FALSE(sp::plan_shared_panels<float>(b, 32, 600, 31).has_value());    // k below 32
    EXPECT_FALSE(sp::plan_shared_panels<float>(b, 32, 15, 600).has_value());    // n below 16
    EXPECT_FALSE(sp::plan_shared_panels<float>(b, 32, 255, 514).has_value());   // B below 512 KiB
    EXPECT_TRUE(sp::plan_shared_panels<float>(b, 32, 256, 512).has_value());
    const MatmulDims one_block{32, 512, 256, 512, 1, 256, 1, 256, 1, 0, 0, 0};
    EXPECT_FALSE(gk::plan_shared_b(b.data(), one_block, 32, 1).has_value());
    MatmulDims strided = one_block;
    strided.c_row_stride = 300;
    EXPECT_FALSE(gk::plan_shared_b(b.data(), strided, 32, 4).has_value());
}

}  // namespace
