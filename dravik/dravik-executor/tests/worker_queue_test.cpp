/*
 * Exercises one worker's queues: four planes that hold jobs by priority (low in 0, normal in 1,
 * high in 2, as the steal tests show) and a bounded admission ring, all reached through one shared
 * record plus an owner handle. Tests push into planes directly, as their owner would, and into the
 * ring through try_push_external, which also raises job_count. pop_local and steal_batch check
 * that count before touching anything, so several tests store it by hand. The support helpers
 * record each job id that is executed or dropped.
 */
#include "dravik_executor/schedule/queue/worker.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kavrel/domain/error/error.hpp"
#include "support/jobs.hpp"

namespace {

using dravik_executor::schedule::job::Priority;
using dravik_executor::schedule::job::PrioritizedJob;
using dravik_executor::schedule::queue::worker::WorkerQueues;
using dravik_executor_testing::counted_job;
using dravik_executor_testing::counts;
using dravik_executor_testing::id_of;

// Pins the record's alignment at 128 bytes, so a layout change that lowers it fails to compile.
static_assert(alignof(WorkerQueues) == 128);

// Casts any int, so a test can build a priority outside the named ones, such as 4.
Priority priority(int value) { return static_cast<Priority>(value); }

// Drains in the order pop_local yields and stops at its first empty result, which also comes while
// job_count is 0 with jobs still present.
std::vector<std::uint64_t> pop_all(dravik_executor::schedule::queue::worker::WorkerQueueOwner& owner) {
    std::vector<std::uint64_t> ids;
    while (auto job = owner.pop_local()) ids.push_back(id_of(*job));
    return ids;
}

// With create(1024, 128), plane 1 starts at the second argument and the other three planes at 16,
// while the ring keeps the first argument as its requested capacity; nothing is counted yet.
TEST(WorkerQueueTest, CreatesPlanesOfTheirInitialCapacitiesAndTheRing) {
    auto [owner, shared] = WorkerQueues::create(1024, 128);
    EXPECT_EQ(shared->planes[0]->capacity(), 16u);
    EXPECT_EQ(shared->planes[1]->capacity(), 128u);
    EXPECT_EQ(shared->planes[2]->capacity(), 16u);
    EXPECT_EQ(shared->planes[3]->capacity(), 16u);
    EXPECT_EQ(shared->admission.requested_capacity(), 1024u);
    EXPECT_EQ(shared->job_count_hint(), 0u);
    EXPECT_EQ(&owner.shared(), shared.get());
}

// Pushing through admission skips job_count, so pop_local sees 0 and returns nothing without
// pulling from the ring; the entry is still there afterwards.
TEST(WorkerQueueTest, PopLocalWithAZeroJobCountLeavesTheRingAlone) {
    auto [owner, shared] = WorkerQueues::create(8, 16);
    ASSERT_TRUE(shared->admission.push(PrioritizedJob{Priority::normal, counted_job(1)}));  // count not raised
    EXPECT_FALSE(owner.pop_local());
    auto still = shared->admission.pop();
    ASSERT_TRUE(still);
    EXPECT_EQ(id_of(still->job), 1u);
}

// Planes go from 3 down to 0, each newest first; try_push_external counts the two ring entries,
// giving 4 + 2 = 6, and they come out last.
TEST(WorkerQueueTest, PopLocalTakesHigherPlanesFirstNewestFirstThenTheRing) {
    auto [owner, shared] = WorkerQueues::create(8, 16);
    // Planes filled directly (as their owner), ring entries through admission.
    shared->planes[1]->push(counted_job(10));
    shared->planes[1]->push(counted_job(11));
    shared->planes[3]->push(counted_job(30));
    shared->planes[0]->push(counted_job(0));
    shared->job_count.store(4);
    ASSERT_TRUE(shared->try_push_external(Priority::high, counted_job(20)));
    ASSERT_TRUE(shared->try_push_external(Priority::normal, counted_job(12)));
    EXPECT_EQ(shared->job_count_hint(), 6u);
    // The ring waits until every plane is empty; its priority-2 entry then goes first.
    EXPECT_EQ(pop_all(owner), (std::vector<std::uint64_t>{30, 11, 10, 0, 20, 12}));
    EXPECT_EQ(shared->job_count_hint(), 0u);
}

// The owner moves ring entries into its planes only as far as they hold them without growing (an
// allocation that could fail with the entry already taken); the rest waits in the ring, and
// every entry still comes out once.
TEST(WorkerQueueTest, RingMovesIntoThePlanesOnlyAsFarAsTheyHaveRoom) {
    auto [owner, shared] = WorkerQueues::create(64, 16);
    for (std::uint64_t id = 0; id < 40; ++id) ASSERT_TRUE(shared->try_push_external(Priority::normal, counted_job(id)));
    ASSERT_TRUE(owner.pop_local());  // 15 moved (one slot stays free), the newest of them popped
    // The popped job is 14, the newest of 0..14, so plane 1 keeps 0..13.
    EXPECT_EQ(shared->planes[1]->len(), 14);
    // Each batch comes out newest first: 13 … 0, then 29 … 15, then 39 … 30.
    std::vector<std::uint64_t> expected;
    // The remaining 25 ring entries come over in two later moves, 15..29 and then 30..39, each
    // drained before the next.
    for (auto [newest, oldest] : {std::pair<std::uint64_t, std::uint64_t>{13, 0}, {29, 15}, {39, 30}})
        for (std::uint64_t id = newest + 1; id-- > oldest;) expected.push_back(id);
    EXPECT_EQ(pop_all(owner), expected);
    // No plane grew past 16 along the way, so no move needed an allocation.
    for (const auto& plane : shared->planes) EXPECT_LE(plane->capacity(), 16u);
    EXPECT_EQ(shared->job_count_hint(), 0u);
}

// A thief takes no more than its own plane holds without growing, from a victim's plane or ring.
TEST(WorkerQueueTest, StealBatchTakesNoMoreThanTheThiefsPlanesHold) {
    // Both sides get planes of 16; the thief's plane 1 is given 10 jobs, leaving room for 5.
    auto [thief, thief_shared] = WorkerQueues::create(64, 16);
    auto [victim, victim_shared] = WorkerQueues::create(64, 16);
    for (std::uint64_t id = 100; id < 110; ++id) thief_shared->planes[1]->push(counted_job(id));  // 5 slots left
    thief_shared->job_count.store(10);
    for (std::uint64_t id = 0; id < 20; ++id) victim_shared->planes[1]->push(counted_job(id));
    victim_shared->job_count.store(20);
    // The steal takes the victim's oldest 6: job 0 is returned and 1..5 fill the thief's room, so
    // 14 of the 20 stay behind.
    auto first = thief.steal_batch(*victim_shared);
    ASSERT_TRUE(first);
    EXPECT_EQ(id_of(*first), 0u);
    EXPECT_EQ(thief_shared->planes[1]->len(), 15);
    EXPECT_EQ(victim_shared->planes[1]->len(), 14);
    // Refills the victim with 20 low ring entries and then empties its plane 1, so the next steal
    // finds only the ring.
    for (std::uint64_t id = 0; id < 20; ++id) ASSERT_TRUE(victim_shared->try_push_external(Priority::low, counted_job(id)));
    for (std::uint64_t id = 0; id < 14; ++id) (void)victim_shared->planes[1]->pop();
    victim_shared->job_count.store(20);
    auto from_ring = thief.steal_batch(*victim_shared);  // plane 1 of the thief is full: the first only
    ASSERT_TRUE(from_ring);
    EXPECT_EQ(id_of(*from_ring), 0u);
    // Job 0, the oldest in the ring, is returned, yet nothing else lands in the thief's empty
    // plane 0.
    EXPECT_EQ(thief_shared->planes[0]->len(), 0);
    for (const auto& plane : thief_shared->planes) EXPECT_LE(plane->capacity(), 16u);
}

TEST(WorkerQueueTest, FullRingHandsTheEntryBack) {
    auto [owner, shared] = WorkerQueues::create(2, 16);
    ASSERT_TRUE(shared->try_push_external(Priority::normal, counted_job(1)));
    ASSERT_TRUE(shared->try_push_external(Priority::normal, counted_job(2)));
    // A ring of 2 refuses the third push, hands back its priority and job (critical, 3) and leaves
    // the count at 2.
    auto refused = shared->try_push_external(Priority::critical, counted_job(3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().priority, Priority::critical);
    EXPECT_EQ(id_of(refused.error().job), 3u);
    EXPECT_EQ(shared->job_count_hint(), 2u);
}

TEST(WorkerQueueTest, StealBatchTakesSixteenOldestFromTheHighestPlane) {
    auto [thief, thief_shared] = WorkerQueues::create(8, 16);
    auto [victim, victim_shared] = WorkerQueues::create(8, 16);
    for (std::uint64_t id = 0; id < 20; ++id) victim_shared->planes[1]->push(counted_job(id));
    victim_shared->job_count.store(20);
    // 16 taken is the thief's room of 15 (one slot left free in a plane of 16) plus the one
    // returned; they are the victim's oldest, 0..15, so the counts become 15 and 4.
    auto first = thief.steal_batch(*victim_shared);
    ASSERT_TRUE(first);
    EXPECT_EQ(id_of(*first), 0u);
    EXPECT_EQ(thief_shared->job_count_hint(), 15u);
    EXPECT_EQ(victim_shared->job_count_hint(), 4u);
    EXPECT_EQ(thief_shared->planes[1]->len(), 15);
    EXPECT_EQ(victim_shared->planes[1]->len(), 4);
    // The thief's plane holds 1 .. 15 in stolen order, so it pops them newest first.
    std::vector<std::uint64_t> expected;
    for (std::uint64_t id = 15; id >= 1; --id) expected.push_back(id);
    EXPECT_EQ(pop_all(thief), expected);
    // The victim keeps 16..19 and pops them newest first.
    EXPECT_EQ(pop_all(victim), (std::vector<std::uint64_t>{19, 18, 17, 16}));
}

TEST(WorkerQueueTest, StealBatchFallsBackToTheRingWhenEveryPlaneIsEmpty) {
    auto [thief, thief_shared] = WorkerQueues::create(8, 16);
    auto [victim, victim_shared] = WorkerQueues::create(8, 16);
    ASSERT_TRUE(victim_shared->try_push_external(Priority::normal, counted_job(1)));
    ASSERT_TRUE(victim_shared->try_push_external(Priority::high, counted_job(2)));
    ASSERT_TRUE(victim_shared->try_push_external(Priority::low, counted_job(3)));
    // With every victim plane empty, the ring is taken oldest first: job 1 is returned, and the
    // others go into the thief's planes by priority, so the thief pops high 2 before low 3.
    auto first = thief.steal_batch(*victim_shared);
    ASSERT_TRUE(first);
    EXPECT_EQ(id_of(*first), 1u);
    EXPECT_EQ(thief_shared->planes[2]->len(), 1);
    EXPECT_EQ(thief_shared->planes[0]->len(), 1);
    EXPECT_EQ(thief_shared->job_count_hint(), 2u);
    EXPECT_EQ(victim_shared->job_count_hint(), 0u);
    EXPECT_EQ(pop_all(thief), (std::vector<std::uint64_t>{2, 3}));
}

TEST(WorkerQueueTest, StealBatchFromAVictimWithNoJobsTakesNothing) {
    auto [thief, thief_shared] = WorkerQueues::create(8, 16);
    auto [victim, victim_shared] = WorkerQueues::create(8, 16);
    victim_shared->planes[1]->push(counted_job(5));  // present, but the count says 0
    // A count of 0 makes steal_batch give up without looking at the planes; at 1 the single job
    // comes over, and a third try finds nothing.
    EXPECT_FALSE(thief.steal_batch(*victim_shared));
    EXPECT_EQ(victim_shared->planes[1]->len(), 1);
    victim_shared->job_count.store(1);
    EXPECT_EQ(id_of(*thief.steal_batch(*victim_shared)), 5u);
    EXPECT_FALSE(thief.steal_batch(*victim_shared));
}

TEST(WorkerQueueTest, RingEntryOfAnUnknownPriorityIsDiscardedAndStops) {
    counts().reset();
    auto [owner, shared] = WorkerQueues::create(8, 16);
    // try_push_external accepts the unknown priority; pop_local, moving it out of the ring, throws
    // InternalError and drops the job, which the counter sees once.
    ASSERT_TRUE(shared->try_push_external(priority(4), counted_job(7)));
    EXPECT_THROW(owner.pop_local(), kavrel::domain::error::InternalError);
    EXPECT_EQ(counts().dropped[7].load(), 1);
}

TEST(WorkerQueueTest, ShrinkDrainedPlanesReturnsGrownPlanesToTheirInitialCapacity) {
    auto [owner, shared] = WorkerQueues::create(8, 128);
    for (std::uint64_t id = 0; id < 40; ++id) shared->planes[0]->push(counted_job(id));  // 16 -> 64
    for (std::uint64_t id = 0; id < 300; ++id) shared->planes[1]->push(counted_job(id));  // 128 -> 512
    for (std::uint64_t id = 0; id < 30; ++id) shared->planes[0]->pop();                   // 10 left
    for (std::uint64_t id = 0; id < 180; ++id) shared->planes[1]->pop();                  // 120 left
    // With 10 and 120 jobs left, both planes are back at their initial capacities.
    owner.shrink_drained_planes();
    EXPECT_EQ(shared->planes[0]->capacity(), 16u);
    EXPECT_EQ(shared->planes[1]->capacity(), 128u);
    for (std::uint64_t id = 0; id < 5; ++id) shared->planes[1]->push(counted_job(id));  // 125 left
    // The ids repeat here, since only the plane's length matters for this check.
    shared->planes[1]->push(counted_job(0));
    shared->planes[1]->push(counted_job(0));
    shared->planes[1]->push(counted_job(0));  // 128: grows to 256
    ASSERT_EQ(shared->planes[1]->capacity(), 256u);
    shared->planes[1]->pop();  // 127 = initial - 1: too many to shrink
    // 127 jobs left keep the plane at 256 while 120 did not, so the shrink needs a count below 127
    // for an initial capacity of 128.
    owner.shrink_drained_planes();
    EXPECT_EQ(shared->planes[1]->capacity(), 256u);
}

TEST(WorkerQueueTest, DestroyingTheQueuesDiscardsPlaneAndRingJobsOnce) {
    // Resets the shared counters, so the checks below see only this test's jobs.
    counts().reset();
    {
        // job_count is never set, so discarding does not depend on it; plane 1 grows past 16
        // before it is discarded.
        auto [owner, shared] = WorkerQueues::create(8, 16);
        for (std::uint64_t id = 0; id < 30; ++id) shared->planes[1]->push(counted_job(id));
        for (std::uint64_t id = 30; id < 35; ++id) ASSERT_TRUE(shared->try_push_external(Priority::normal, counted_job(id)));
        shared->planes[3]->push(counted_job(35));
    }
    // Each of the 36 ids, whether from plane 1, the ring or plane 3, must be dropped exactly once
    // and never run.
    for (std::uint64_t id = 0; id < 36; ++id) {
        EXPECT_EQ(counts().dropped[id].load(), 1) << id;
        EXPECT_EQ(counts().executed[id].load(), 0) << id;
    }
}

}  // namespace
