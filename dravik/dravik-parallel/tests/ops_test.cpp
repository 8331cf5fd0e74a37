/*
 * Tests the parallel front ends: for_each_index_with, for_each_index_shared_with,
 * for_each_run_shared_with, the unit-task front ends and the IndexShares they take indices from.
 * Most tests run items on the global executor and check that each index, shard or unit is handed
 * exactly once, and which thread handled it. Failure tests compare the caller's InternalError
 * message with a front-end label plus "SpawnFailed(Panicked)", which replaces the item's own
 * message above the adaptive threshold. Checks that need an executor that is not built yet run in
 * a separate process through EXPECT_EXIT and report through the exit code.
 */
#include "dravik_parallel/ops.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dravik_executor/global_arc.hpp"
#include "dravik_executor/schedule/runtime/worker.hpp"
#include "dravik_parallel/ops/unit_tasks/range.hpp"
#include "dravik_parallel/ops/unit_tasks/single.hpp"
#include "kavrel/domain/error/error.hpp"

namespace {

using dravik_executor::global_arc::GLOBAL_EXECUTOR;
using dravik_parallel::ops::for_each_index_shared_with;
using dravik_parallel::ops::for_each_index_with;
using dravik_parallel::ops::detail::IndexShares;
using dravik_parallel::ops::unit_tasks::range::for_each_unit_task_range_with;
using dravik_parallel::ops::unit_tasks::range::task_grain;
using dravik_parallel::ops::unit_tasks::single::for_each_unit_task_mut_with;
using dravik_parallel::ops::unit_tasks::single::UnitSingleShards;
using dravik_parallel::policy::Adaptive;
using dravik_parallel::policy::Parallel;
using kavrel::domain::error::InternalError;

// The message of the internal error that `call` stops with, or "" when it returns.
template <class Call>
std::string internal_error_of(Call&& call) {
    // Only InternalError is caught here; any other exception leaves through this helper to the
    // test, which is why the out-of-memory test uses EXPECT_THROW directly.
    try {
        call();
    } catch (const InternalError& error) {
        return error.what();
    }
    return "";
}

// Items call note from several worker threads at once, so the mutex guards the set; the set keeps
// each thread once, so a call run entirely on the caller compares equal to a one-element set.
struct ThreadLog {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    void note() {
        std::lock_guard<std::mutex> guard(mutex);
        threads.insert(std::this_thread::get_id());
    }
};

// Small counts never touch the executor. Checked in a fresh process, where nothing has
// built it yet.
[[noreturn]] void check_small_inputs_leave_the_executor_unbuilt() {
    // The push_back has no lock: it relies on 1023 Adaptive items all running on this thread, and
    // the check below also needs them in increasing order.
    std::vector<std::uint64_t> order;
    for_each_index_with<Adaptive>(1023, [&](std::uint64_t i) { order.push_back(i); });
    bool in_order = order.size() == 1023;
    for (std::uint64_t i = 0; in_order && i < 1023; ++i) in_order = order[i] == i;
    // 5461 elements make exactly one shard (see ShardsOf5461ElementsEachHandedOnce), so the one
    // call must get the whole buffer from index 0.
    std::vector<float> buffer(5461);
    int shard_calls = 0;
    int context = 0;
    for_each_unit_task_mut_with(buffer.data(), buffer.size(), context,
                                [&](int&, std::uint64_t first, float* data, std::uint64_t length) {
                                    shard_calls += first == 0 && data == buffer.data() && length == 5461;
                                });
    int task_calls = 0;
    // task_grain(4096) is 16, so 16 units make a single task covering units 0 to 15.
    for_each_unit_task_range_with(16, 4096, context, [&](int&, std::uint64_t first, std::uint64_t count) {
        task_calls += first == 0 && count == 16;
    });
    // A zero count with Parallel must not build the executor either.
    for_each_index_with<Parallel>(0, [](std::uint64_t) {});
    // Read before the 1024-item call, the first count in this function at which Adaptive goes to
    // the executor and builds it.
    bool unbuilt = GLOBAL_EXECUTOR.if_built() == nullptr;
    for_each_index_with<Adaptive>(1024, [](std::uint64_t) {});
    bool built = GLOBAL_EXECUTOR.if_built() != nullptr;
    // _exit skips static destructors and atexit handlers; the exit code alone carries the result
    // to EXPECT_EXIT.
    _exit(in_order && shard_calls == 1 && task_calls == 1 && unbuilt && built ? 0 : 1);
}

TEST(ForEachIndexWithTest, SmallInputsNeverBuildTheExecutor) {
    // The threadsafe style runs the check in a re-executed copy of the test binary, so an executor
    // built by earlier tests in this process does not exist there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_small_inputs_leave_the_executor_unbuilt(), testing::ExitedWithCode(0), "");
}

// Both front ends, chunked and shared out.
TEST(ForEachIndexWithTest, EveryIndexRunsExactlyOnce) {
    // Counts below a typical participant count, both sides of the 1024 adaptive threshold, and one
    // large count.
    for (std::uint64_t n : {1u, 2u, 3u, 7u, 1023u, 1024u, 100003u}) {
        SCOPED_TRACE(n);
        // Atomic counters because items run on several threads; every counter must end at exactly
        // 1 for all four front ends.
        std::vector<std::atomic<int>> parallel(n), adaptive(n), shared(n), shared_adaptive(n);
        for_each_index_with<Parallel>(n, [&](std::uint64_t i) { parallel[i].fetch_add(1); });
        for_each_index_with<Adaptive>(n, [&](std::uint64_t i) { adaptive[i].fetch_add(1); });
        for_each_index_shared_with<Parallel>(n, [&](std::uint64_t i) { shared[i].fetch_add(1); });
        for_each_index_shared_with<Adaptive>(n, [&](std::uint64_t i) { shared_adaptive[i].fetch_add(1); });
        std::uint64_t wrong = 0;
        for (std::uint64_t i = 0; i < n; ++i)
            wrong += parallel[i].load() != 1 || adaptive[i].load() != 1 || shared[i].load() != 1 ||
                     shared_adaptive[i].load() != 1;
        EXPECT_EQ(wrong, 0u);
    }
}

// Waits until every job admitted so far has been counted. A worker counts a job as completed
// just after running it, which can be after the call that waited for the job has returned; the
// running count drops only after that, and pending (read first) only after running rose.
void wait_for_counts_to_settle(const dravik_executor::schedule::runtime::types::SchedulerInner& pool) {
    // ASSERT_LT returns from this helper only, so on a hang the test goes on with unsettled counts
    // but is already marked failed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.pending.load() != 0 || pool.running.load() != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "hang: pool counters never settled";
        std::this_thread::yield();
    }
}

