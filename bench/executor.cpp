// The executor's fixed costs on the global pool: an empty parallel region over all
// workers, the cost per chunk of a region of many tiny chunks (callers in the default
// floating-point mode and in another one), the cost of running one chunk's execute entry
// on a thread (its floating-point mode and completion), and the total work (in CPU cycles)
// from which a parallel loop beats the same loop run serially. Medians after a warm-up; the
// workers stay hot between repetitions, as between the calls of one program.
// Run: build/<dir>/bench/bench_executor (configured with -DKAVREL_BUILD_BENCH=ON). To compare
// two builds, build this file in both trees and run the two executables alternately under the
// same taskset.
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <pmmintrin.h>
#include <xmmintrin.h>

#include "dravik_executor/global_arc.hpp"
#include "dravik_executor/schedule/runtime/scheduler/data_parallel.hpp"
#include "dravik_parallel/ops.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using dravik_parallel::ops::for_each_index_with;
using dravik_parallel::policy::Parallel;
namespace dp = dravik_executor::schedule::runtime::scheduler::data_parallel;

// Median seconds of one call of `body`, over `repetitions` timed batches of `batch` calls.
template <class Body>
double median_seconds(Body&& body, int batch, int repetitions = 31) {
    for (int i = 0; i < batch; ++i) body();  // warm-up
    std::vector<double> samples;
    for (int r = 0; r < repetitions; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < batch; ++i) body();
        samples.push_back(std::chrono::duration<double>(Clock::now() - start).count() / batch);
    }
    std::nth_element(samples.begin(), samples.begin() + repetitions / 2, samples.end());
    return samples[repetitions / 2];
}

// A dependent chain that the compiler cannot shorten; about one multiply-add per step.
std::uint64_t spin_work(std::uint64_t steps, std::uint64_t seed) {
    std::uint64_t x = seed;
    for (std::uint64_t i = 0; i < steps; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
    return x;
}

double cycles_per_step() {
    constexpr std::uint64_t steps = 50'000'000;
    std::uint64_t start = __rdtsc();
    volatile std::uint64_t sink = spin_work(steps, 1);
    (void)sink;
    return static_cast<double>(__rdtsc() - start) / steps;
}

// Admits `chunks` empty chunk jobs of one scope and waits for them: admission, pick-up,
// completion and the wait, per chunk.
void region_of_tiny_chunks(const dravik_executor::schedule::runtime::types::ThreadScheduler& scheduler,
                           std::uint64_t chunks) {
    auto nothing = [](std::uint64_t, std::uint64_t) {};
    auto& pool = scheduler.inner();
    dp::SchedulerScopeState scope(pool.shared_lock, pool.shared_signal);
    for (std::uint64_t c = 0; c < chunks; ++c) {
        scope.outstanding.fetch_add(1);
        if (!scheduler.schedule_job(dp::make_scoped_job(nothing, {c, c + 1}, scope))) scope.dropped.fetch_sub(1);
    }
    scheduler.drain_scope(scope);
}

// A floating-point mode other than the default: flush-to-zero, denormals-are-zero, rounding up.
constexpr unsigned other_mode = _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON | _MM_ROUND_UP;

// Sets this thread's SSE control bits for a scope; the register found is put back after.
class CallerMode {
public:
    explicit CallerMode(unsigned control) : saved_(_mm_getcsr()) {
        _mm_setcsr((saved_ & ~(_MM_ROUND_MASK | _MM_FLUSH_ZERO_MASK | _MM_DENORMALS_ZERO_MASK)) | control);
    }
    ~CallerMode() { _mm_setcsr(saved_); }
    CallerMode(const CallerMode&) = delete;
    CallerMode& operator=(const CallerMode&) = delete;

private:
    unsigned saved_;
};

// Runs the execute entry of one chunk job `count` times on this thread, the scope made by a
// caller in `caller_control`: what a worker pays per chunk around the chunk's own work. The chunk
// is never its call's last, so that its completion is one atomic decrement, as for all chunks of a
// call but one.
template <class Work>
void execute_entries(const Work& work, unsigned caller_control, int count) {
    std::mutex lock;
    std::condition_variable signal;
    std::optional<dp::SchedulerScopeState> scope;
    {
        const CallerMode caller(caller_control);
        scope.emplace(lock, signal);
    }
    auto job = dp::make_scoped_job(work, {0, 1}, *scope);
    for (int i = 0; i < count; ++i) {
        scope->outstanding.store(2, std::memory_order_relaxed);
        job.execute();
    }
}

}  // namespace

