// The fork-join core of every data-parallel call: at most one chunk more than the workers,
// all but the first admitted as jobs, the first run by the caller, then a wait for every
// admitted chunk. A chunk's failure is caught where it runs (its message goes to standard
// error, unless the chunk ran out of memory) and reported after the wait. The call's completion
// state lives on the caller's stack, and the wait does not end before every job that refers to
// it is done. Every chunk runs under the caller's rounding mode and subnormal handling, and the
// floating-point exception flags a chunk raises reach the caller: as if the caller had run them
// all. An admitted chunk traps no exception, wherever it runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <pmmintrin.h>
#include <xmmintrin.h>

#include "dravik_core/error.hpp"
#include "dravik_executor/schedule/job.hpp"
#include "dravik_executor/schedule/runtime/types.hpp"
#include "dravik_executor/schedule/runtime/worker/indexed.hpp"

namespace dravik_executor::schedule::runtime::scheduler::data_parallel {

using dravik_core::error::ExecutorError;
using worker::indexed::IndexRange;

// The bits of the SSE control and status register (MXCSR, which governs float32 and float64
// arithmetic) that a chunk takes from its caller: the rounding mode, flush-to-zero and
// denormals-are-zero. An admitted chunk runs with every exception masked, as workers are: the
// masks of a caller that runs other calls' chunks while it waits are for its own work, and a trap
// there ended the process for an overflow that another call's result holds as documented.
inline constexpr unsigned fp_control_bits = _MM_ROUND_MASK | _MM_FLUSH_ZERO_MASK | _MM_DENORMALS_ZERO_MASK;

// The register at program start: every exception masked, rounding to nearest, neither
// flush-to-zero nor denormals-are-zero, no flag raised.
inline constexpr unsigned default_fp_register = _MM_MASK_MASK | _MM_ROUND_NEAREST;

// One call's completion state, on the caller's stack, made by the caller. Chunks decrement
// `outstanding`; only the last step, 1 to 0, is taken under the pool's mutex, and it is the
// chunk's last touch of this record.
struct SchedulerScopeState {
    SchedulerScopeState(std::mutex& pool_lock, std::condition_variable& pool_signal) noexcept
        : lock(&pool_lock), signal(&pool_signal), fp_control(_mm_getcsr() & fp_control_bits) {}
    SchedulerScopeState(const SchedulerScopeState&) = delete;
    SchedulerScopeState& operator=(const SchedulerScopeState&) = delete;

    std::mutex* lock;                            // the pool's one shared mutex
    std::condition_variable* signal;             // the pool's one shared condition variable
    std::atomic<std::uint64_t> outstanding{0};   // admitted and not yet completed
    std::atomic<std::uint64_t> dropped{0};       // completed without having run
    std::atomic<std::uint8_t> failed{0};         // a chunk raised an error other than std::bad_alloc
    std::atomic<std::uint8_t> out_of_memory{0};  // a chunk raised std::bad_alloc
    const unsigned fp_control;                   // the caller's fp_control_bits, read when it made the scope
    std::atomic<int> fp_raised{0};               // the SSE status flags the chunks raised