TEST(ForEachIndexWithTest, AdaptiveRunsSmallCountsOnTheCallerAndLargeOnesOnWorkers) {
    ThreadLog small, large;
    for_each_index_with<Adaptive>(1023, [&](std::uint64_t) { small.note(); });
    EXPECT_EQ(small.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    // Calling get() here builds the executor if the 1023-item call left it unbuilt.
    const auto& pool = GLOBAL_EXECUTOR.get()->scheduler().inner();
    wait_for_counts_to_settle(pool);
    // Baseline taken after settling, so jobs still finishing from earlier calls are not counted
    // against this one.
    const std::uint64_t jobs_before = pool.completed.load();
    for_each_index_with<Adaptive>(1024, [&](std::uint64_t) { large.note(); });
    // Every chunk but the caller's first became a job (which a worker, or the caller once its
    // own chunk was done, ran).
    wait_for_counts_to_settle(pool);
    // Expects exactly worker_count jobs for the 1024 items, one per chunk beyond the one the
    // caller runs itself.
    EXPECT_EQ(pool.completed.load() - jobs_before, pool.worker_count);
    // The caller always runs at least its own first chunk.
    EXPECT_TRUE(large.threads.count(std::this_thread::get_id()));
}

// One participant per worker (a processor each), or one where the call would run inline.
TEST(ForEachIndexWithTest, BalancedParticipantsAreOnePerProcessor) {
    // With no workers the count is still at least 1, so callers can divide by it.
    const std::uint64_t participants = dravik_parallel::ops::balanced_participants();
    EXPECT_EQ(participants, std::max<std::uint64_t>(GLOBAL_EXECUTOR.get()->scheduler().inner().worker_count, 1));
    std::atomic<std::uint64_t> inline_count{0};
    // Each item of this call is inside a running call, where nested front ends run inline; every
    // one of them must report a single participant.
    for_each_index_with<Parallel>(participants, [&](std::uint64_t) {
        inline_count += dravik_parallel::ops::balanced_participants() == 1;
    });
    EXPECT_EQ(inline_count.load(), participants);
}

TEST(ForEachIndexWithTest, ContextIsHandedToEveryCall) {
    struct Sums {
        std::atomic<std::uint64_t> total{0};
    } sums;
    // The context overload passes sums by reference to every item; indices 0 to 4999 add up to
    // 5000 · 4999 / 2 = 12497500.
    for_each_index_with<Parallel>(5000, sums, [](Sums& s, std::uint64_t i) { s.total.fetch_add(i); });
    EXPECT_EQ(sums.total.load(), 5000u * 4999u / 2);
}

TEST(ForEachIndexWithTest, NestedCallsRunInlineOnTheOuterItemsThread) {
    std::atomic<int> wrong{0};
    std::atomic<int> inner_items{0};
    for_each_index_with<Parallel>(64, [&](std::uint64_t) {
        // The inner call runs serially on this thread, so expected can be a plain local counting
        // 0, 1, 2, … per outer item.
        std::thread::id outer = std::this_thread::get_id();
        std::uint64_t expected = 0;
        for_each_index_with<Parallel>(2000, [&](std::uint64_t j) {
            if (std::this_thread::get_id() != outer || j != expected) wrong.fetch_add(1);
            ++expected;
            inner_items.fetch_add(1);
        });
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(inner_items.load(), 64 * 2000);
}

TEST(ForEachIndexWithTest, FailedItemStopsTheCallWithTheFrontEndsLabel) {
    std::vector<std::atomic<int>> ran(4096);
    testing::internal::CaptureStderr();
    std::string message = internal_error_of([&] {
        for_each_index_with<Parallel>(4096, [&](std::uint64_t i) {
            if (i == 4000) throw InternalError("invariant: item 4000 is broken");
            ran[i].fetch_add(1);
        });
    });
    std::string stderr_text = testing::internal::GetCapturedStderr();
    // Above the threshold the item's exception is caught per chunk and replaced by this labelled
    // message; the item's own text appears only on stderr.
    EXPECT_EQ(message, "dravik global executor: for_each_index_with: SpawnFailed(Panicked)");
    EXPECT_NE(stderr_text.find("invariant: item 4000 is broken"), std::string::npos);
    // Indices 0 and 100 run even though another item of the call failed.
    EXPECT_EQ(ran[0].load() + ran[100].load(), 2) << "the other chunks run to their end";
    // Below the adaptive threshold nothing is caught: the item's own error arrives.
    EXPECT_EQ(internal_error_of([] {
                  // Ten items under Adaptive run serially on the caller, with no chunk to catch
                  // the error.
                  for_each_index_with<Adaptive>(10, [](std::uint64_t i) {
                      if (i == 3) throw InternalError("invariant: serial item broke");
                  });
              }),
              "invariant: serial item broke");
}

// A chunk that runs out of memory stops the call with std::bad_alloc, written nowhere: memory
// running out is no broken invariant. A failure of another kind among the chunks still wins.
TEST(ForEachIndexWithTest, ChunkOutOfMemoryStopsTheCallWithBadAlloc) {
    std::vector<std::atomic<int>> ran(4096);
    testing::internal::CaptureStderr();
    // std::bad_alloc reaches the caller as itself, not relabelled, and nothing is written to
    // stderr.
    EXPECT_THROW(for_each_index_with<Parallel>(4096,
                                               [&](std::uint64_t i) {
                                                   if (i == 4000) throw std::bad_alloc();
                                                   ran[i].fetch_add(1);
                                               }),
                 std::bad_alloc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ran[0].load() + ran[100].load(), 2) << "the other chunks run to their end";
    testing::internal::CaptureStderr();
    // Index 0 throws bad_alloc and index 4095 an InternalError; the InternalError decides the
    // call's message.
    EXPECT_EQ(internal_error_of([] {
                  for_each_index_with<Parallel>(4096, [](std::uint64_t i) {
                      if (i == 0) throw std::bad_alloc();
                      if (i == 4095) throw InternalError("invariant: the last item broke");
                  });
              }),
              "dravik global executor: for_each_index_with: SpawnFailed(Panicked)");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invariant: the last item broke"), std::string::npos);
}

// Every worker thread is refused, so no pool can be built; each build attempt asks once.
std::atomic<int> build_attempts{0};
// Installed as the spawn hook below, it fails every worker thread with EAGAIN and counts each try.
int refuse_every_thread(pthread_t*, void* (*)(void*), void*) {
    build_attempts.fetch_add(1);
    return EAGAIN;
}

// The build attempts `call` makes.
template <class Call>
int attempts_of(Call&& call) {
    // The difference of the global counter across the call is the number of build attempts it
    // made.
    const int before = build_attempts.load();
    call();
    return build_attempts.load() - before;
}

// Where no pool can be built, every front end runs its items on the calling thread, in order,
// and the calls they make run there too; a failure passes through unchanged. With no pause
// between builds, only a call's own look-up keeps it to one attempt: one per top-level front
// end, one for the steps of a call that share their CallPool. The next call builds the pool.
[[noreturn]] void check_calls_without_a_pool() {
    namespace worker = dravik_executor::schedule::runtime::worker;
    using dravik_parallel::ops::CallPool;
    using dravik_parallel::ops::for_each_run_shared_with;
    // With both pauses zero, a later call may retry the build at once, so the counts show how many
    // times each call looked up the executor.
    dravik_executor::global_arc::detail::set_build_pauses(std::chrono::nanoseconds{0}, std::chrono::nanoseconds{0});
    // From here every worker spawn is refused.
    worker::detail::set_spawn_hook(&refuse_every_thread);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::uint64_t> order;
    bool elsewhere = false;
    // The nested shared call at index 0 must not add an attempt: the outer call and its inner call
    // together count as one.
    const int nested_attempts = attempts_of([&] {
        for_each_index_with<Parallel>(3000, [&](std::uint64_t i) {
            order.push_back(i);
            // Set if any item ran on a thread other than the caller's.
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            if (i == 0) for_each_index_shared_with<Parallel>(5000, [&](std::uint64_t) {});
        });
    });
    bool in_order = order.size() == 3000;
    for (std::uint64_t i = 0; in_order && i < 3000; ++i) in_order = order[i] == i;
    std::uint64_t shared = 0, run = 0, steps = 0;
    const int shared_attempts =
        attempts_of([&] { for_each_index_shared_with<Parallel>(5000, [&](std::uint64_t) { ++shared; }); });
    const int run_attempts = attempts_of([&] {
        for_each_run_shared_with<Parallel>(5000, [&](std::uint64_t first, std::uint64_t last) { run += last - first; });
    });
    // Three steps share one CallPool: without a pool balanced_participants gives 1, so steps ends
    // at 1 + 100 + 100 = 201 after one attempt.
    const int call_attempts = attempts_of([&] {
        CallPool pool;
        steps += dravik_parallel::ops::balanced_participants(pool);
        for_each_index_shared_with<Parallel>(pool, 100, [&](std::uint64_t) { ++steps; });
        for_each_run_shared_with<Parallel>(pool, 100, [&](std::uint64_t first, std::uint64_t last) { steps += last - first; });
    });
    bool passed_through = false;
    // A std::runtime_error from an inline item arrives unchanged, not relabelled.
    try {
        for_each_index_with<Parallel>(10, [](std::uint64_t i) {
            if (i == 7) throw std::runtime_error("item 7");
        });
    } catch (const std::runtime_error& error) {
        passed_through = std::string(error.what()) == "item 7";
    }
    // After all refused attempts the executor is still unbuilt.
    const bool unbuilt = GLOBAL_EXECUTOR.if_built() == nullptr;
    // Clearing the hook lets the next call spawn workers and build the pool.
    worker::detail::set_spawn_hook(nullptr);
    ThreadLog log;
    for_each_index_with<Parallel>(3000, [&](std::uint64_t) { log.note(); });
    const bool built = GLOBAL_EXECUTOR.if_built() != nullptr;
    // Printed for diagnosis only; the empty matcher of EXPECT_EXIT ignores stderr.
    std::fprintf(stderr, "attempts: nested call %d, shared %d, runs %d, one call's steps %d\n", nested_attempts,
                 shared_attempts, run_attempts, call_attempts);
    _exit(in_order && !elsewhere && nested_attempts == 1 && shared == 5000 && shared_attempts == 1 && run == 5000 &&
                  run_attempts == 1 && steps == 201 && call_attempts == 1 && passed_through && unbuilt && built
              ? 0
              : 1);
}

TEST(ForEachIndexWithTest, WithoutAPoolTheCallerRunsEveryItemAndTheNextCallBuildsIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_calls_without_a_pool(), testing::ExitedWithCode(0), "");
}

// Ten indices from 100 over three participants: shares [100, 104), [104, 107) and [107, 110).
// Owners take from their front in order; others from the back of the share with the most left,
// the first such share on a tie.
TEST(IndexSharesTest, OwnersTakeTheirFrontOthersTheBackOfTheFullestShare) {
    // Ten indices from 100 over three participants; 10 / 3 leaves one extra index, which goes to
    // share 0.
    IndexShares shares(100, 10, 3);
    std::vector<std::uint64_t> taken;
    const auto take = [&](std::optional<std::uint64_t> i) {
        ASSERT_TRUE(i.has_value());
        taken.push_back(*i);
    };
    take(shares.take_own(1));
    take(shares.take_own(1));
    take(shares.take_other());  // share 0 has 4 left, share 2 has 3
    take(shares.take_other());  // shares 0 and 2 have 3 each: share 0
    take(shares.take_own(2));
    take(shares.take_own(1));
    // Share 1 is empty after 104, 105 and 106.
    EXPECT_FALSE(shares.take_own(1).has_value());
    take(shares.take_other());  // share 2 has 2 left, share 0 has 2: share 0
    // Leaves share 0 empty; share 2 still holds 108 and 109.
    take(shares.take_own(0));
    take(shares.take_other());
    // Only share 2 is left, taken from its back: 109, then 108.
    take(shares.take_other());
    EXPECT_FALSE(shares.take_other().has_value());
    EXPECT_FALSE(shares.take_own(0).has_value());
    EXPECT_FALSE(shares.take_own(2).has_value());
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{104, 105, 103, 102, 107, 106, 101, 100, 109, 108}));
}

