// Operation markers of the element-wise binary kernels: empty types that pick a + b, a − b,
// a · b or a / b at compile time, so each operation gets its own loop without a run-time switch,
// and the one-element result of each, for the scalar steps of every path.
#pragma once

#include <concepts>

namespace zubrin_simd_core::ops::elementwise {

struct Add {};
struct Sub {};
struct Mul {};
struct Div {};

template <class Op>
concept ElementwiseOp = std::same_as<Op, Add> || std::same_as<Op, Sub> || std::same_as<Op, Mul> ||
                        std::same_as<Op, Div>;

// a op b, one IEEE operation with a on the left. Where both operands are NaN, x86 returns the
// first source's NaN, so a's payload survives, as in NumPy's vector loops; a compiler that takes
// + and · as commutative may put b first, so those two are written out with a as the first
// source. Internal linkage: a unit built for AVX assembles the VEX forms and any other unit the
// SSE forms, and the linker can never hand one unit the other's copy.
namespace {  // NOLINT: internal linkage on purpose, see above

inline float apply(Add, float a, float b) noexcept {
#if defined(__AVX__)
    float r;
    asm("vaddss %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
#else
    asm("addss %1, %0" : "+x"(a) : "xm"(b));
    return a;
#endif
}

inline float apply(Mul, float a, float b) noexcept {
#if defined(__AVX__)
    float r;
    asm("vmulss %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
#else
    asm("mulss %1, %0" : "+x"(a) : "xm"(b));
    return a;
#endif
}

inline float apply(Sub, float a, float b) noexcept { return a - b; }
inline float apply(Div, float a, float b) noexcept { return a / b; }

// a + b and a · b lane by lane on a vector of floats of any width the unit has (__m128, and
// __m256 or __m512 where built for them), a's NaN kept as above. The SSE forms take b from a
// register only: their memory operand would have to be 16-byte aligned.
template <class V>
V apply_lanes(Add, V a, V b) noexcept {
#if defined(__AVX__)
    V r;
    asm("vaddps %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
    return r;
#else
    asm("addps %1, %0" : "+x"(a) : "x"(b));
    return a;
#endif
}

template <class V>
V apply_lanes(Mul, V a, V b) noexcept {
#if defined(__AVX__)
    V r;
    asm("vmulps %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
    return r;
#else
    asm("mulps %1, %0" : "+x"(a) : "x"(b));
    return a;
#endif
}

}  // namespace

}  // namespace zubrin_simd_core::ops::elementwise
