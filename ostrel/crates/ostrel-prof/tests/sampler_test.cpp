/*
 * Tests the sampler's switches, seeding and gap drawing, and how allocations become samples and
 * frees remove them. Each test sets the modes through Modes and runs its body on a fresh thread,
 * so the thread's sampling state starts at its initial values and the switches are cleared
 * afterwards. Allocations go through one non-inlined call site with fake addresses that only serve
 * as keys, so equal call paths intern equal stacks, while allocate_at_depth yields distinct ones.
 * Checks cover sample counts, stored sizes and stack reference counts, including when the
 * profiler's heap refuses requests.
 */
#include "ostrel_prof/sampler/sampler.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ostrel_prof/control.hpp"
#include "ostrel_prof/heap.hpp"
#include "ostrel_prof/sampler/store.hpp"
#include "ostrel_prof/stack.hpp"

namespace {

namespace sampler = ostrel_prof::sampler;
namespace store = ostrel_prof::sampler::store;
namespace control = ostrel_prof::control;
using ostrel_prof::tls::THREAD_STATE;

// Sets the modes directly for one test and switches them off again afterwards.
struct Modes {
    // The interval is stored before the switches turn on and restored after they turn off;
    // PROFILING_OR_HOOKS_ACTIVE is set whenever either mode is.
    Modes(bool sampling, bool leaks, std::uint64_t interval) {
        control::SAMPLE_INTERVAL.store(interval);
        control::PROFILING_ACTIVE.store(sampling);
        control::LEAK_DETECTOR_ACTIVE.store(leaks);
        control::PROFILING_OR_HOOKS_ACTIVE.store(sampling || leaks);
    }
    ~Modes() {
        control::PROFILING_ACTIVE.store(false);
        control::LEAK_DETECTOR_ACTIVE.store(false);
        control::PROFILING_OR_HOOKS_ACTIVE.store(false);
        control::SAMPLE_INTERVAL.store(control::DEFAULT_SAMPLE_INTERVAL);
    }
};

// Joined before returning, so the body's results can be checked right after.
template <class Body>
void on_fresh_thread(Body body) {
    std::thread thread(body);
    thread.join();
}

// Fake block addresses: the profiler never touches a block's memory.
void* block(std::uintptr_t n) { return reinterpret_cast<void*>(0x100000 + n * 64); }

// Every allocation below is made from this one call site, so equal call paths give equal
// stacks.
__attribute__((noinline)) void allocate_here(void* p, std::size_t n) { sampler::sample_allocation(p, n); }

TEST(OstrelProfSamplerTest, SwitchesSetTheFrontEndFlag) {
    EXPECT_FALSE(control::PROFILING_OR_HOOKS_ACTIVE.load());
    control::enable_profiling(0);
    EXPECT_TRUE(control::PROFILING_ACTIVE.load());
    EXPECT_FALSE(control::LEAK_DETECTOR_ACTIVE.load());
    EXPECT_TRUE(control::PROFILING_OR_HOOKS_ACTIVE.load());
    EXPECT_EQ(control::SAMPLE_INTERVAL.load(), 0u);
    control::enable_leak_detector();
    EXPECT_TRUE(control::LEAK_DETECTOR_ACTIVE.load());
    EXPECT_TRUE(control::PROFILING_OR_HOOKS_ACTIVE.load());
    // Built only for its destructor, which switches both modes off and restores the default
    // interval.
    Modes off(false, false, control::DEFAULT_SAMPLE_INTERVAL);
}

TEST(OstrelProfSamplerTest, SeedIsNeverTheXorshiftFixedPoint) {
    // A negative clock yields seed_constant itself.
    std::uint64_t constant = sampler::detail::seed_from_clock(-1);
    EXPECT_NE(constant, 0u);
    // 0 xor the constant is the constant.
    EXPECT_EQ(sampler::detail::seed_from_clock(0), constant);
    EXPECT_EQ(sampler::detail::seed_from_clock(12345), 12345u ^ constant);
    // Whatever clock value makes the xor zero, the result falls back to the constant, never 0.
    EXPECT_NE(sampler::detail::seed_from_clock(static_cast<std::int64_t>(constant & INT64_MAX)), 0u);
}

TEST(OstrelProfSamplerTest, GapsAreExponentialWithTheIntervalAsMean) {
    std::uint64_t state = 88172645463325252ull;
    double total = 0;
    constexpr int draws = 40000;
    for (int i = 0; i < draws; ++i) {
        std::uint64_t before = state;
        std::int64_t gap = sampler::detail::next_gap(state, 4096);
        ASSERT_NE(state, before);
        ASSERT_GE(gap, 0);
        // 4096 * 20.8 truncates to 85196, above the largest possible gap of about 4096 * 20.72 =
        // 84877.
        ASSERT_LE(gap, static_cast<std::int64_t>(4096 * 20.8));  // -ln(1e-9) bounds a gap
        total += static_cast<double>(gap);
    }
    // The mean of 40000 exponential draws should lie within 3 percent of the interval.
    EXPECT_NEAR(total / draws, 4096.0, 4096.0 * 0.03);
    EXPECT_EQ(sampler::detail::next_gap(state, 0), 0);
    std::uint64_t tiny = 1;  // steps to a small value: a long gap that saturates
    // From state 1 one step gives 1082269761, a uniform value near 5.9e-11 that is clamped to
    // 1e-9; about 20.7 times UINT64_MAX exceeds 2^63, so the gap saturates.
    EXPECT_EQ(sampler::detail::next_gap(tiny, UINT64_MAX), INT64_MAX);
}

TEST(OstrelProfSamplerTest, FirstAllocationOfAThreadIsSampledThenTheGapCountsDown) {
    Modes modes(true, false, 1u << 20);
    on_fresh_thread([] {
        // A fresh thread has nothing left to count down, so its first allocation is sampled.
        EXPECT_EQ(THREAD_STATE.bytes_until_sample, 0);
        THREAD_STATE.random_state = 0x123456789ull;
        std::uint64_t expected_state = 0x123456789ull;
        // A copy of the same state predicts the gap the sampler will draw.
        std::int64_t gap = sampler::detail::next_gap(expected_state, 1u << 20);
        // Above 400, so the 300-byte request below stays unsampled and the last request's size is
        // positive.
        ASSERT_GT(gap, 1000);

        allocate_here(block(1), 100);
        std::optional<store::Sample> sample = store::find_sample(reinterpret_cast<std::uintptr_t>(block(1)));
        ASSERT_TRUE(sample.has_value());
        EXPECT_EQ(sample->size, 100u);
        EXPECT_EQ(THREAD_STATE.random_state, expected_state);
        // The gap is counted from after the sampled allocation.
        EXPECT_EQ(THREAD_STATE.bytes_until_sample, gap - 100);

        allocate_here(block(2), 300);
        EXPECT_FALSE(store::find_sample(reinterpret_cast<std::uintptr_t>(block(2))).has_value());
        EXPECT_EQ(THREAD_STATE.bytes_until_sample, gap - 400);
        // An allocation that uses up the rest is sampled.
        allocate_here(block(3), static_cast<std::size_t>(gap - 400));
        // A request equal to the bytes left is sampled.
        EXPECT_TRUE(store::find_sample(reinterpret_cast<std::uintptr_t>(block(3))).has_value());

        sampler::on_free_cold(block(1));
        sampler::on_free_cold(block(3));
        EXPECT_EQ(store::sample_count(), 0u);
    });
}

TEST(OstrelProfSamplerTest, IntervalZeroSamplesEveryAllocation) {
    Modes modes(true, false, 0);
    on_fresh_thread([] {
        // Interval 0 makes every drawn gap 0, so each allocation reaches it.
        for (std::uintptr_t i = 0; i < 20; ++i) allocate_here(block(i), 16 + i);
        EXPECT_EQ(store::sample_count(), 20u);
        for (std::uintptr_t i = 0; i < 20; ++i) sampler::record_free_profile(block(i), nullptr, 1);
        EXPECT_EQ(store::sample_count(), 0u);
    });
}

TEST(OstrelProfSamplerTest, LeakModeRecordsEverythingAndLeavesTheCountAlone) {
    // The large interval shows sampling is not what records these; leak mode records all and never
    // touches bytes_until_sample.
    Modes modes(true, true, 1u << 30);
    on_fresh_thread([] {
        THREAD_STATE.bytes_until_sample = 12345;
        for (std::uintptr_t i = 0; i < 10; ++i) allocate_here(block(i), 1000);
        EXPECT_EQ(store::sample_count(), 10u);
        EXPECT_EQ(THREAD_STATE.bytes_until_sample, 12345);
        for (std::uintptr_t i = 0; i < 10; ++i) sampler::on_free_cold(block(i));
    });
}

TEST(OstrelProfSamplerTest, OneCallPathSharesOneStackUntilBothBlocksAreFreed) {
    Modes modes(false, true, 0);
    on_fresh_thread([] {
        // A count the compiler cannot see keeps the loop from being unrolled into two sites.
        volatile std::uintptr_t count = 2;
        for (std::uintptr_t i = 0; i < count; ++i) allocate_here(block(40 + i), 64);
        auto first = store::find_sample(reinterpret_cast<std::uintptr_t>(block(40)));
        auto second = store::find_sample(reinterpret_cast<std::uintptr_t>(block(41)));
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->stack, second->stack);
        // Each sample holds one reference to the shared stack.
        EXPECT_EQ(ostrel_prof::stack::detail::references_of(first->stack), 2u);
        sampler::on_free_cold(block(40));
        EXPECT_EQ(ostrel_prof::stack::detail::references_of(first->stack), 1u);
        sampler::on_free_cold(block(41));
        // The last release empties the slot, so no live entry is found.
        EXPECT_EQ(ostrel_prof::stack::detail::references_of(first->stack), std::nullopt);
    });
}