// More participants than indices leaves some shares empty from the start.
TEST(IndexSharesTest, EmptySharesHaveNothingToTake) {
    // Two indices over four participants: shares 0 and 1 hold one index each, shares 2 and 3 none.
    IndexShares shares(0, 2, 4);
    EXPECT_EQ(shares.take_own(1), std::optional<std::uint64_t>(1));
    EXPECT_FALSE(shares.take_own(2).has_value());
    EXPECT_EQ(shares.take_other(), std::optional<std::uint64_t>(0));
    EXPECT_FALSE(shares.take_other().has_value());
}

// Runs of n div (8 · participants) indices (at least one), the last one shorter, cover every index
// once; below the adaptive threshold (where runs_serially holds) one run covers them all, on the
// calling thread.
TEST(ForEachRunSharedWithTest, RunsOfTheStatedLengthCoverEveryIndexOnce) {
    const std::uint64_t participants = dravik_parallel::ops::balanced_participants();
    for (std::uint64_t n : {1u, 7u, 1023u, 1024u, 100003u}) {
        SCOPED_TRACE(n);
        // For example n = 100003 with 8 participants: 100003 / 64 = 1562, giving 64 full runs and
        // one run of 35, 65 in all; for n = 7 the length is 1.
        const std::uint64_t length = std::max<std::uint64_t>(1, n / (8 * participants));
        for (const bool adaptive : {false, true}) {
            std::vector<std::atomic<int>> seen(n);
            std::atomic<int> wrong{0}, runs{0};
            ThreadLog threads;
            const auto run = [&](std::uint64_t first, std::uint64_t last) {
                // Under Adaptive below 1024 one run must cover [0, n); otherwise each run starts
                // on a multiple of length and ends length later or at n.
                const bool whole = adaptive && n < 1024;
                if (whole ? first != 0 || last != n : first % length != 0 || last != std::min(n, first + length))
                    wrong.fetch_add(1);
                for (std::uint64_t i = first; i < last; ++i) seen[i].fetch_add(1);
                runs.fetch_add(1);
                threads.note();
            };
            if (adaptive) {
                dravik_parallel::ops::for_each_run_shared_with<Adaptive>(n, run);
                EXPECT_EQ(dravik_parallel::ops::runs_serially<Adaptive>(n), n < 1024);
            } else {
                dravik_parallel::ops::for_each_run_shared_with<Parallel>(n, run);
                EXPECT_FALSE(dravik_parallel::ops::runs_serially<Parallel>(n));
            }
            EXPECT_EQ(wrong.load(), 0);
            std::uint64_t missed = 0;
            for (auto& s : seen) missed += s.load() != 1;
            EXPECT_EQ(missed, 0u);
            if (adaptive && n < 1024) {
                EXPECT_EQ(runs.load(), 1);
                EXPECT_EQ(threads.threads, std::set<std::thread::id>{std::this_thread::get_id()});
            } else {
                // The run count is n divided by length, rounded up.
                EXPECT_EQ(static_cast<std::uint64_t>(runs.load()), n / length + (n % length != 0));
            }
        }
    }
}