    // Returns when outstanding is 0: spins first, then sleeps on the pool's condition
    // variable. Requires: the calling thread is not a worker of the pool.
    void wait();
};

// A chunk's completion guard: completing it with executed false counts the chunk as
// dropped.
struct ScopedTaskCompletion {
    SchedulerScopeState* scope;
    std::uint8_t executed;
};
// Completes one chunk of the scope (the guard's drop).
void complete_chunk(ScopedTaskCompletion completion) noexcept;

// The payload of a chunk job.
template <class Work>
struct ScopedJob {
    const Work* callback;  // owned by the caller's stack frame
    std::uint64_t start;
    std::uint64_t end;
    ScopedTaskCompletion completion;
};

// How a chunk ended, the worse outcome greater: a call whose chunks ran out of memory, and failed
// in no other way, ends with std::bad_alloc (memory running out is no broken invariant).
enum class ChunkRun : std::uint8_t { ran, out_of_memory, failed };

// Inside a catch block: out_of_memory for std::bad_alloc; else writes the caught error's message
// to standard error and gives failed. A forced unwind (a thread ended by pthread_exit) is
// rethrown.
ChunkRun report_caught_chunk_failure();

// Runs work(start, end), catching and reporting a failure.
template <class Work>
ChunkRun run_chunk_caught(const Work& work, std::uint64_t start, std::uint64_t end) {
    try {
        work(start, end);
        return ChunkRun::ran;
    } catch (...) {
        return report_caught_chunk_failure();
    }
}

// Records a chunk's failure in its scope.
void note_chunk_failure(SchedulerScopeState& scope, ChunkRun run) noexcept;

// The error of a call whose worst chunk ended so: SpawnFailed(Panicked) after a failure,
// SpawnFailed(ResourceExhausted) where memory ran out. Requires: run is not ran.
ExecutorError chunk_error(ChunkRun run) noexcept;

// A chunk's floating-point environment on the thread that runs it, from its caller's scope: the
// register takes the caller's fp_control_bits, every exception masked and no flag. Returns the
// register as it was, for leave_callers_fp_mode. Out of line, as is the leave, so that the compiler
// cannot move the chunk's arithmetic past either.
[[nodiscard]] unsigned enter_callers_fp_mode(const SchedulerScopeState& scope) noexcept;
// Adds the flags the chunk raised to scope.fp_raised and puts back `own`, this thread's register.
void leave_callers_fp_mode(SchedulerScopeState& scope, unsigned own) noexcept;

// Runs work(start, end) as run_chunk_caught does, in the caller's floating-point environment
// (enter_callers_fp_mode). A split result is then the caller's own in any mode, and a caller that
// reads its flags after the call (the linear algebra's range watch) sees those of chunks run on
// other threads too.
template <class Work>
ChunkRun run_chunk_watched(const Work& work, std::uint64_t start, std::uint64_t end, SchedulerScopeState& scope) {
    const unsigned own = enter_callers_fp_mode(scope);
    const ChunkRun run = run_chunk_caught(work, start, end);
    leave_callers_fp_mode(scope, own);
    return run;
}

// The execute entry of a chunk job: runs the chunk (run_chunk_watched), records a failure in the
// scope, and completes the chunk as executed. False after a caught failure.
template <class Work>
bool execute_scoped_inline(void* payload) {
    auto job = job::read_payload<ScopedJob<Work>>(payload);
    const ChunkRun run = run_chunk_watched(*job.callback, job.start, job.end, *job.completion.scope);
    note_chunk_failure(*job.completion.scope, run);
    job.completion.executed = 1;
    complete_chunk(job.completion);
    return run == ChunkRun::ran;
}

// The drop entry of a chunk job: completes the chunk as not executed.
template <class Work>
void drop_inline(void* payload) noexcept {
    auto job = job::read_payload<ScopedJob<Work>>(payload);
    job.completion.executed = 0;
    complete_chunk(job.completion);
}

template <class Work>
job::ScheduledJob make_scoped_job(const Work& work, IndexRange range, SchedulerScopeState& scope) noexcept {
    return job::ScheduledJob::from_payload(ScopedJob<Work>{&work, range.start, range.end, {&scope, 0}},
                                           &execute_scoped_inline<Work>, &drop_inline<Work>);
}

// Chunk 0 on the calling thread, inside an indexed region (run_chunk_caught).
template <class Work>
ChunkRun execute_catching_panic(const Work& work, std::uint64_t start, std::uint64_t end) {
    auto region = worker::indexed::IndexedRegionGuard::enter();
    return run_chunk_caught(work, start, end);
}

// The call's result once every chunk has ended: the worst chunk's error (chunk_error) where one
// did not run through; else, when chunk 0 ran, a dropped chunk gives SpawnFailed(Cancelled)
// and none success; else the admission error that stopped the call.
std::expected<void, ExecutorError> scope_outcome(ChunkRun worst, bool chunk0_ran, std::uint64_t dropped,
                                                 const std::optional<ExecutorError>& admission_error);

// The participants of a call: one more than the workers (saturating), at most n.
std::uint64_t chunk_count(std::uint64_t workers, std::uint64_t n) noexcept;

// True for a refusal after which the caller runs the chunk itself: a full admission ring,
// or a shutdown found after the first admission.
bool runs_refused_chunk_inline(const ExecutorError& refusal, std::uint64_t chunk) noexcept;

// Sets this thread's register to default_fp_register. A worker starts so: it inherits the
// register of the thread that built the pool, whose mode was that caller's alone (an exception
// it had unmasked would trap in the chunks of every later caller, as the running thread keeps
// its own masks), and the chunks of callers in the default mode then need no write before they run.
void start_in_default_fp_mode() noexcept;

// The caller's help before it waits: takes one job still queued on any worker and runs it
// here, inside an indexed region. False when no queue offered one. A worker that has not
// yet been scheduled then no longer holds the call back.
bool run_one_queued_job(types::SchedulerInner& pool);

// Drains the scope when the call ends, on every way out: no job may outlive the frame.
class ScopeDrain {
public:
    ScopeDrain(const types::ThreadScheduler& scheduler, SchedulerScopeState& scope) noexcept
        : scheduler_(scheduler), scope_(scope) {}
    ~ScopeDrain() {
        if (!drained_) scheduler_.drain_scope(scope_);
    }
    ScopeDrain(const ScopeDrain&) = delete;
    ScopeDrain& operator=(const ScopeDrain&) = delete;
    void drain() {
        scheduler_.drain_scope(scope_);
        drained_ = true;
    }

private:
    const types::ThreadScheduler& scheduler_;
    SchedulerScopeState& scope_;
    bool drained_ = false;
};

// The flags of the SSE status register in `raised` set in the caller's.
inline void raise_in_sse_status(int raised) noexcept {
    if (raised != 0) _mm_setcsr(_mm_getcsr() | static_cast<unsigned>(raised));
}

// ThreadScheduler::for_each_indexed: work(start, end) over balanced contiguous chunks of
// [0, n), n >= 1, the calling thread taking part. Afterwards the caller's floating-point
// exception flags include every flag a chunk raised, wherever it ran.
template <class Work>
std::expected<void, ExecutorError> for_each_indexed(const types::ThreadScheduler& scheduler, std::uint64_t n,
                                                    const Work& work) {
    namespace ee = dravik_core::error::executor_error;
    using worker::indexed::indexed_chunk_bounds;
    types::SchedulerInner& pool = scheduler.inner();
    if (pool.shutdown.load(std::memory_order_seq_cst)) return std::unexpected(ee::ShuttingDown{});
    if (types::runs_chunks_inline()) {
        if (const ChunkRun run = run_chunk_caught(work, 0, n); run != ChunkRun::ran) return std::unexpected(chunk_error(run));
        return {};
    }
    const std::uint64_t k = chunk_count(pool.worker_count, n);
    SchedulerScopeState scope(pool.shared_lock, pool.shared_signal);
    ScopeDrain drain(scheduler, scope);
    std::optional<ExecutorError> admission_error;
    ChunkRun fallback = ChunkRun::ran;
    for (std::uint64_t c = 1; c < k; ++c) {
        IndexRange range = indexed_chunk_bounds(n, k, c);
        scope.outstanding.fetch_add(1, std::memory_order_seq_cst);
        auto admitted = scheduler.schedule_job(make_scoped_job(work, range, scope));
        if (admitted) continue;
        // The refused job was dropped, which counted it; it is not a dropped chunk.
        scope.dropped.fetch_sub(1, std::memory_order_seq_cst);
        if (!runs_refused_chunk_inline(admitted.error(), c)) {
            admission_error = std::move(admitted.error());
            break;
        }
        pool.inline_fallbacks.fetch_add(1, std::memory_order_relaxed);  // a statistic: nothing is ordered by it
        fallback = run_chunk_caught(work, range.start, range.end);
        if (fallback != ChunkRun::ran) break;
    }
    bool chunk0_ran = false;
    ChunkRun chunk0 = ChunkRun::ran;
    if (!admission_error && fallback == ChunkRun::ran) {
        chunk0_ran = true;
        IndexRange first = indexed_chunk_bounds(n, k, 0);
        chunk0 = execute_catching_panic(work, first.start, first.end);
    }
    while (scope.outstanding.load(std::memory_order_seq_cst) != 0 && run_one_queued_job(pool)) {
    }
    drain.drain();
    raise_in_sse_status(scope.fp_raised.load(std::memory_order_relaxed));
    ChunkRun worst = std::max(fallback, chunk0);
    if (scope.out_of_memory.load(std::memory_order_seq_cst) != 0) worst = std::max(worst, ChunkRun::out_of_memory);
    if (scope.failed.load(std::memory_order_seq_cst) != 0) worst = ChunkRun::failed;
    return scope_outcome(worst, chunk0_ran, scope.dropped.load(std::memory_order_seq_cst), admission_error);
}

}  // namespace dravik_executor::schedule::runtime::scheduler::data_parallel
