// The process-wide executor, built by the first caller that needs it with one worker per
// logical processor and never torn down. A build that fails for lack of threads or memory
// leaves it unbuilt and the caller does without it. A later caller tries again once a pause has
// passed since the failure (1 ms, doubled after each further failure up to 1 s): a call does not
// pay for a build that will most likely fail again. A process forked after it was built starts
// unbuilt in the child (the parent's pool, whose threads the child does not have, is left
// unreachable) and builds its own there on first use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "dravik_executor/hybrid.hpp"
#include "dravik_utils/sync/futex.hpp"

namespace dravik_executor::global_arc {

class GlobalExecutor {
public:
    constexpr GlobalExecutor() noexcept = default;
    GlobalExecutor(const GlobalExecutor&) = delete;
    GlobalExecutor& operator=(const GlobalExecutor&) = delete;

    // The executor, built on first use; concurrent first callers wait for the one that
    // builds. Null when it cannot be built now: the system refused a thread, or memory ran out
    // (its queues, its records, the fork handler's registration); also, after such a failure,
    // while the pause lasts and while another caller tries again (a retry is likely to fail too,
    // and the caller runs sooner on its own thread than after it). Any other failed build stops
    // with the internal error "initialize global Dravik executor: " and the error's debug form.
    const hybrid::HybridExecutor* get();

    // The executor if it is built, without building it.
    const hybrid::HybridExecutor* if_built() const noexcept;

    // The forked child's fresh start; see the file comment.
    void forget_in_child() noexcept;

private:
    // True while the pause after the last failed build lasts.
    bool pausing() const noexcept;
    // Requires: the build lock held.
    const hybrid::HybridExecutor* build();

    std::atomic<const hybrid::HybridExecutor*> executor_{nullptr};  // never freed
    // Written under the build lock, read by any caller: the failed builds so far and the
    // steady-clock time of the last, in nanoseconds.
    std::atomic<std::uint32_t> failures_{0};
    std::atomic<std::int64_t> failed_at_ns_{0};
    dravik_utils::sync::futex::WordLock build_lock_;
};

extern constinit GlobalExecutor GLOBAL_EXECUTOR;

// The worker count of the global executor: the topology's logical processor count, at
// least 1.
std::uint64_t global_worker_count();

namespace detail {

// The pause after `failures` >= 1 failed builds: the first pause, doubled for each failure after
// the first, at most the longest.
std::chrono::nanoseconds build_pause(std::uint32_t failures) noexcept;

// Test seam: the pause after the first failed build and the longest pause. Read at each use, so a
// new setting also applies to a pause already under way.
void set_build_pauses(std::chrono::nanoseconds first, std::chrono::nanoseconds longest) noexcept;

}  // namespace detail

}  // namespace dravik_executor::global_arc