TEST(OstrelProfSamplerTest, RecordingAnAddressAgainReplacesItsSample) {
    Modes modes(false, true, 0);
    on_fresh_thread([] {
        allocate_here(block(7), 10);
        // The second recording replaces the first; both intern the same stack, so its count goes
        // to 2 and back to 1 when the replaced sample is released.
        allocate_here(block(7), 20);
        auto sample = store::find_sample(reinterpret_cast<std::uintptr_t>(block(7)));
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->size, 20u);
        EXPECT_EQ(store::sample_count(), 1u);
        EXPECT_EQ(ostrel_prof::stack::detail::references_of(sample->stack), 1u) << "the replaced one was released";
        sampler::on_free_cold(block(7));
        // has_entries turns false once the shard's last sample is removed.
        EXPECT_FALSE(store::shard_of(reinterpret_cast<std::uintptr_t>(block(7))).has_entries.load());
    });
}

// A call path `depth` frames deeper than this one: each depth records a stack of its own.
__attribute__((noinline)) void allocate_at_depth(int depth, void* p, std::size_t n) {
    if (depth == 0) {
        allocate_here(p, n);
        return;
    }
    allocate_at_depth(depth - 1, p, n);
    asm volatile("" ::: "memory");  // no tail call: the frame stays on the stack
}