// Below the adaptive threshold, and inside another call's item, every index runs on the calling
// thread in increasing order.
TEST(ForEachIndexSharedWithTest, SmallAdaptiveCountsAndNestedCallsRunInOrderOnTheCaller) {
    std::vector<std::uint64_t> order;
    ThreadLog small;
    // Unlocked push_back relies on 1023 Adaptive items running on this thread.
    for_each_index_shared_with<Adaptive>(1023, [&](std::uint64_t i) {
        order.push_back(i);
        small.note();
    });
    EXPECT_EQ(small.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(order.size(), 1023u);
    std::atomic<int> wrong{0};
    for_each_index_with<Parallel>(64, [&](std::uint64_t) {
        const std::thread::id outer = std::this_thread::get_id();
        std::uint64_t expected = 0;
        for_each_index_shared_with<Parallel>(3000, [&](std::uint64_t j) {
            if (std::this_thread::get_id() != outer || j != expected) wrong.fetch_add(1);
            ++expected;
        });
        // The inner call must have reached all 3000 indices on this thread.
        if (expected != 3000) wrong.fetch_add(1);
    });
    EXPECT_EQ(wrong.load(), 0);
}

// A participant held up on the first index of its share leaves the rest of it to the others:
// the call's other indices all finish while it waits.
TEST(ForEachIndexSharedWithTest, OthersTakeTheShareOfAParticipantThatIsHeldUp) {
    const std::uint64_t participants = dravik_parallel::ops::balanced_participants();
    if (participants < 2) GTEST_SKIP() << "one participant: nobody to take over";
    // 1000 indices per participant keeps every share the same length.
    const std::uint64_t n = 1000 * participants;
    // Participant 1's share starts here (balanced shares of equal length).
    const std::uint64_t held = n / participants;
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> timed_out{false};
    for_each_index_shared_with<Parallel>(n, [&](std::uint64_t i) {
        // The held index waits for every other index; if nobody took the rest of its participant's
        // share, done never reaches n - 1 and only the 20-second deadline ends the wait.
        if (i == held) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (done.load() != n - 1) {
                if (std::chrono::steady_clock::now() > until) {
                    timed_out = true;
                    break;
                }
                std::this_thread::yield();
            }
        }
        // The held index counts itself only after the wait, so done ends at n.
        done.fetch_add(1);
    });
    EXPECT_FALSE(timed_out.load()) << "hang: the held participant's share was left to it";
    EXPECT_EQ(done.load(), n);
}

