#include "dravik_executor/global_arc.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "ostrel_testing/deadline.hpp"
#include "dravik_executor/schedule/runtime/worker.hpp"
#include "dravik_scheduler/deque/chase_lev/storage.hpp"
#include "support/jobs.hpp"
#include "ostrel_testing/process.hpp"

// Each test runs in a fresh process (a threadsafe death test), since the global executor,
// once built, stays for the life of the process.
namespace {

using dravik_executor::global_arc::GLOBAL_EXECUTOR;
using dravik_executor::global_arc::global_worker_count;
using dravik_executor::global_arc::detail::build_pause;
using dravik_executor::global_arc::detail::set_build_pauses;
using namespace std::chrono_literals;
using dravik_executor_testing::call_job;
using ostrel_testing::thread_names;
using ostrel_testing::threads_named;
namespace worker = dravik_executor::schedule::runtime::worker;

class GlobalExecutorTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs one job on the executor and waits for it; false if the admission failed.
bool run_one_job(const dravik_executor::hybrid::HybridExecutor& executor) {
    std::atomic<bool> ran{false};
    auto job = [&] {
        ran.store(true);
        return true;
    };
    if (!executor.scheduler().schedule_job(call_job(job))) return false;
    ostrel_testing::wait_until([&] { return ran.load(); }, "a job on the global executor");
    return true;
}

// Exits 0 when every check holds, else with the number of the first that failed.
#define CHECK_OR_EXIT(condition, code) \
    do {                                \
        if (!(condition)) _exit(code);  \
    } while (0)

[[noreturn]] void check_first_use_build() {
    CHECK_OR_EXIT(GLOBAL_EXECUTOR.if_built() == nullptr, 2);
    CHECK_OR_EXIT(threads_named("dravik-worker") == 0, 3);
    const auto* executor = GLOBAL_EXECUTOR.get();
    CHECK_OR_EXIT(executor != nullptr && GLOBAL_EXECUTOR.get() == executor && GLOBAL_EXECUTOR.if_built() == executor, 4);
    std::uint64_t n = global_worker_count();
    CHECK_OR_EXIT(executor->worker_count() == n, 5);
    std::multiset<std::string> expected, seen;
    for (std::uint64_t i = 0; i < n; ++i) expected.insert(worker::detail::thread_name("dravik-worker", i));
    for (const std::string& name : thread_names()) {
        if (name.rfind("dravik-worker", 0) == 0) seen.insert(name);
    }
    CHECK_OR_EXIT(seen == expected, 6);
    CHECK_OR_EXIT(executor->config().ring_budget == 8192 && executor->config().local_queue_capacity == 128, 7);
    CHECK_OR_EXIT(!executor->is_shutting_down(), 8);
    CHECK_OR_EXIT(run_one_job(*executor), 9);
    _exit(0);
}

TEST_F(GlobalExecutorTest, BuiltOnFirstUseWithOneNamedWorkerPerLogicalProcessor) {
    EXPECT_EXIT(check_first_use_build(), testing::ExitedWithCode(0), "");
}

// The second thread is refused: the first is started, then joined when the build gives up.
std::atomic<int> spawned{0};
int refuse_the_second_thread(pthread_t* thread, void* (*body)(void*), void* argument) {
    return spawned.fetch_add(1) == 1 ? EAGAIN : pthread_create(thread, nullptr, body, argument);
}

// A build that cannot get its threads or its memory (here: the second thread, or a queue's slots)
// leaves no executor and no thread behind, raises nothing, and the next use builds it.
[[noreturn]] void check_failed_build_retry() {
    namespace storage = dravik_scheduler::deque::chase_lev::storage;
    CHECK_OR_EXIT(global_worker_count() >= 2, 10);
    set_build_pauses(0ns, 0ns);
    worker::detail::set_spawn_hook(&refuse_the_second_thread);
    CHECK_OR_EXIT(GLOBAL_EXECUTOR.get() == nullptr, 2);
    CHECK_OR_EXIT(GLOBAL_EXECUTOR.if_built() == nullptr && spawned.load() == 2, 3);
    CHECK_OR_EXIT(threads_named("dravik-worker") == 0, 4);
    worker::detail::set_spawn_hook(nullptr);
    storage::detail::refuse_slot_allocations(1);
    CHECK_OR_EXIT(GLOBAL_EXECUTOR.get() == nullptr && GLOBAL_EXECUTOR.if_built() == nullptr, 5);
    CHECK_OR_EXIT(threads_named("dravik-worker") == 0, 6);
    const auto* executor = GLOBAL_EXECUTOR.get();
    CHECK_OR_EXIT(executor != nullptr && GLOBAL_EXECUTOR.if_built() == executor, 7);
    CHECK_OR_EXIT(run_one_job(*executor), 8);
    _exit(0);
}

TEST_F(GlobalExecutorTest, FailedBuildStaysUnbuiltAndTheNextUseRetries) {
    EXPECT_EXIT(check_failed_build_retry(), testing::ExitedWithCode(0), "");
}

// Every thread is refused; while `hold` is set, the refusal waits for `release` first.
std::atomic<int> attempts{0};
std::atomic<bool> hold{false}, holding{false}, release{false};
int refuse_every_thread(pthread_t*, void* (*)(void*), void*) {
    attempts.fetch_add(1);
    if (hold.load()) {
        holding.store(true);
        ostrel_testing::wait_until([] { return release.load(); }, "the release of a held build");
    }
    return EAGAIN;
}

// After a failed build, uses within the pause do without the executor and try nothing; once it
// has passed, one use tries again, and callers that find that retry under way do without it
// rather than wait for it.
[[noreturn]] void check_pause_and_retry_without_waiting() {
    worker::detail::set_spawn_hook(&refuse_every_thread);
    set_build_pauses(1h, 1h);
    CHECK_OR_EXIT(GLOBAL_EXECUTOR.get() == nullptr && attempts.load() == 1, 2);
    CHECK_OR_EXIT(GLOBAL_EXECUTOR.get() == nullptr && GLOBAL_EXECUTOR.get() == nullptr && attempts.load() == 1, 3);
    set_build_pauses(0ns, 0ns);
    CHECK_OR_EXIT(GLOBAL_EXECUTOR.get() == nullptr && attempts.load() == 2, 4);
    hold.store(true);
    std::thread retry([] { GLOBAL_EXECUTOR.get(); });
    ostrel_testing::wait_until([] { return holding.load(); }, "a retry under way");
    const auto waited_from = std::chrono::steady_clock::now();
    const bool without = GLOBAL_EXECUTOR.get() == nullptr;
    const auto waited = std::chrono::steady_clock::now() - waited_from;
    release.store(true);
    retry.join();
    CHECK_OR_EXIT(without && attempts.load() == 3 && waited < 10s, 5);
    hold.store(false);
    worker::detail::set_spawn_hook(nullptr);
    const auto* executor = GLOBAL_EXECUTOR.get();
    CHECK_OR_EXIT(executor != nullptr && run_one_job(*executor), 6);
    _exit(0);
}

TEST_F(GlobalExecutorTest, AfterAFailedBuildUsesPauseAndDoNotWaitForARetry) {
    EXPECT_EXIT(check_pause_and_retry_without_waiting(), testing::ExitedWithCode(0), "");
}

// The pause doubles with each failure from the first pause up to the longest, without overflow,
// and is 0 throughout when the first pause is.
TEST(GlobalExecutorPauseTest, DoublesFromTheFirstPauseUpToTheLongest) {
    struct Row {
        std::chrono::nanoseconds first, longest;
        std::uint32_t failures;
        std::chrono::nanoseconds pause;
    };
    const Row rows[] = {
        {1ms, 1s, 1, 1ms},    {1ms, 1s, 2, 2ms},     {1ms, 1s, 10, 512ms},        {1ms, 1s, 11, 1s},
        {1ms, 1s, 1000, 1s},  {1ms, 1s, ~0u, 1s},    {3ms, 10ms, 3, 10ms},        {0ns, 1s, 40, 0ns},
        {1ns, std::chrono::nanoseconds::max(), 63, std::chrono::nanoseconds{std::int64_t{1} << 62}},
        {1ns, std::chrono::nanoseconds::max(), 64, std::chrono::nanoseconds::max()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.first.count() << " ns first, " << row.failures << " failures");
        set_build_pauses(row.first, row.longest);
        EXPECT_EQ(build_pause(row.failures), row.pause);
    }
    set_build_pauses(1ms, 1s);
}

[[noreturn]] void check_concurrent_first_callers() {
    std::atomic<const dravik_executor::hybrid::HybridExecutor*> seen[6] = {};
    ostrel_testing::run_threads(6, [&](unsigned t) { seen[t].store(GLOBAL_EXECUTOR.get()); });
    for (auto& pointer : seen) CHECK_OR_EXIT(pointer.load() != nullptr && pointer.load() == GLOBAL_EXECUTOR.if_built(), 2);
    CHECK_OR_EXIT(threads_named("dravik-worker") == global_worker_count(), 3);
    _exit(0);
}

TEST_F(GlobalExecutorTest, ConcurrentFirstCallersShareOneBuild) {
    EXPECT_EXIT(check_concurrent_first_callers(), testing::ExitedWithCode(0), "");
}

[[noreturn]] void check_fork_child_pool() {
    const auto* parent = GLOBAL_EXECUTOR.get();
    CHECK_OR_EXIT(parent != nullptr && run_one_job(*parent), 2);
    pid_t child = fork();
    if (child == 0) {
        CHECK_OR_EXIT(GLOBAL_EXECUTOR.if_built() == nullptr, 20);
        CHECK_OR_EXIT(threads_named("dravik-worker") == 0, 21);
        const auto* own = GLOBAL_EXECUTOR.get();
        CHECK_OR_EXIT(own != nullptr && own != parent, 22);
        CHECK_OR_EXIT(threads_named("dravik-worker") == own->worker_count(), 23);
        CHECK_OR_EXIT(run_one_job(*own), 24);
        _exit(0);
    }
    CHECK_OR_EXIT(child > 0, 3);
    int code = ostrel_testing::child_exit_code(child);
    if (code != 0) {
        std::fprintf(stderr, "child exit code %d\n", code);
        _exit(4);
    }
    CHECK_OR_EXIT(GLOBAL_EXECUTOR.if_built() == parent, 5);
    CHECK_OR_EXIT(run_one_job(*parent), 6);
    _exit(0);
}

TEST_F(GlobalExecutorTest, ForkedChildBuildsItsOwnPoolAndTheParentKeepsItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#endif
    EXPECT_EXIT(check_fork_child_pool(), testing::ExitedWithCode(0), "");
}

}  // namespace
