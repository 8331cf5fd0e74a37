/*
 * Captures call stacks and interns them so each distinct frame sequence is stored once with a
 * reference count. Stacks are spread over STACK_INTERNER cells chosen by shard_of_frames; each
 * cell's mutex guards a lazily allocated shard holding a forward map from frames to id, a slot
 * vector indexed by the id's low bits and a free list of emptied slot indexes. intern_stack adds a
 * reference or creates an entry with one, release_stack drops one and empties the slot at the
 * last, and the fork functions hold every lock across a fork.
 */
#include "ostrel_prof/stack.hpp"

#include <unwind.h>

#include <algorithm>
#include <limits>
#include <new>

#include "kavrel/domain/error/error.hpp"

namespace ostrel_prof::stack {

using kavrel::domain::error::fail_invariant;

constinit InternerCell STACK_INTERNER[INTERNER_SHARDS];

namespace {

constinit std::mutex walk_lock;

struct Walk {
    std::uintptr_t* out;
    std::uint32_t stored;
};

// Frames without an instruction pointer are skipped, and the walk ends once MAX_FRAMES are stored,
// so out is never written past its end.
_Unwind_Reason_Code record_frame(_Unwind_Context* context, void* argument) {
    auto* walk = static_cast<Walk*>(argument);
    auto ip = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
    if (ip == 0) return _URC_NO_REASON;
    walk->out[walk->stored++] = ip;
    return walk->stored == MAX_FRAMES ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Callers hold the cell's mutex; the shard comes from the profiler's heap, and a std::bad_alloc
// propagates and leaves the cell without one.
StackInternerShard& shard_in(InternerCell& cell) {
    if (cell.shard == nullptr) {
        heap::ProfAllocator<StackInternerShard> allocator;
        cell.shard = new (allocator.allocate(1)) StackInternerShard();
    }
    return *cell.shard;
}

// One more reference to the live entry the map names.
StackId add_reference(StackInternerShard& shard, StackId id) {
    std::optional<StackEntry>& slot = shard.slots[id & INDEX_MASK];
    if (!slot) fail_invariant("invariant: stack interner forward map points at a live entry");
    if (slot->references == std::numeric_limits<std::uint64_t>::max()) {
        fail_invariant("invariant: stack interner reference count overflow");
    }
    ++slot->references;
    return id;
}

// Null for an id whose shard was never created, whose index is past the slots or whose slot is
// empty, so releasing or querying a stale id does nothing.
std::optional<StackEntry>* live_slot(StackId id) {
    InternerCell& cell = STACK_INTERNER[id >> SHARD_SHIFT];
    if (cell.shard == nullptr) return nullptr;
    std::uint32_t index = id & INDEX_MASK;
    if (index >= cell.shard->slots.size() || !cell.shard->slots[index]) return nullptr;
    return &cell.shard->slots[index];
}

}  // namespace

std::uint32_t capture_stack_frames(std::span<std::uintptr_t, MAX_FRAMES> out) {
    Walk walk{out.data(), 0};
    // walk_lock lets only one thread unwind at a time.
    std::lock_guard<std::mutex> guard(walk_lock);
    _Unwind_Backtrace(&record_frame, &walk);
    return walk.stored;
}

StackId intern_stack(std::span<const std::uintptr_t> frames) {
    std::uint32_t shard_index = shard_of_frames(frames);
    InternerCell& cell = STACK_INTERNER[shard_index];
    {
        std::lock_guard<std::mutex> guard(cell.mutex);
        StackInternerShard& shard = shard_in(cell);
        // A stack seen before only gains a reference, with no allocation.
        if (auto found = shard.map.find(frames); found != shard.map.end()) return add_reference(shard, found->second);
    }
    // Copied outside the lock; declared before the second guard so that a copy that turns
    // out unneeded is dropped after unlocking.
    SharedFrames copy = std::allocate_shared<const Frames>(heap::ProfAllocator<Frames>(), frames.begin(), frames.end());
    std::lock_guard<std::mutex> guard(cell.mutex);
    StackInternerShard& shard = shard_in(cell);
    // Looked up again: another thread may have interned the same frames while the lock was
    // dropped.
    if (auto found = shard.map.find(frames); found != shard.map.end()) return add_reference(shard, found->second);
    // Each step that may allocate (std::bad_alloc) comes before any change that would need
    // undoing but a new empty slot's: a failure leaves the shard as it was.
    const bool reused = !shard.free_slots.empty();
    // A freed index is reused before the slot vector grows.
    const std::uint64_t index = reused ? shard.free_slots.back() : shard.slots.size();
    if (!reused) {
        if (!slot_index_fits(index)) fail_invariant("invariant: stack interner shard id count exceeds its bit budget");
        shard.slots.emplace_back();
    }
    // The shard index goes above SHARD_SHIFT and the slot index under INDEX_MASK, which is how
    // live_slot and release_stack find the entry again.
    StackId id = make_stack_id(shard_index, static_cast<std::uint32_t>(index));
    try {
        shard.map.emplace(copy, id);
    } catch (...) {
        // Only an appended slot is undone; a reused index is popped from the free list only after
        // the map insert succeeds, so it stays listed.
        if (!reused) shard.slots.pop_back();
        throw;
    }
    if (reused) shard.free_slots.pop_back();
    shard.slots[index] = StackEntry{std::move(copy), 1};
    return id;
}

void release_stack(StackId id) {
    InternerCell& cell = STACK_INTERNER[id >> SHARD_SHIFT];
    std::lock_guard<std::mutex> guard(cell.mutex);
    std::optional<StackEntry>* slot = live_slot(id);
    if (slot == nullptr) return;
    // With two or more references only the count drops; the last one removes the entry.
    if ((*slot)->references >= 2) {
        --(*slot)->references;
        return;
    }
    // The frames are moved out before the slot is reset, so the span used to find the map key
    // still points at live memory.
    SharedFrames frames = std::move((*slot)->frames);
    slot->reset();
    StackInternerShard& shard = *cell.shard;
    auto found = shard.map.find(std::span<const std::uintptr_t>(*frames));
    if (found == shard.map.end()) fail_invariant("invariant: live stack entry must have a forward-map key");
    if (found->second != id) fail_invariant("invariant: stack interner forward map points at a different id");
    shard.map.erase(found);
    try {
        // The index becomes reusable only once the map no longer names it.
        shard.free_slots.push_back(id & INDEX_MASK);
    } catch (const std::bad_alloc&) {
        // The slot stays empty and unused: one index of the shard lost, nothing else.
    }
}

// walk_lock is taken before the cell mutexes in array order, and unlock_after_fork releases them
// in reverse.
void lock_for_fork() {
    walk_lock.lock();
    for (InternerCell& cell : STACK_INTERNER) cell.mutex.lock();
}

void unlock_after_fork() {
    for (InternerCell& cell : STACK_INTERNER) cell.mutex.unlock();
    walk_lock.unlock();
}

namespace detail {

// Test helpers: for an id with no live entry, references_of returns nullopt and set_references
// changes nothing.
std::optional<std::uint64_t> references_of(StackId id) {
    std::lock_guard<std::mutex> guard(STACK_INTERNER[id >> SHARD_SHIFT].mutex);
    std::optional<StackEntry>* slot = live_slot(id);
    if (slot == nullptr) return std::nullopt;
    return (*slot)->references;
}

void set_references(StackId id, std::uint64_t references) {
    std::lock_guard<std::mutex> guard(STACK_INTERNER[id >> SHARD_SHIFT].mutex);
    if (std::optional<StackEntry>* slot = live_slot(id)) (*slot)->references = references;
}

}  // namespace detail

}  // namespace ostrel_prof::stack