// A failed index stops the call with for_each_index_with's label once every participant is
// done; the failed participant's untaken indices still run, on the others.
TEST(ForEachIndexSharedWithTest, FailedIndexStopsTheCallAfterEveryOtherIndexRan) {
    // With one participant nobody could take over the failed share.
    if (dravik_parallel::ops::balanced_participants() < 2) GTEST_SKIP() << "one participant: nobody to take over";
    const std::uint64_t n = 4096;
    std::vector<std::atomic<int>> ran(n);
    testing::internal::CaptureStderr();
    const std::string message = internal_error_of([&] {
        for_each_index_shared_with<Parallel>(n, [&](std::uint64_t i) {
            if (i == 5) throw InternalError("invariant: index 5 is broken");
            ran[i].fetch_add(1);
        });
    });
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "dravik global executor: for_each_index_with: SpawnFailed(Panicked)");
    EXPECT_NE(stderr_text.find("invariant: index 5 is broken"), std::string::npos);
    std::uint64_t wrong = 0;
    // Every index but 5 ran once, including those after 5 in its share, which other participants
    // took.
    for (std::uint64_t i = 0; i < n; ++i) wrong += ran[i].load() != (i == 5 ? 0 : 1);
    EXPECT_EQ(wrong, 0u);
}

TEST(UnitTaskMutTest, ShardsOf5461ElementsEachHandedOnce) {
    struct Row {
        std::uint64_t length;
        std::uint64_t shards;
    };
    // Shards are 5461 long, the count rounded up: 100000 = 18 · 5461 + 1702, so 19 shards.
    for (Row row : {Row{1, 1}, Row{5461, 1}, Row{5462, 2}, Row{10922, 2}, Row{10923, 3}, Row{100000, 19}}) {
        SCOPED_TRACE(row.length);
        // With a null pointer of only computes the shard layout.
        EXPECT_EQ(UnitSingleShards::of(nullptr, row.length).shards, row.shards);
        std::vector<float> buffer(row.length, -1.0f);
        std::atomic<std::uint64_t> calls{0};
        int context = 7;
        for_each_unit_task_mut_with(buffer.data(), buffer.size(), context,
                                    [&](int& ctx, std::uint64_t first, float* shard, std::uint64_t length) {
                                        EXPECT_EQ(&ctx, &context);
                                        EXPECT_EQ(shard, buffer.data() + first);
                                        EXPECT_EQ(first % 5461, 0u);
                                        EXPECT_EQ(length, std::min<std::uint64_t>(5461, row.length - first));
                                        // Buffer starts at -1; adding first + i + 1 gives i only
                                        // if the element was handed exactly once.
                                        for (std::uint64_t i = 0; i < length; ++i) shard[i] += static_cast<float>(first + i) + 1.0f;
                                        calls.fetch_add(1);
                                    });
        EXPECT_EQ(calls.load(), row.shards);
        std::uint64_t wrong = 0;
        for (std::uint64_t i = 0; i < row.length; ++i) wrong += buffer[i] != static_cast<float>(i);
        EXPECT_EQ(wrong, 0u);
    }
    int context = 0;
    bool called = false;
    // A zero-length buffer, even with a null pointer, makes no call.
    for_each_unit_task_mut_with(nullptr, 0, context, [&](int&, std::uint64_t, float*, std::uint64_t) { called = true; });
    EXPECT_FALSE(called);
}

