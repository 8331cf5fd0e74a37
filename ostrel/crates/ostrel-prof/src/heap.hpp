// The allocator of the profiler's own tables: the general-purpose heap, never ostrel. A request
// it cannot serve is std::bad_alloc, and the profiler then drops that sample: the allocation it
// was recording goes on, the process too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

namespace ostrel_prof::heap {

namespace detail {
// Test seam: after `passed_allocations` more requests, the next `refused_allocations` are
// refused, as an exhausted heap refuses them. Relaxed: a test sets them while no other thread
// records samples.
inline constinit std::atomic<std::uint64_t> passed_allocations{0};
inline constinit std::atomic<std::uint64_t> refused_allocations{0};

inline bool refuse_allocation() noexcept {
    if (refused_allocations.load(std::memory_order_relaxed) == 0) return false;
    if (passed_allocations.load(std::memory_order_relaxed) != 0) {
        passed_allocations.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    refused_allocations.fetch_sub(1, std::memory_order_relaxed);
    return true;
}
}  // namespace detail

template <class T>
struct ProfAllocator {
    using value_type = T;

    ProfAllocator() = default;
    template <class U>
    ProfAllocator(const ProfAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (detail::refuse_allocation() || n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        void* memory = std::malloc(n * sizeof(T));
        if (memory == nullptr) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    template <class U>
    bool operator==(const ProfAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace ostrel_prof::heap
