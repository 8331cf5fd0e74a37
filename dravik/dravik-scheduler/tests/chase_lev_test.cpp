/*
 * Tests the work-stealing deque over CountedJob. The owner pushes and pops at the bottom, and
 * thieves steal from the top inside an enter_access / leave_access bracket. The buffer doubles on
 * a push that finds it full and can shrink back once drained. The storage tests check the slot
 * tags of a new buffer, the capacity checks, and the allocator refusal hook. Discard counters from
 * the support code are reset before a test and read after it, showing which jobs were destroyed
 * while still held rather than handed out.
 */
#include "dravik_scheduler/deque/chase_lev.hpp"

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "kavrel/domain/error/error.hpp"
#include "support/counted_job.hpp"

namespace {

using dravik_scheduler::deque::chase_lev::ChaseLevInner;
using dravik_scheduler::deque::chase_lev::StealStatus;
using dravik_scheduler::deque::chase_lev::StolenBatch;
using dravik_scheduler::deque::chase_lev::storage::Array;
using dravik_scheduler_testing::CountedJob;
using dravik_scheduler_testing::discards;
using dravik_scheduler_testing::job;
using dravik_scheduler_testing::reset_discards;

using Deque = ChaseLevInner<CountedJob>;

// Pins the deque type's alignment at 128 bytes, so a layout change that alters it fails the build.
static_assert(alignof(Deque) == 128);

// Wraps a single steal in the access bracket and returns the stolen id. The status goes to the
// caller only when a pointer is given, and every call fails the test unless the steal succeeds
// with a whole job.
std::uint64_t steal_one(Deque& deque, StealStatus* status = nullptr) {
    deque.enter_access();
    auto stolen = deque.steal_within_access();
    deque.leave_access();
    if (status) *status = stolen.status;
    EXPECT_EQ(stolen.status, StealStatus::Success);
    EXPECT_TRUE(stolen.job.whole());
    return stolen.job.id;
}

// When pop yields nothing, the all-ones id is returned instead of dereferencing the empty result,
// so the caller's comparison with an expected id fails.
std::uint64_t pop_one(Deque& deque) {
    auto popped = deque.pop();
    EXPECT_TRUE(popped);
    if (!popped) return ~std::uint64_t{0};
    EXPECT_TRUE(popped->whole());
    return popped->id;
}

TEST(ChaseLevStorageTest, NewBufferTagsEachSlotWithItsFirstPositionFromStart) {
    Array<CountedJob>* array = Array<CountedJob>::create(16, 21);
    for (std::uint64_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        // Worked example for start 21 with 16 slots: position 21 maps to slot 21 & 15 = 5, so
        // slots 5..15 carry 21..31 (16 + i). Slots 0..4 carry 32..36, the first positions at or
        // after 21 that land there.
        EXPECT_EQ(array->tags[i].load(), i < 5 ? 32 + static_cast<std::int64_t>(i) : 16 + static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(array->tag_count, 16u);
    EXPECT_EQ(array->mask, 15u);
    Array<CountedJob>::destroy(array);
}

TEST(ChaseLevStorageTest, CapacityChecksStopWithTheirMessages) {
    struct Row {
        std::uint64_t capacity;
        const char* message;
    };
    // 12 and 0 are not powers of two. 1 << 56 is a power of two but fails the layout check, so
    // each case stops with its own message.
    for (Row row : {Row{12, "assertion failed: capacity.is_power_of_two()"},
                    Row{0, "assertion failed: capacity.is_power_of_two()"},
                    Row{std::uint64_t{1} << 56, "invariant: deque capacity has a valid allocation layout"}}) {
        SCOPED_TRACE(row.capacity);
        try {
            Array<CountedJob>::destroy(Array<CountedJob>::create(row.capacity, 0));
            ADD_FAILURE() << "no error";
        } catch (const kavrel::domain::error::InternalError& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
}

// A buffer whose slots the allocator cannot serve is std::bad_alloc, its tags and record freed
// (the sanitizer build sees a leak).
TEST(ChaseLevStorageTest, UnservedSlotsAreBadAllocAndLeaveNothingBehind) {
    namespace storage = dravik_scheduler::deque::chase_lev::storage;
    // Only the next single slot allocation is refused, so the second create below succeeds.
    storage::detail::refuse_slot_allocations(1);
    EXPECT_THROW(Array<CountedJob>::create(16, 0), std::bad_alloc);
    Array<CountedJob>::destroy(Array<CountedJob>::create(16, 0));  // the refusal was used up
}

// Six jobs 0..5, with steals and pops alternating, so each end can be checked for its order.
TEST(ChaseLevTest, OwnerPopsNewestFirstAndThievesTakeOldestFirst) {
    Deque deque(16);
    for (std::uint64_t id = 0; id < 6; ++id) deque.push(job(id));
    EXPECT_EQ(steal_one(deque), 0u);
    EXPECT_EQ(pop_one(deque), 5u);
    EXPECT_EQ(steal_one(deque), 1u);
    EXPECT_EQ(pop_one(deque), 4u);
    EXPECT_EQ(pop_one(deque), 3u);
    EXPECT_EQ(pop_one(deque), 2u);  // the last job, through the race with thieves
    EXPECT_FALSE(deque.pop());
    deque.enter_access();
    EXPECT_EQ(deque.steal_within_access().status, StealStatus::Empty);
    deque.leave_access();
    EXPECT_EQ(deque.len(), 0);
}

// One slot always stays free, so 16 slots hold 15 jobs and the 16th push doubles the capacity to
// 32 without reordering.
TEST(ChaseLevTest, SixteenSlotsHoldFifteenJobsAndTheNextPushGrowsInOrder) {
    Deque deque(16);
    for (std::uint64_t id = 0; id < 15; ++id) deque.push(job(id));
    EXPECT_EQ(deque.capacity(), 16u);
    deque.push(job(15));
    EXPECT_EQ(deque.capacity(), 32u);
    EXPECT_EQ(steal_one(deque), 0u);
    EXPECT_EQ(steal_one(deque), 1u);
    for (std::uint64_t id = 15; id >= 2; --id) EXPECT_EQ(pop_one(deque), id);
    EXPECT_FALSE(deque.pop());
}

// How many pushes fit before the buffer grows: one slot always stays free, and steals make room.
TEST(ChaseLevTest, PushesBeforeGrowthCountTheFreeSlotsButOne) {
    // Worked numbers: 16 - 1 = 15 free. Ten pushes leave 5, two steals free 2 more (7), and seven
    // pushes reach 0 still at 16. With 16 jobs in 32 slots, the count is back to 31 - 16 = 15.
    Deque deque(16);
    EXPECT_EQ(deque.pushes_before_growth(), 15u);
    for (std::uint64_t id = 0; id < 10; ++id) deque.push(job(id));
    EXPECT_EQ(deque.pushes_before_growth(), 5u);
    steal_one(deque);
    steal_one(deque);
    EXPECT_EQ(deque.pushes_before_growth(), 7u);
    for (std::uint64_t id = 10; id < 17; ++id) deque.push(job(id));
    EXPECT_EQ(deque.pushes_before_growth(), 0u);
    EXPECT_EQ(deque.capacity(), 16u);
    deque.push(job(17));
    EXPECT_EQ(deque.capacity(), 32u);
    EXPECT_EQ(deque.pushes_before_growth(), 15u);
}

// A push that needs a larger buffer the allocator cannot give is std::bad_alloc, and the deque
// keeps its buffer and every job in order; so does a shrink that cannot get its smaller buffer.
TEST(ChaseLevTest, GrowthAndShrinkWithoutMemoryKeepTheDequeWhole) {
    namespace storage = dravik_scheduler::deque::chase_lev::storage;
    reset_discards(64);
    Deque deque(16);
    for (std::uint64_t id = 0; id < 15; ++id) deque.push(job(id));
    storage::detail::refuse_slot_allocations(1);
    // The refused growth throws, yet capacity stays 16 and all 15 jobs remain. The unrefused retry
    // below then grows normally.
    EXPECT_THROW(deque.push(job(15)), std::bad_alloc);
    EXPECT_EQ(deque.capacity(), 16u);
    EXPECT_EQ(deque.len(), 15);
    deque.push(job(15));
    for (std::uint64_t id = 16; id < 40; ++id) deque.push(job(id));
    ASSERT_EQ(deque.capacity(), 64u);
    for (std::uint64_t id = 39; id >= 5; --id) EXPECT_EQ(pop_one(deque), id);
    storage::detail::refuse_slot_allocations(1);
    // The refused shrink leaves the 64-slot buffer and its six jobs, 0..5, in place.
    deque.shrink_if_drained(16);
    EXPECT_EQ(deque.capacity(), 64u);
    EXPECT_EQ(steal_one(deque), 0u);
    for (std::uint64_t id = 4; id >= 1; --id) EXPECT_EQ(pop_one(deque), id);
    EXPECT_FALSE(deque.pop());
    // Every job was handed out by a pop or a steal, so none was discarded.
    for (std::uint64_t id = 0; id < 40; ++id) EXPECT_EQ(discards()[id].load(), 0) << id;
}

TEST(ChaseLevTest, GrowthAfterStealsAndWrapKeepsEveryJob) {
    // Positions far from 0 so the buffers start in the middle of a lap.
    Deque deque(16);
    // Each round pushes 10 jobs and steals 9, so after five rounds top sits at 45 with 5 jobs
    // left. Forty more pushes make 45 jobs, past 31, and the buffer grows to 64 from a start in
    // mid-lap (45 & 15 = 13).
    std::uint64_t next = 0, oldest = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 10; ++i) deque.push(job(next++));
        for (int i = 0; i < 9; ++i) EXPECT_EQ(steal_one(deque), oldest++);
    }
    for (int i = 0; i < 40; ++i) deque.push(job(next++));
    EXPECT_EQ(deque.capacity(), 64u);
    while (oldest < next) EXPECT_EQ(steal_one(deque), oldest++);
}

TEST(ChaseLevTest, DrainedPlaneShrinksToItsInitialCapacity) {
    struct Row {
        std::uint64_t left;
        std::uint64_t capacity_after;
    };
    // After 40 pushes, the jobs are popped down to `left`. With 10, 14 or 0 jobs left the buffer
    // shrinks to 16, while 15 left keeps 64.
    for (Row row : {Row{10, 16}, Row{14, 16}, Row{15, 64}, Row{0, 16}}) {
        SCOPED_TRACE(row.left);
        Deque deque(16);
        for (std::uint64_t id = 0; id < 40; ++id) deque.push(job(id));
        ASSERT_EQ(deque.capacity(), 64u);
        for (std::uint64_t id = 39; id >= row.left; --id) {
            EXPECT_EQ(pop_one(deque), id);
            // id is unsigned, so `id >= 0` always holds; the break stops the loop before it wraps
            // past 0.
            if (id == 0) break;
        }
        deque.shrink_if_drained(16);
        EXPECT_EQ(deque.capacity(), row.capacity_after);
        // The jobs left keep their order on both ends, and the deque still grows.
        if (row.left >= 2) {
            EXPECT_EQ(steal_one(deque), 0u);
            EXPECT_EQ(pop_one(deque), row.left - 1);
        }
        // Thirty pushes overflow a 16-slot buffer, checking that growth still works after the
        // shrink.
        for (std::uint64_t id = 100; id < 130; ++id) deque.push(job(id));
        for (std::uint64_t id = 129; id >= 100; --id) EXPECT_EQ(pop_one(deque), id);
    }
}

TEST(ChaseLevTest, DestroyingTheDequeDiscardsEachHeldJobOnce) {
    reset_discards(200);
    {
        Deque deque(16);
        for (std::uint64_t id = 0; id < 100; ++id) deque.push(job(id));  // grows twice: retired buffers
        for (int i = 0; i < 10; ++i) steal_one(deque);                   // 0 .. 9 leave from the top
        for (int i = 0; i < 10; ++i) pop_one(deque);                     // 99 .. 90 from the bottom
    }
    for (std::uint64_t id = 0; id < 100; ++id) {
        SCOPED_TRACE(id);
        // Ids 0..9 were stolen and 90..99 popped; the 80 still held, 10..89, are each discarded
        // exactly once when the deque dies.
        EXPECT_EQ(discards()[id].load(), (id >= 10 && id < 90) ? 1 : 0);
    }
}

// take hands jobs out in the order they were added. The three never taken, ids 2..4, are discarded
// when the batch leaves scope.
TEST(ChaseLevTest, StolenBatchDiscardsOnlyTheJobsNotHandedOn) {
    reset_discards(8);
    {
        StolenBatch<CountedJob> batch;
        for (std::uint64_t id = 0; id < 5; ++id) batch.add(job(id));
        EXPECT_EQ(batch.take().id, 0u);
        EXPECT_EQ(batch.take().id, 1u);
    }
    for (std::uint64_t id = 0; id < 5; ++id) EXPECT_EQ(discards()[id].load(), id < 2 ? 0 : 1) << id;
}

}  // namespace
