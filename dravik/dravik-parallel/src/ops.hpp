// The index-range front ends of the global executor: f once for every index of [0, n), in
// balanced contiguous chunks with the calling thread running the first, or in contiguous shares
// that participants run and then take from each other (inline, in order, on a worker or inside
// the caller's own chunk, or where no pool can be had). f runs concurrently on distinct indices.
// A failure stops the call, after every chunk has ended, with the internal error "dravik global
// executor: for_each_index_with: " and the executor error's debug form; a chunk that ran out of
// memory (std::bad_alloc) and no other failure stops it with std::bad_alloc. Where no pool can
// be had, the calling thread runs the indices in order and the first failure passes through
// unchanged: the indices after it do not run, and nothing goes to standard error.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "dravik_core/error.hpp"
#include "dravik_executor/global_arc.hpp"
#include "dravik_executor/schedule/runtime/scheduler/data_parallel.hpp"
#include "dravik_executor/schedule/runtime/worker/indexed.hpp"
#include "dravik_parallel/policy.hpp"

namespace dravik_parallel::ops {

// True where the policy runs a front end's n items on the calling thread without the executor:
// Adaptive below its threshold, Parallel never.
template <class Policy>
[[nodiscard]] constexpr bool runs_serially(std::uint64_t n) noexcept {
    static_assert(std::is_same_v<Policy, policy::Parallel> || std::is_same_v<Policy, policy::Adaptive>);
    if constexpr (std::is_same_v<Policy, policy::Adaptive>) return n < policy::Adaptive::serial_below;
    return false;
}

// The pool one call shares its work over, looked up when the call first needs it and then kept
// for the rest of it, so that the participant count and every front end the call runs agree, and
// a call without a pool tries to build it once rather than at each step. The global executor's
// pool, built on first use; none where it cannot be had now (see GlobalExecutor::get). Inside a
// chunk or an indexed region only a pool already built is taken: there, calls run inline anyway.
// A record of one call on its calling thread.
struct CallPool {
    bool looked_up = false;
    const dravik_executor::schedule::runtime::types::ThreadScheduler* scheduler = nullptr;
};

// The call's pool, looked up on the first use.
const dravik_executor::schedule::runtime::types::ThreadScheduler* scheduler_of(CallPool& pool);

// How many participants an operation that shares out its own work should run over: the pool's
// worker count, one per logical processor, so that the calling thread and all but one worker keep
// every processor busy without a thread more than processors (with one chunk per worker and the
// caller, two chunks share a processor and the caller ends up running one of them after its
// own); 1 on a worker or inside a chunk, where every chunk runs inline, and where the call has
// no pool.
[[nodiscard]] std::uint64_t balanced_participants(CallPool& pool);
// The same for a call of its own.
[[nodiscard]] std::uint64_t balanced_participants();

namespace detail {

// Stops with the internal error "<label>: <debug form of the error>", or with std::bad_alloc for
// chunks that ran out of memory (SpawnFailed(ResourceExhausted)).
[[noreturn]] void fail_front_end(const char* label, const dravik_core::error::ExecutorError& error);

// The label of the index front ends (the shared ones run as for_each_index_with).
inline constexpr const char* index_label = "dravik global executor: for_each_index_with";

// Runs the core on the call's pool over n >= 1 items; stops under `label` on its error.
// Without a pool, work(0, n) runs on the calling thread (the results do not depend on the
// split), inside an indexed region so that the calls it makes run inline too rather than try
// the build again; a failure then passes through unchanged.
template <class Work>
void run_indexed(CallPool& pool, const char* label, std::uint64_t n, const Work& work) {
    const auto* scheduler = scheduler_of(pool);
    if (scheduler == nullptr) {
        const auto region = dravik_executor::schedule::runtime::worker::indexed::IndexedRegionGuard::enter();
        work(std::uint64_t{0}, n);
        return;
    }
    auto result = scheduler->for_each_indexed(n, work);
    if (!result) fail_front_end(label, result.error());
}

// The same as a call of its own.
template <class Work>
void run_indexed(const char* label, std::uint64_t n, const Work& work) {
    CallPool pool;
    run_indexed(pool, label, n, work);
}

// The policy's part of a front end: true once f has run for every index of [0, n) on the calling
// thread (Adaptive below its threshold, failures unchanged) or there is none; false when the
// indices are for the executor.
template <class Policy, class F>
bool ran_on_the_caller(std::uint64_t n, F& f) {
    if (runs_serially<Policy>(n)) {
        for (std::uint64_t i = 0; i < n; ++i) f(i);
        return true;
    }
    return n == 0;
}

}  // namespace detail

// f(i) for every i in [0, n). Policy is policy::Parallel (every n >= 1 through the
// executor) or policy::Adaptive (n < 1024 on the calling thread, failures unchanged).
template <class Policy, class F>
    requires std::invocable<F&, std::uint64_t>
void for_each_index_with(std::uint64_t n, F&& f) {
    if (detail::ran_on_the_caller<Policy>(n, f)) return;
    auto work = [&f](std::uint64_t start, std::uint64_t end) {
        for (std::uint64_t i = start; i < end; ++i) f(i);
    };
    detail::run_indexed(detail::index_label, n, work);
}

namespace detail {

// The indices [first, first + count) shared out among participants: participant p owns the
// balanced contiguous share indexed_chunk_bounds(count, participants, p) and takes its indices
// from the front, in increasing order; once it is empty it takes the last index of the share with
// the most left. Every index is taken exactly once. Any thread may take; the record lives on
// the calling thread's stack for one call.
class IndexShares {
public:
    // Indices a share may hold: its bounds are two 32-bit offsets in one word.
    static constexpr std::uint64_t max_share = (std::uint64_t{1} << 32) - 1;