TEST(UnitTaskMutTest, FailuresOfOneShardAndOfManyShards) {
    std::vector<float> one(5461), many(20000);
    int context = 0;
    // Throws for the shards starting at 0 and at 5461; 5461 elements make one shard, 20000 make
    // four.
    auto fail_second = [](int&, std::uint64_t first, float*, std::uint64_t) {
        if (first == 0 || first == 5461) throw InternalError("invariant: shard broke");
    };
    // One shard runs inline, so the shard's own message arrives.
    EXPECT_EQ(internal_error_of([&] { for_each_unit_task_mut_with(one.data(), one.size(), context, fail_second); }),
              "invariant: shard broke");
    testing::internal::CaptureStderr();
    // Four shards run as a call on the executor, and the failure carries the unit-task front end's
    // label.
    EXPECT_EQ(internal_error_of([&] { for_each_unit_task_mut_with(many.data(), many.size(), context, fail_second); }),
              "dravik global executor: for_each_unit_task_mut_with: SpawnFailed(Panicked)");
    testing::internal::GetCapturedStderr();
}

TEST(UnitTaskRangeTest, GrainFollowsTheCostPerUnit) {
    struct Row {
        std::uint64_t cost, grain;
    };
    // The rows fit 65536 divided by the cost, rounded down, at least 1, with cost 0 giving 65536:
    // 65536 / 12 = 5461.
    for (Row row : {Row{0, 65536}, Row{1, 65536}, Row{12, 5461}, Row{4096, 16}, Row{65536, 1}, Row{65537, 1},
                    Row{~std::uint64_t{0}, 1}}) {
        SCOPED_TRACE(row.cost);
        EXPECT_EQ(task_grain(row.cost), row.grain);
    }
}

