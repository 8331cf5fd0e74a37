// The thread's allocator and its registration, the cached pointer every front end tests
// first, and the thread-exit handling that hands the thread's segments back: empty ones to
// the retained pools (or the system), ones with live blocks to the abandoned pools for other
// threads to adopt.
#pragma once

#include <cstdint>

#include "ostrel_local/local_alloc.hpp"

namespace ostrel_local::tls_slot {

using local_alloc::ThreadAllocator;

enum class SlotState : std::uint8_t { unregistered, registered, destroyed };

// The thread's allocator lives in a page of its own, mapped when the thread registers and
// unmapped when it ends: in thread-local storage it took most of the module's (about 900 of
// 1160 bytes), which kept the C library from placing that storage beside each new thread's stack
// (it does so for a module loaded later only while the module needs little), so a new thread
// allocated it at its first access, where a failure ends the process.
// Both zero at thread start and trivially destructible; the exit handler is a pthread key
// destructor, which runs after the thread's C++ thread_local destructors, so their frees
// still find the allocator. Default TLS model: the module is loaded with dlopen.
extern constinit thread_local SlotState SLOT_STATE;
// The thread's allocator once registered; none before and again after thread exit.
extern constinit thread_local ThreadAllocator* CACHED_SLOT_PTR;

// Registers the calling thread's allocator and its exit handler and caches it. nullptr when
// the thread's allocator was already released (an allocation from a later exit handler), or
// its page or the exit handler cannot be had: such a thread gets no heap, and a heap it would
// not hand back at its end is none it may have.
ThreadAllocator* register_slot();

// The thread-exit handling of the calling thread's allocator, also run directly by tests; the
// page stays mapped until the exit handler unmaps it.
void release_slot(ThreadAllocator& allocator);

namespace detail {

// Test seam: runs on a thread that has just created the exit-handler key, before the key
// is published to other threads.
void set_key_created_hook(void (*hook)());

}  // namespace detail

}  // namespace ostrel_local::tls_slot
