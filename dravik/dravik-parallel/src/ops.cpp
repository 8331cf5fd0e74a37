/*
 * Holds the out-of-line parts of the parallel front ends: turning an executor error into what a
 * front end stops with, the index shares that participants take from both ends, and the lookup of
 * a call's pool with the participant count that follows from it. Each share keeps its front and
 * back offsets packed in one atomic word, so the owner taking from the front and another thread
 * taking from the back contend on a single compare-and-exchange and cannot both take the last
 * index.
 */
#include "dravik_parallel/ops.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <variant>

#include "dravik_executor/schedule/runtime/worker/indexed.hpp"
#include "kavrel/domain/error/error.hpp"

namespace dravik_parallel::ops::detail {

// Only SpawnFailed carrying ResourceExhausted becomes std::bad_alloc; every other error,
// SpawnFailed with another task error included, goes to fail_invariant with the label in front.
void fail_front_end(const char* label, const dravik_core::error::ExecutorError& error) {
    namespace ee = dravik_core::error::executor_error;
    if (const auto* failed = std::get_if<ee::SpawnFailed>(&error);
        failed && failed->error == dravik_core::error::TaskError::ResourceExhausted)
        throw std::bad_alloc();
    std::string message = label;
    message += ": ";
    message += dravik_core::error::debug(error);
    kavrel::domain::error::fail_invariant(message);
}

}  // namespace dravik_parallel::ops::detail

namespace dravik_parallel::ops {

namespace detail {

namespace {

using dravik_executor::schedule::runtime::worker::indexed::indexed_chunk_bounds;

// Front sits in the high 32 bits and back in the low ones; a back above offset_mask would spill
// into front.
constexpr std::uint64_t offset_bits = 32;
constexpr std::uint64_t offset_mask = IndexShares::max_share;

// A share of 5 indices with 2 already taken packs as pack_bounds(2, 5), that is 2 << 32 | 5.
constexpr std::uint64_t pack_bounds(std::uint64_t front, std::uint64_t back) noexcept {
    return front << offset_bits | back;
}
constexpr std::uint64_t front_of(std::uint64_t bounds) noexcept { return bounds >> offset_bits; }
constexpr std::uint64_t back_of(std::uint64_t bounds) noexcept { return bounds & offset_mask; }

}  // namespace

// Up to 16 participants use the inline array and heap_ stays null; shares_ points at whichever is
// used, so a copy would still point into the source's inline array.
IndexShares::IndexShares(std::uint64_t first, std::uint64_t count, std::uint64_t participants)
    : heap_(participants > inline_shares ? std::make_unique<Share[]>(participants) : nullptr),
      shares_(heap_ ? heap_.get() : inline_),
      participants_(participants) {
    for (std::uint64_t p = 0; p < participants; ++p) {
        const auto range = indexed_chunk_bounds(count, participants, p);
        // Checked for each share before packing, since a longer share would not fit the 32-bit
        // back offset.
        if (range.end - range.start > max_share) kavrel::domain::error::fail_invariant("invariant: an index share fits 32 bits");
        shares_[p].start = first + range.start;
        // Relaxed: the participants start after this call hands them the record, which orders it.
        shares_[p].bounds.store(pack_bounds(0, range.end - range.start), std::memory_order_relaxed);
    }
}

// Relaxed throughout: a take only has to be atomic. What an index's work writes is ordered for
// the caller by the end of the fork-join, and the indices themselves carry no data.
std::optional<std::uint64_t> IndexShares::take_own(std::uint64_t p) noexcept {
    Share& share = shares_[p];
    std::uint64_t bounds = share.bounds.load(std::memory_order_relaxed);
    // On a failed exchange, compare_exchange_weak reloads bounds, so the loop re-tests emptiness
    // on the fresh value; a spurious failure just retries.
    while (front_of(bounds) < back_of(bounds)) {
        // Yields the front before the increment: bounds (2, 5) give start + 2 and become (3, 5).
        if (share.bounds.compare_exchange_weak(bounds, pack_bounds(front_of(bounds) + 1, back_of(bounds)),
                                               std::memory_order_relaxed))
            return share.start + front_of(bounds);
    }
    return std::nullopt;
}

// Takes from the back: a fullest share at (2, 5) becomes (2, 4) and yields start + 4, while its
// owner keeps taking from the front of the same word.
std::optional<std::uint64_t> IndexShares::take_other() noexcept {
    for (;;) {
        Share* fullest = nullptr;
        std::uint64_t bounds = 0, most = 0;
        // Strict > sends ties to the lowest participant and never picks an empty share, whose
        // difference is 0.
        for (std::uint64_t p = 0; p < participants_; ++p) {
            const std::uint64_t b = shares_[p].bounds.load(std::memory_order_relaxed);
            if (back_of(b) - front_of(b) > most) {  // a share's front never passes its back
                fullest = &shares_[p];
                bounds = b;
                most = back_of(b) - front_of(b);
            }
        }
        // Takes only shrink shares, so a scan that finds every share empty means every index has
        // been taken.
        if (fullest == nullptr) return std::nullopt;
        // A failed exchange means the share moved on: look again.
        if (fullest->bounds.compare_exchange_strong(bounds, pack_bounds(front_of(bounds), back_of(bounds) - 1),
                                                    std::memory_order_relaxed))
            return fullest->start + back_of(bounds) - 1;
    }
}

}  // namespace detail

const dravik_executor::schedule::runtime::types::ThreadScheduler* scheduler_of(CallPool& pool) {
    // The first use decides for the whole call, and a null result is kept too, so a call without a
    // pool does not try to build one again.
    if (!pool.looked_up) {
        auto& global = dravik_executor::global_arc::GLOBAL_EXECUTOR;
        // Where chunks run inline, only an executor already built is taken through if_built;
        // elsewhere get may build it.
        const auto* executor = dravik_executor::schedule::runtime::types::runs_chunks_inline() ? global.if_built() : global.get();
        pool.scheduler = executor ? &executor->scheduler() : nullptr;
        pool.looked_up = true;
    }
    return pool.scheduler;
}

std::uint64_t balanced_participants(CallPool& pool) {
    // Checked before the lookup, so an inline context leaves the pool record untouched.
    if (dravik_executor::schedule::runtime::types::runs_chunks_inline()) return 1;
    const auto* scheduler = scheduler_of(pool);
    // A scheduler that reports 0 workers still gives 1 participant.
    return scheduler ? std::max<std::uint64_t>(scheduler->worker_count(), 1) : 1;
}

std::uint64_t balanced_participants() {
    // A fresh record each time, so every call of this form repeats the lookup.
    CallPool pool;
    return balanced_participants(pool);
}

}  // namespace dravik_parallel::ops
