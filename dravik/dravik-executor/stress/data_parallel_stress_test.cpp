// Callers in different floating-point modes on one small pool: the workers run chunks of all of
// them in turn, and each caller, before it waits, runs chunks still queued, its own or another
// caller's. Every chunk must compute in its own caller's mode, and every caller must find its own
// register as it was after each call.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <thread>

#include <xmmintrin.h>

#include "../tests/support/fp_mode.hpp"
#include "ostrel_testing/deadline.hpp"
#include "dravik_executor/hybrid.hpp"
#include "dravik_executor/schedule/runtime/scheduler/data_parallel.hpp"

namespace {

using dravik_executor::ExecutorConfig;
using dravik_executor::hybrid::HybridExecutor;
using dravik_executor_testing::default_csr;
using dravik_executor_testing::fp_modes;
using dravik_executor_testing::fp_witness;
using dravik_executor_testing::ThreadCsr;
using dravik_executor::schedule::runtime::types::current_worker_id;

TEST(DataParallelStressTest, CallersInDifferentModesGetChunksInTheirOwnMode) {
    auto executor = HybridExecutor::create(ExecutorConfig{"dravik-fp", 2, 8192, 16});
    ASSERT_TRUE(executor);
    const auto& scheduler = executor->scheduler();
    constexpr unsigned callers = 7;
    static_assert(callers == std::size(fp_modes), "one caller per mode");
    std::atomic<int> wrong_chunks{0};
    std::atomic<int> wrong_registers{0};
    std::atomic<int> failed_calls{0};
    std::atomic<int> off_caller{0};
    std::atomic<int> by_other_callers{0};
    ostrel_testing::run_threads(callers, [&](unsigned t) {
        const unsigned own = default_csr | fp_modes[t].control;
        const ThreadCsr in_mode(own);
        const auto expected = fp_witness();
        const std::thread::id caller = std::this_thread::get_id();
        for (int call = 0; call < 300; ++call) {
            auto work = [&](std::uint64_t start, std::uint64_t end) {
                for (std::uint64_t i = start; i < end; ++i) {
                    if (fp_witness() != expected) wrong_chunks.fetch_add(1);
                }
                if (std::this_thread::get_id() == caller) return;
                off_caller.fetch_add(1);
                if (!current_worker_id) by_other_callers.fetch_add(1);
            };
            if (!scheduler.for_each_indexed(24, work)) failed_calls.fetch_add(1);
            if ((_mm_getcsr() & ~_MM_EXCEPT_MASK) != own) wrong_registers.fetch_add(1);
        }
    }, "callers in different modes");
    EXPECT_EQ(failed_calls.load(), 0);
    EXPECT_EQ(wrong_chunks.load(), 0);
    EXPECT_EQ(wrong_registers.load(), 0);
    EXPECT_GT(off_caller.load(), 0);
    EXPECT_GT(by_other_callers.load(), 0);  // the helping callers were exercised
}

}  // namespace
