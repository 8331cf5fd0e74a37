// The worker runtime under admitting threads: with spin counts lowered, workers park and
// are woken all the time; every admitted job runs exactly once, every refused one is
// dropped exactly once, also while the pool shuts down under the admitters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../tests/support/jobs.hpp"
#include "ostrel_testing/deadline.hpp"
#include "dravik_executor/hybrid.hpp"
#include "dravik_executor/schedule/runtime/worker.hpp"

namespace {

using dravik_executor::ExecutorConfig;
using dravik_executor::hybrid::HybridExecutor;
using dravik_executor::schedule::job::Priority;
using dravik_executor_testing::call_job;
using dravik_executor_testing::counted_job;
using dravik_executor_testing::counts;
using dravik_executor_testing::max_ids;
namespace worker = dravik_executor::schedule::runtime::worker;

constexpr unsigned admitters = 6;

class ShortSpins {
public:
    explicit ShortSpins(std::uint32_t rounds = 16, std::uint32_t probe_interval = 4) {
        worker::detail::set_spin_counts({rounds, probe_interval, 64});
    }
    ~ShortSpins() { worker::detail::set_spin_counts(worker::detail::default_spin_counts); }
};

HybridExecutor make_pool(std::uint64_t workers, std::uint64_t ring_budget) {
    auto executor = HybridExecutor::create(ExecutorConfig{"dravik-stress", workers, ring_budget, 16});
    EXPECT_TRUE(executor);
    return std::move(*executor);
}

TEST(RuntimeStressTest, ParkedWorkersAreAlwaysWokenForAdmittedJobs) {
    ShortSpins spins;
    counts().reset();
    HybridExecutor executor = make_pool(3, 48);  // rings of 16: some admissions are refused
    std::atomic<std::uint64_t> refused{0};
    ostrel_testing::run_threads(admitters, [&](unsigned t) {
        for (std::uint64_t id = t; id < max_ids; id += admitters) {
            while (!executor.scheduler().schedule_job(counted_job(id))) refused.fetch_add(1);
            // Now and then a pause long enough for every worker to park.
            if (id % 97 == t) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Each admitter waits for its own jobs: a lost wake-up would hang here.
        ostrel_testing::wait_until([&] {
            for (std::uint64_t id = t; id < max_ids; id += admitters) {
                if (counts().executed[id].load() == 0) return false;
            }
            return true;
        }, "admitted jobs running on a pool that parks");
    }, "admitting threads");
    std::uint64_t wrong = 0;
    for (std::uint64_t id = 0; id < max_ids; ++id) wrong += counts().executed[id].load() != 1;
    EXPECT_EQ(wrong, 0u);
    std::uint64_t dropped = 0;
    for (std::uint64_t id = 0; id < max_ids; ++id) dropped += counts().dropped[id].load();
    EXPECT_EQ(dropped, refused.load());
    EXPECT_EQ(executor.scheduler().inner().completed.load(), max_ids);
}

TEST(RuntimeStressTest, ShutdownUnderAdmissionLosesNoJob) {
    ShortSpins spins;
    for (int round = 0; round < 10; ++round) {
        counts().reset();
        std::atomic<std::uint64_t> admitted{0};
        {
            HybridExecutor executor = make_pool(2, 8192);
            std::atomic<bool> stop_now{false};
            std::thread stopper([&] {
                while (admitted.load() < 200) std::this_thread::yield();
                executor.scheduler().shutdown();
                stop_now.store(true);
            });
            ostrel_testing::run_threads(4, [&](unsigned t) {
                for (std::uint64_t id = t; id < max_ids && !stop_now.load(); id += 4) {
                    if (executor.scheduler().schedule_job(counted_job(id))) admitted.fetch_add(1);
                }
            }, "admitters racing shutdown");
            stopper.join();
        }
        // Every admitted job ran before the threads were joined; every refused one was
        // dropped; none did both or neither.
        std::uint64_t ran = 0, wrong = 0;
        for (std::uint64_t id = 0; id < max_ids; ++id) {
            int executed = counts().executed[id].load();
            int dropped = counts().dropped[id].load();
            ran += executed;
            wrong += executed + dropped > 1 || executed > 1;
        }
        EXPECT_EQ(wrong, 0u) << "round " << round;
        EXPECT_EQ(ran, admitted.load()) << "round " << round;
    }
}

// Jobs that keep their worker until released. The tests below check with EXPECT, not
// ASSERT: returning early would leave the pool joining workers that are never released.
struct Holders {
    std::atomic<std::uint64_t> started{0};
    std::atomic<bool> release{false};
    bool operator()() {
        started.fetch_add(1);
        while (!release.load()) std::this_thread::yield();
        return true;
    }
};

// Jobs that keep their worker until every one of them has started: each admission to a
// parked pool must bring a worker of its own, however slowly a woken worker leaves its
// sleep. More workers than cores, so that woken workers are often preempted on the way.
TEST(RuntimeStressTest, EveryHeldJobGetsAWorkerOfItsOwn) {
    ShortSpins spins;
    constexpr std::uint64_t workers = 24;
    constexpr unsigned jobs_per_admitter = 8;
    HybridExecutor executor = make_pool(workers, 8192);
    const auto& scheduler = executor.scheduler();
    auto& pool = scheduler.inner();
    for (std::uint64_t round = 0; round < 100; ++round) {
        ostrel_testing::wait_until([&] { return pool.sleepers[0].bits.load() == (std::uint64_t{1} << workers) - 1; },
                                   "every idle worker parking");
        Holders holders;
        ostrel_testing::run_threads(workers / jobs_per_admitter, [&](unsigned) {
            for (unsigned i = 0; i < jobs_per_admitter; ++i) EXPECT_TRUE(scheduler.schedule_job(call_job(holders)));
        }, "threads admitting held jobs");
        ostrel_testing::wait_until([&] { return holders.started.load() == workers; }, "every held job starting");
        holders.release.store(true);
        ostrel_testing::wait_until([&] { return pool.completed.load() == (round + 1) * workers; },
                                   "the held jobs finishing");
    }
}

// A job can count as pending before any queue shows it (a thief moving a batch holds it
// for a moment), and the worker woken for it searches meanwhile. An admission that wakes
// that same worker as it passes through its sleeper bit must still bring a parked one: the
// late job would otherwise find worker 0 busy with the admitted one and worker 1 asleep.
TEST(RuntimeStressTest, WakeUpOfAWorkerAlreadySearchingReachesAParkedOne) {
    ShortSpins spins(1, 1);
    HybridExecutor executor = make_pool(2, 8192);
    const auto& scheduler = executor.scheduler();
    auto& pool = scheduler.inner();
    std::atomic<std::uint64_t>& sleepers = pool.sleepers[0].bits;
    for (std::uint64_t trial = 0; trial < 200; ++trial) {
        ostrel_testing::wait_until([&] { return sleepers.load() == 0b11; }, "both workers parking");
        Holders holders;
        // The late job is counted and worker 0 is woken for it, as admission would.
        pool.pending.fetch_add(1);
        sleepers.fetch_and(~std::uint64_t{1});
        worker::unpark_worker(pool, 0);
        // Admitted, if it can be caught there, while worker 0 passes through its bit.
        for (int poll = 0; poll < 1000000 && (sleepers.load() & 1) == 0; ++poll) std::this_thread::yield();
        EXPECT_TRUE(scheduler.schedule_job(call_job(holders)));
        ostrel_testing::wait_until([&] { return holders.started.load() == 1; }, "the admitted job starting");
        EXPECT_TRUE(pool.workers[1].queues->try_push_external(Priority::normal, call_job(holders)));
        ostrel_testing::wait_until([&] { return holders.started.load() == 2; }, "the late job starting");
        holders.release.store(true);
        ostrel_testing::wait_until([&] { return pool.completed.load() == 2 * (trial + 1); }, "the held jobs finishing");
    }
}

}  // namespace
