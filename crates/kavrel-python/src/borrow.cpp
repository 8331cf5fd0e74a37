/*
 * Implements the process-wide borrow registry: a Registry of byte-range entries sits behind the C
 * function pointers of a SharedTable, which is published as a capsule attribute on NumPy's core
 * module so that every sharing extension reaches the same entries. table() finds or creates that
 * table once and caches it in shared_table. Borrow::acquire asks it to record a range, and ~Borrow
 * removes the entry by its token.
 */
#include "kavrel_python/borrow.hpp"

#include <Python.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kavrel/domain/error/error.hpp"
#include "kavrel_python/numpy_bridge.hpp"
#include "kavrel_python/python.hpp"

namespace kavrel_python::borrow {

namespace {

using detail::SharedTable;
using kavrel::domain::error::fail_invariant;
using python::Ref;

// The capsule is stored under this attribute, and capsule_name must match for PyCapsule_GetPointer
// to accept a capsule found there.
constexpr const char* table_attribute = "_kavrel_borrow_table";
constexpr const char* capsule_name = "kavrel_python.borrow_table";

struct Entry {
    std::uint64_t token;
    std::uintptr_t begin;
    std::uintptr_t end;
    bool writable;
};

// The registry state of the table this process created. Calls hold a handful of borrows
// at a time, so a flat list beats any index.
struct Registry {
    std::vector<Entry> entries;
    // Tokens start at 1 because 0 is Borrow's no_token; each successful acquire takes the next
    // value.
    std::uint64_t next_token = 1;
};

// Ranges are half-open and an empty one overlaps nothing: [0,8) and [8,16) give 8 < 8, false, so
// they do not overlap.
bool overlaps(const Entry& e, std::uintptr_t begin, std::uintptr_t end) {
    return begin < end && e.begin < e.end && begin < e.end && e.begin < end;
}

extern "C" int registry_acquire(void* state, std::uintptr_t begin, std::uintptr_t end, int writable,
                                std::uint64_t* token) noexcept {
    auto& r = *static_cast<Registry*>(state);
    for (const Entry& e : r.entries)
        if ((writable || e.writable) && overlaps(e, begin, end)) return detail::conflict;
    try {
        r.entries.push_back(Entry{r.next_token, begin, end, writable != 0});
    } catch (const std::bad_alloc&) {
        return detail::out_of_memory;
    }
    *token = r.next_token++;
    return detail::acquired;
}

extern "C" void registry_release(void* state, std::uint64_t token) noexcept {
    auto& r = *static_cast<Registry*>(state);
    // Borrows end in reverse order, so the match is almost always the last entry.
    auto it = std::find_if(r.entries.rbegin(), r.entries.rend(), [&](const Entry& e) { return e.token == token; });
    // std::next(it).base() is the forward iterator to the same element; an unknown token is
    // ignored.
    if (it != r.entries.rend()) r.entries.erase(std::next(it).base());
}

extern "C" std::uint64_t registry_count(void* state) noexcept { return static_cast<Registry*>(state)->entries.size(); }

// Found or created on first use, never freed. Read and set with the interpreter lock held.
SharedTable* shared_table = nullptr;

SharedTable* create_table(PyObject* core) {
    // Once published, lives until the process ends: other extensions may hold its address.
    auto registry = std::make_unique<Registry>();
    auto table = std::make_unique<SharedTable>(SharedTable{detail::table_abi_version, numpy_bridge::numpy_feature_version(),
                                                           registry.get(), &registry_acquire, &registry_release,
                                                           &registry_count});
    Ref capsule = Ref::steal(PyCapsule_New(table.get(), capsule_name, nullptr));
    if (!capsule || PyObject_SetAttrString(core, table_attribute, capsule.get()) < 0) {
        python::throw_if_out_of_memory();  // the next call tries again
        fail_invariant("invariant check failed: could not publish the shared borrow table: " +
                       python::take_pending_text());
    }
    (void)registry.release();
    return table.release();
}

SharedTable* table() {
    if (shared_table) return shared_table;
    PyObject* core = numpy_bridge::core_module();
    Ref existing = Ref::steal(PyObject_GetAttrString(core, table_attribute));
    // An AttributeError means no extension has created the table yet; any other error is an
    // internal failure.
    if (!existing) {
        python::throw_if_out_of_memory();
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            fail_invariant("invariant check failed: could not read the shared borrow table: " +
                           python::take_pending_text());
        PyErr_Clear();
        shared_table = create_table(core);
        return shared_table;
    }
    auto* found = static_cast<SharedTable*>(PyCapsule_GetPointer(existing.get(), capsule_name));
    if (!found) fail_invariant("invariant check failed: shared borrow table is not ours: " + python::take_pending_text());
    // A newer table is accepted because its layout only grows at the end; an older one may lack
    // fields this build reads.
    if (found->abi_version < detail::table_abi_version)
        fail_invariant("invariant check failed: shared borrow table version " + std::to_string(found->abi_version) +
                       " is older than " + std::to_string(detail::table_abi_version));
    shared_table = found;
    return shared_table;
}

}  // namespace

Borrow Borrow::acquire(ByteRange range, Access access, std::string_view argument) {
    SharedTable* t = table();
    std::uint64_t token = no_token;
    // Access values 0 and 1 double as the C writable flag.
    switch (t->acquire(t->state, range.begin, range.end, static_cast<int>(access), &token)) {
        case detail::acquired:
            return Borrow(token);
        case detail::out_of_memory:
            throw std::bad_alloc();
        // Covers conflict and any other code the table's acquire returns.
        default:
            fail_invariant("invariant check failed: argument '" + std::string(argument) + "'" +
                           (access == Access::writable ? " cannot be borrowed writable: its memory is already borrowed"
                                                       : " overlaps memory borrowed writable elsewhere"));
    }
}

Borrow::~Borrow() {
    // A token exists only after the table was found, so `shared_table` is set.
    if (token_ != no_token) shared_table->release(shared_table->state, token_);
}

std::uint64_t held_count() {
    SharedTable* t = table();
    return t->count(t->state);
}

}  // namespace kavrel_python::borrow