    // Requires: 1 ≤ participants; count ≤ participants · max_share.
    IndexShares(std::uint64_t first, std::uint64_t count, std::uint64_t participants);
    IndexShares(const IndexShares&) = delete;
    IndexShares& operator=(const IndexShares&) = delete;

    // The next index of participant p's own share, none once it is empty.
    [[nodiscard]] std::optional<std::uint64_t> take_own(std::uint64_t p) noexcept;
    // The last index of the fullest share, none once every share is empty.
    [[nodiscard]] std::optional<std::uint64_t> take_other() noexcept;

private:
    // One participant's share; alone on its line, since its owner takes from it once per index.
    struct alignas(64) Share {
        std::uint64_t start = 0;                // set before any take, then only read
        std::atomic<std::uint64_t> bounds{0};   // any thread: (front << 32) | back, relative to start
    };
    // Shares for up to inline_shares participants live in the record itself, so that a call on
    // a machine of a few processors allocates nothing; more take the heap.
    static constexpr std::uint64_t inline_shares = 16;
    Share inline_[inline_shares];
    std::unique_ptr<Share[]> heap_;
    Share* shares_;
    std::uint64_t participants_;
};

}  // namespace detail

// f(i) for every i in [0, n), each participant (balanced_participants of them, at most n) first
// running its own contiguous share of the indices in increasing order and then the last index
// of whichever share has the most left: a participant that starts late, or runs slowly, leaves
// its indices to the others instead of holding the call back. Policy as for_each_index_with;
// a failure is reported as for_each_index_with<Parallel> reports it (the participants run as its
// chunks), once every other index has run: it stops only its own participant, whose share the
// others then take. Without a pool there is one participant, and its first failure passes
// through unchanged, the indices after it not run. `pool` is that of the caller's call, where
// the call takes several steps; without it the front end looks one up for itself.
template <class Policy, class F>
    requires std::invocable<F&, std::uint64_t>
void for_each_index_shared_with(CallPool& pool, std::uint64_t n, F&& f) {
    if (detail::ran_on_the_caller<Policy>(n, f)) return;
    const std::uint64_t participants = std::min(balanced_participants(pool), n);
    const std::uint64_t round = participants * detail::IndexShares::max_share;  // no overflow: participants < 2^32
    for (std::uint64_t first = 0; first < n;) {
        const std::uint64_t count = std::min(n - first, round);
        detail::IndexShares shares(first, count, participants);
        detail::run_indexed(pool, detail::index_label, participants, [&](std::uint64_t start, std::uint64_t end) {
            for (std::uint64_t p = start; p < end; ++p) {
                for (auto i = shares.take_own(p); i; i = shares.take_own(p)) f(*i);
                for (auto i = shares.take_other(); i; i = shares.take_other()) f(*i);
            }
        });
        first += count;
    }
}

template <class Policy, class F>
    requires std::invocable<F&, std::uint64_t>
void for_each_index_shared_with(std::uint64_t n, F&& f) {
    CallPool pool;
    for_each_index_shared_with<Policy>(pool, n, f);
}

// Runs each participant of for_each_run_shared_with gets, where there are indices enough: enough
// that participants of uneven speed even out, few enough that a run carries far more work than
// taking it costs (taken one index at a time, a batch of 10^4 products of 4 × 4 ran three times
// slower on 8 processors).
inline constexpr std::uint64_t runs_per_participant = 8;

// f(first, last) for runs of consecutive indices covering [0, n) once, each of
// max(1, n div (runs_per_participant · balanced_participants)) indices (the last one shorter),
// shared out as the indices of for_each_index_shared_with, on `pool` as there. Policy as
// for_each_index_with, but below the Adaptive threshold f(0, n) runs once on the calling thread.
template <class Policy, class F>
    requires std::invocable<F&, std::uint64_t, std::uint64_t>
void for_each_run_shared_with(CallPool& pool, std::uint64_t n, F&& f) {
    if (n == 0) return;
    if (runs_serially<Policy>(n)) {
        f(0, n);
        return;
    }
    const std::uint64_t length = std::max<std::uint64_t>(1, n / (runs_per_participant * balanced_participants(pool)));
    for_each_index_shared_with<policy::Parallel>(pool, n / length + (n % length != 0), [&](std::uint64_t r) {
        f(r * length, std::min(n, r * length + length));
    });
}

template <class Policy, class F>
    requires std::invocable<F&, std::uint64_t, std::uint64_t>
void for_each_run_shared_with(std::uint64_t n, F&& f) {
    CallPool pool;
    for_each_run_shared_with<Policy>(pool, n, f);
}

// The same with a context handed to every call: f(context, i).
template <class Policy, class Context, class F>
    requires std::invocable<F&, Context&, std::uint64_t>
void for_each_index_with(std::uint64_t n, Context& context, F&& f) {
    for_each_index_with<Policy>(n, [&](std::uint64_t i) { f(context, i); });
}

}  // namespace dravik_parallel::ops