int main() {
    const auto* executor = dravik_executor::global_arc::GLOBAL_EXECUTOR.get();
    if (executor == nullptr) {
        std::fprintf(stderr, "no thread pool could be built (threads or memory refused)\n");
        return 1;
    }
    const std::uint64_t workers = executor->worker_count();
    const std::uint64_t participants = workers + 1;
    const double cps = cycles_per_step();
    std::printf("workers: %llu (plus the calling thread); %.2f TSC cycles per work step\n\n",
                static_cast<unsigned long long>(workers), cps);

    double empty = median_seconds([&] { for_each_index_with<Parallel>(participants, [](std::uint64_t) {}); }, 2000);
    std::printf("empty parallel region over %llu participants: %8.2f us per call\n",
                static_cast<unsigned long long>(participants), empty * 1e6);

    std::printf("\nregion of many tiny chunks (admitted jobs doing nothing):\n");
    std::printf("%10s %14s %14s %22s\n", "chunks", "per region", "per chunk", "per chunk, other mode");
    for (std::uint64_t chunks : {64u, 256u, 1024u}) {
        double region = median_seconds([&] { region_of_tiny_chunks(executor->scheduler(), chunks); }, 20);
        double other = median_seconds([&] {
            const CallerMode caller(other_mode);
            region_of_tiny_chunks(executor->scheduler(), chunks);
        }, 20);
        std::printf("%10llu %11.2f us %11.3f us %19.3f us\n", static_cast<unsigned long long>(chunks), region * 1e6,
                    region * 1e6 / static_cast<double>(chunks), other * 1e6 / static_cast<double>(chunks));
    }

    // The chunk's floating-point mode and completion, on the thread that runs it; the thread is in
    // the default mode, as workers are.
    std::printf("\none chunk's execute entry, run on this thread (default mode):\n");
    constexpr int entries = 10000;
    auto nothing = [](std::uint64_t, std::uint64_t) {};
    auto inexact = [](std::uint64_t, std::uint64_t) {
        volatile float third = 1.0f;
        third = third / 3.0f;  // raises the inexact flag, as nearly every chunk of arithmetic does
    };
    const std::pair<const char*, double> rows[] = {
        {"empty chunk, caller in the default mode",
         median_seconds([&] { execute_entries(nothing, 0, entries); }, 5) / entries},
        {"chunk raising inexact, caller in the default mode",
         median_seconds([&] { execute_entries(inexact, 0, entries); }, 5) / entries},
        {"chunk raising inexact, caller in another mode",
         median_seconds([&] { execute_entries(inexact, other_mode, entries); }, 5) / entries},
    };
    for (const auto& [name, seconds] : rows) std::printf("%52s %8.1f ns per chunk\n", name, seconds * 1e9);

    std::printf("\nparallel loop against the serial loop (256 items sharing the total work):\n");
    std::printf("%14s %13s %13s %9s\n", "total cycles", "serial", "parallel", "speedup");
    constexpr std::uint64_t items = 256;
    std::atomic<std::uint64_t> sink{0};
    std::uint64_t crossover = 0;
    for (int exponent = 12; exponent <= 26; ++exponent) {
        std::uint64_t total_cycles = std::uint64_t{1} << exponent;
        std::uint64_t steps = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(total_cycles / cps / items));
        auto item = [&](std::uint64_t i) { sink.fetch_add(spin_work(steps, i) & 1, std::memory_order_relaxed); };
        int batch = exponent < 18 ? 200 : exponent < 22 ? 20 : 2;
        double serial = median_seconds([&] { for (std::uint64_t i = 0; i < items; ++i) item(i); }, batch, 15);
        double parallel = median_seconds([&] { for_each_index_with<Parallel>(items, item); }, batch, 15);
        // The crossover is where the parallel loop starts to win for good: a win followed
        // by a loss at a larger size (noise, a descheduled worker) does not count.
        if (parallel < serial) {
            if (crossover == 0) crossover = total_cycles;
        } else {
            crossover = 0;
        }
        std::printf("%14llu %10.2f us %10.2f us %9.2f\n", static_cast<unsigned long long>(total_cycles), serial * 1e6,
                    parallel * 1e6, serial / parallel);
    }
    if (crossover != 0) {
        std::printf("\nthe parallel loop wins at every size from about %llu cycles of total work\n",
                    static_cast<unsigned long long>(crossover));
    } else {
        std::printf("\nthe parallel loop did not win at 2^26 cycles of total work\n");
    }
    return sink.load() == 42 ? 1 : 0;
}
