#include "dravik_executor/global_arc.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <variant>

#include "dravik_executor/builder.hpp"
#include "garvon/topology/cpu/detect/linux.hpp"
#include "kavrel/domain/error/error.hpp"

namespace dravik_executor::global_arc {

constinit GlobalExecutor GLOBAL_EXECUTOR;

namespace {

// Relaxed: only read and written under the build lock.
constinit std::atomic<bool> fork_handler_registered{false};

// A failed build costs a topology read and the start and join of threads; pauses that double
// keep that to a few builds a second under a lasting shortage (a cap on the address space or on
// threads), and still find the pool soon after a passing one.
// Relaxed: settings, each read on its own.
constinit std::atomic<std::int64_t> first_pause_ns{1'000'000};
constinit std::atomic<std::int64_t> longest_pause_ns{1'000'000'000};

std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void forget_global_executor_in_child() { GLOBAL_EXECUTOR.forget_in_child(); }

// Before the first executor exists, so no child is ever forked from a process whose pool
// the child would still see. False when it cannot be registered (pthread_atfork fails only
// for lack of memory).
bool register_fork_handler() {
    if (fork_handler_registered.load(std::memory_order_relaxed)) return true;
    if (pthread_atfork(nullptr, nullptr, &forget_global_executor_in_child) != 0) return false;
    fork_handler_registered.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace

const hybrid::HybridExecutor* GlobalExecutor::get() {
    // Acquire pairs with the release in build: a caller that sees the pointer sees the pool.
    if (const hybrid::HybridExecutor* executor = executor_.load(std::memory_order_acquire)) return executor;
    if (pausing()) return nullptr;
    // The first build is waited for: it normally succeeds, and gives the waiters the pool.
    // Relaxed: a stale count only chooses between waiting and not; the lock orders the rest.
    if (failures_.load(std::memory_order_relaxed) == 0) {
        build_lock_.lock();
    } else if (!build_lock_.try_lock()) {
        return nullptr;
    }
    std::lock_guard<dravik_utils::sync::futex::WordLock> guard(build_lock_, std::adopt_lock);
    // Acquire: as above (a builder before us has published under the lock).
    if (const hybrid::HybridExecutor* executor = executor_.load(std::memory_order_acquire)) return executor;
    if (pausing()) return nullptr;  // a build failed while this caller waited
    const hybrid::HybridExecutor* executor = build();
    // Relaxed: under the build lock; readers outside it only decide whether to try.
    if (executor == nullptr) {
        failed_at_ns_.store(steady_now_ns(), std::memory_order_relaxed);
        failures_.store(failures_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    return executor;
}

const hybrid::HybridExecutor* GlobalExecutor::if_built() const noexcept {
    // Acquire: as in get.
    return executor_.load(std::memory_order_acquire);
}

bool GlobalExecutor::pausing() const noexcept {
    // Relaxed: a pause is a heuristic; a caller that misjudges it builds under the lock or
    // returns without the pool, both correct.
    const std::uint32_t failures = failures_.load(std::memory_order_relaxed);
    if (failures == 0) return false;
    return steady_now_ns() - failed_at_ns_.load(std::memory_order_relaxed) < detail::build_pause(failures).count();
}

const hybrid::HybridExecutor* GlobalExecutor::build() {
    try {
        if (!register_fork_handler()) return nullptr;
        auto built = ExecutorBuilder{global_worker_count()}.build();
        if (!built) {
            // The threads already started were joined when the pool's handle went.
            if (std::holds_alternative<dravik_core::error::executor_error::ThreadPoolCreationFailed>(built.error()))
                return nullptr;
            kavrel::domain::error::fail_invariant("initialize global Dravik executor: " +
                                                  dravik_core::error::debug(built.error()));
        }
        // Never destroyed: its workers stay parked until the process ends.
        auto* executor = new hybrid::HybridExecutor(std::move(*built));
        executor_.store(executor, std::memory_order_release);
        return executor;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void GlobalExecutor::forget_in_child() noexcept {
    // Relaxed: the child has a single thread at this point.
    executor_.store(nullptr, std::memory_order_relaxed);
    failures_.store(0, std::memory_order_relaxed);
    build_lock_.reset_in_child();
}

std::uint64_t global_worker_count() {
    auto topology = garvon::topology::cpu::detect::linux::detect();
    return topology ? std::max<std::uint64_t>(topology->logical_processors, 1) : 1;
}

namespace detail {

std::chrono::nanoseconds build_pause(std::uint32_t failures) noexcept {
    const std::int64_t longest = longest_pause_ns.load(std::memory_order_relaxed);
    std::int64_t pause = first_pause_ns.load(std::memory_order_relaxed);
    // Doubling stops at the longest pause, which it never passes (nor overflows on the way).
    for (std::uint32_t i = 1; i < failures && 0 < pause && pause < longest; ++i)
        pause = pause > longest / 2 ? longest : pause * 2;
    return std::chrono::nanoseconds{std::min(pause, longest)};
}

void set_build_pauses(std::chrono::nanoseconds first, std::chrono::nanoseconds longest) noexcept {
    first_pause_ns.store(first.count(), std::memory_order_relaxed);
    longest_pause_ns.store(longest.count(), std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace dravik_executor::global_arc
