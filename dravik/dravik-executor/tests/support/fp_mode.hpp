// The floating-point modes of the executor tests: a guard that sets this thread's SSE register
// for a scope, the table of modes a caller may be in, and a witness of float32 results that each
// mode changes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include <pmmintrin.h>
#include <xmmintrin.h>

namespace dravik_executor_testing {

// Sets this thread's SSE register for a scope and puts the one it found back, also when a check
// in between fails.
class ThreadCsr {
public:
    explicit ThreadCsr(unsigned csr) noexcept : saved_(_mm_getcsr()) { _mm_setcsr(csr); }
    ~ThreadCsr() { _mm_setcsr(saved_); }
    ThreadCsr(const ThreadCsr&) = delete;
    ThreadCsr& operator=(const ThreadCsr&) = delete;

private:
    unsigned saved_;
};

inline constexpr unsigned default_csr = _MM_MASK_MASK | _MM_ROUND_NEAREST;  // the register at program start
inline constexpr unsigned ftz_daz = _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON;

struct FpModeCase {
    const char* name;
    unsigned control;  // rounding, flush-to-zero and denormals-are-zero bits
};

inline constexpr FpModeCase fp_modes[] = {
    {"round to nearest", _MM_ROUND_NEAREST},
    {"round up", _MM_ROUND_UP},
    {"round down", _MM_ROUND_DOWN},
    {"round toward zero", _MM_ROUND_TOWARD_ZERO},
    {"flush-to-zero and denormals-are-zero", ftz_daz},
    {"denormals-are-zero, round up", _MM_DENORMALS_ZERO_ON | _MM_ROUND_UP},
    {"flush-to-zero, round down", _MM_FLUSH_ZERO_ON | _MM_ROUND_DOWN},
};

// The bits of float32 results that each mode changes: an inexact sum of either sign (rounding),
// a subnormal operand (denormals-are-zero) and a product that lands below the normal range
// (flush-to-zero). Two threads that give the same witness computed in the same mode.
inline std::array<std::uint32_t, 4> fp_witness() {
    volatile float one = 1.0f;
    volatile float small = 0x1p-30f;
    volatile float subnormal = 0x1p-140f;
    volatile float tiny = 0x1p-120f;
    volatile float scale = 0x1p-10f;
    return {std::bit_cast<std::uint32_t>(one + small), std::bit_cast<std::uint32_t>(-one - small),
            std::bit_cast<std::uint32_t>(subnormal * one), std::bit_cast<std::uint32_t>(tiny * scale)};
}

}  // namespace dravik_executor_testing
