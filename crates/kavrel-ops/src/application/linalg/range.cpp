#include "kavrel_ops/application/linalg/range.hpp"

#include <atomic>
#include <cmath>
#include <cstddef>

#include <xmmintrin.h>

namespace kavrel_ops::application::linalg::range {

namespace {

constexpr unsigned watched_flags = _MM_EXCEPT_OVERFLOW | _MM_EXCEPT_UNDERFLOW | _MM_EXCEPT_INVALID;

std::atomic<std::uint64_t> fallbacks{0};

}  // namespace

FlagKeeper::FlagKeeper() noexcept : saved_(_mm_getcsr()) {}

// Writing the status register costs far more than reading it, and ordinary calls leave it as it
// was (the caller's inexact flag is nearly always set already): it is written only where needed.
FlagKeeper::~FlagKeeper() {
    if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
}

FlagWatch::FlagWatch() noexcept {
    const unsigned csr = _mm_getcsr();
    if ((csr & watched_flags) != 0) _mm_setcsr(csr & ~watched_flags);
}

bool FlagWatch::raised() const noexcept { return (_mm_getcsr() & watched_flags) != 0; }

bool FlagWatch::underflowed() const noexcept { return (_mm_getcsr() & _MM_EXCEPT_UNDERFLOW) != 0; }

bool FlagWatch::only_underflowed() const noexcept { return (_mm_getcsr() & watched_flags) == _MM_EXCEPT_UNDERFLOW; }

double settled(double x) noexcept {
    volatile double stored = x;
    return stored;
}

Result<void> narrow_factors(std::span<const Wide> wide, std::span<double> out, const char* reason) {
    bool finite = true;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        out[i] = scaling::wide::narrow(wide[i]);
        finite = finite && std::isfinite(out[i]);
    }
    if (!finite) return kavrel::domain::error::overflow(reason);
    return {};
}

// Relaxed: a count read after the calls it counts, on the same thread.
void note_fallback() noexcept { fallbacks.fetch_add(1, std::memory_order_relaxed); }

namespace detail {
std::uint64_t fallback_count() noexcept { return fallbacks.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace kavrel_ops::application::linalg::range
