// Bit comparison of floating-point results for the kernel and Scalar tests: where the
// arithmetic is fixed, results must match bit for bit, with any NaN matching any NaN, and a
// mismatch is reported with both values and their bit patterns.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace zubrin_testing::bits {

template <class T>
using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <class T>
Bits<T> bits_of(T value) {
    return std::bit_cast<Bits<T>>(value);
}

// Bit equality; any NaN matches any NaN (a sum or product of several NaNs keeps no fixed one).
template <class T>
bool same_bits(T x, T y) {
    if (std::isnan(x) && std::isnan(y)) return true;
    return bits_of(x) == bits_of(y);
}

template <class T>
testing::AssertionResult bits_equal(T actual, T expected) {
    if (same_bits(actual, expected)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "actual " << actual << " (bits 0x" << std::hex << bits_of(actual)
                                       << ") expected " << expected << " (bits 0x" << bits_of(expected) << ")";
}

// Two quiet float32 NaNs, a and b, for the tests of which operand's NaN an element-wise result
// keeps (a's, as x86 keeps its first source's). a's significand is the larger one: user-mode qemu
// (7.2) keeps the NaN of larger significand instead, so under emulation the expected result holds
// whichever operand comes first, while real hardware tells the operand order apart.
struct NanPair {
    std::uint32_t a;
    std::uint32_t b;
};
inline constexpr NanPair nan_pairs[] = {
    {0x7fc00002u, 0x7fc00001u},  // payloads 2 and 1
    {0xffc0abcdu, 0x7fc00abcu},  // a negative
    {0x7fffffffu, 0xffc00000u},  // a's payload all ones, b the default NaN
};

}  // namespace zubrin_testing::bits