TEST(UnitTaskRangeTest, TasksCoverEveryUnitOnce) {
    struct Row {
        std::uint64_t units, cost, tasks;
    };
    // Tasks are units divided by the grain, rounded up: cost 100 gives grain 655, and 12345 = 18 ·
    // 655 + 555 makes 19 tasks; cost 1 gives grain 65536, so 70000 units make 2.
    for (Row row : {Row{16, 4096, 1}, Row{17, 4096, 2}, Row{1000, 65536, 1000}, Row{100, 0, 1}, Row{70000, 1, 2},
                    Row{12345, 100, 19}}) {
        SCOPED_TRACE(testing::Message() << row.units << " units of " << row.cost);
        std::vector<std::atomic<int>> seen(row.units);
        std::atomic<std::uint64_t> calls{0};
        int context = 0;
        const std::uint64_t grain = task_grain(row.cost);
        for_each_unit_task_range_with(row.units, row.cost, context, [&](int&, std::uint64_t first, std::uint64_t count) {
            // Each task starts on a multiple of the grain and covers the grain or what is left.
            EXPECT_EQ(first % grain, 0u);
            EXPECT_EQ(count, std::min(grain, row.units - first));
            for (std::uint64_t u = first; u < first + count; ++u) seen[u].fetch_add(1);
            calls.fetch_add(1);
        });
        EXPECT_EQ(calls.load(), row.tasks);
        std::uint64_t wrong = 0;
        for (auto& s : seen) wrong += s.load() != 1;
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(UnitTaskRangeTest, FailureOfATaskStopsWithTheRangeLabel) {
    int context = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(internal_error_of([&] {
                  // Cost 65536 gives grain 1, so 100 tasks run on the executor and the one
                  // starting at 50 fails with the range front end's label.
                  for_each_unit_task_range_with(100, 65536, context, [](int&, std::uint64_t first, std::uint64_t) {
                      if (first == 50) throw InternalError("invariant: task 50 broke");
                  });
              }),
              "dravik global executor: for_each_unit_task_range_with: SpawnFailed(Panicked)");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(internal_error_of([&] {
                  // Cost 10 gives grain 6553, so three units make one task, run inline with its
                  // error unchanged.
                  for_each_unit_task_range_with(3, 10, context, [](int&, std::uint64_t, std::uint64_t) {
                      throw InternalError("invariant: the only task broke");
                  });
              }),
              "invariant: the only task broke");
}

}  // namespace
