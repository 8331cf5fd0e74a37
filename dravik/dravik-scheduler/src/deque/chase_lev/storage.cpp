/*
 * Checks buffer capacities and routes slot memory through the calling thread's allocator. A
 * counter lets a test make the next requests fail, as an exhausted allocator would.
 */
#include "dravik_scheduler/deque/chase_lev/storage.hpp"

#include <atomic>
#include <bit>

#include "kavrel/domain/error/error.hpp"
#include "ostrel_local/alloc.hpp"
#include "ostrel_local/free.hpp"

namespace dravik_scheduler::deque::chase_lev::storage::detail {

// Array::create calls this before allocating anything, so a rejected capacity leaves nothing to
// release; for example, 24 fails the power-of-two check.
void check_capacity(std::uint64_t capacity) {
    if (!std::has_single_bit(capacity)) {
        kavrel::domain::error::fail_invariant("assertion failed: capacity.is_power_of_two()");
    }
    if (capacity >= capacity_limit) {
        kavrel::domain::error::fail_invariant("invariant: deque capacity has a valid allocation layout");
    }
}

namespace {

// Relaxed: a test sets it while no other thread allocates slots.
constinit std::atomic<std::uint64_t> refused_slot_allocations{0};

}  // namespace

void* allocate_slots(std::size_t bytes) {
    // While the count is nonzero, each request uses up one and returns nullptr, which
    // Array::create turns into std::bad_alloc.
    if (refused_slot_allocations.load(std::memory_order_relaxed) != 0) {
        refused_slot_allocations.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    return ostrel_local::alloc::thread_alloc(bytes, slot_alignment);
}

// Array::destroy passes the same capacity * sizeof(T) byte count that the allocation used.
void free_slots(void* slots, std::size_t bytes) noexcept { ostrel_local::free::thread_free(slots, bytes, slot_alignment); }

void refuse_slot_allocations(std::uint64_t count) noexcept {
    refused_slot_allocations.store(count, std::memory_order_relaxed);
}

}  // namespace dravik_scheduler::deque::chase_lev::storage::detail