// Where the profiler's own tables cannot get memory, the sample is dropped and the tables stay
// as they were; the allocation goes on (it ended the process). Each request of recording a new
// stack is refused in turn, then the same block and stack are recorded and released whole.
TEST(OstrelProfSamplerTest, SampleWhoseTablesCannotGrowIsDropped) {
    namespace heap = ostrel_prof::heap::detail;
    Modes modes(false, true, 0);
    on_fresh_thread([] {
        int refusals = 0;
        // passed is how many requests go through before one is refused, so each round moves the
        // refusal one request further into the recording.
        for (std::uint64_t passed = 0; passed < 64; ++passed) {
            SCOPED_TRACE(passed);
            // Each round records from a depth of its own, so its stack differs from earlier
            // rounds' stacks.
            const int depth = static_cast<int>(passed) + 1;
            heap::passed_allocations.store(passed);
            heap::refused_allocations.store(1);
            allocate_at_depth(depth, block(90), 32);
            // A counter consumed to zero means a request was refused; one left at 1 means the
            // whole recording took no more than passed requests.
            const bool refused = heap::refused_allocations.exchange(0) == 0;
            heap::passed_allocations.store(0);
            if (!refused) {
                // Here the recording fit within passed requests, so at least two earlier rounds
                // each saw a different request refused.
                EXPECT_GE(refusals, 2) << "a new stack and its sample take several requests";
                sampler::on_free_cold(block(90));
                break;
            }
            ++refusals;
            // The refused recording left no sample behind.
            EXPECT_EQ(store::sample_count(), 0u);
            allocate_at_depth(depth, block(90), 32);
            const auto sample = store::find_sample(reinterpret_cast<std::uintptr_t>(block(90)));
            ASSERT_TRUE(sample);
            // A count of 1 shows the refused attempt left no stray reference on this stack.
            EXPECT_EQ(ostrel_prof::stack::detail::references_of(sample->stack), 1u);
            sampler::on_free_cold(block(90));
            EXPECT_EQ(ostrel_prof::stack::detail::references_of(sample->stack), std::nullopt);
        }
        EXPECT_GE(refusals, 2);
        EXPECT_EQ(store::sample_count(), 0u);
    });
}

TEST(OstrelProfSamplerTest, FreeOfAnUnsampledBlockChangesNothing) {
    Modes modes(false, true, 0);
    on_fresh_thread([] {
        allocate_here(block(1), 10);
        // Frees of addresses never recorded remove nothing.
        sampler::on_free_cold(block(2));
        sampler::on_free_cold(block(1 + 64 * 64));  // same shard, other address
        sampler::record_free_profile(nullptr, nullptr, 0);
        EXPECT_EQ(store::sample_count(), 1u);
        EXPECT_TRUE(store::find_sample(reinterpret_cast<std::uintptr_t>(block(1))).has_value());
        sampler::on_free_cold(block(1));
        EXPECT_EQ(store::sample_count(), 0u);
    });
}

TEST(OstrelProfSamplerTest, NothingIsRecordedFromInsideTheProfiler) {
    Modes modes(true, true, 0);
    on_fresh_thread([] {
        {
            // Marks the thread as inside the profiler, so neither call below records.
            ostrel_prof::tls::InProfiler inside(THREAD_STATE);
            allocate_here(block(9), 10);
            sampler::on_alloc_cold(block(9), 10);
        }
        // Leaving the scope clears the flag again.
        EXPECT_FALSE(THREAD_STATE.in_profiler);
        EXPECT_EQ(store::sample_count(), 0u);
        // A null block is never recorded.
        sampler::on_alloc_cold(nullptr, 10);
        EXPECT_EQ(store::sample_count(), 0u);
    });
}

}  // namespace
