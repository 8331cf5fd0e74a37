/*
 * Defines the AVX2+FMA float32 overloads of the four elementwise binary operations. Only the type
 * of the unnamed tag argument selects each overload, which forwards a, b, out and n to the shared
 * isa template with Lanes<float> as vector type and the tag type as the operation.
 */
#include "zubrin_simd/dispatch/isa/lanes_avx2_fma.hpp"
#include "zubrin_simd/dispatch/isa/streaming.hpp"
#include "zubrin_simd/dispatch/binary.hpp"

namespace zubrin_simd::dispatch::binary::detail::avx2_fma {

using F32 = isa::Lanes<float>;

void elementwise(ew::Add, const float* a, const float* b, float* out, std::size_t n) noexcept {
    isa::elementwise<F32, F32, ew::Add>(a, b, out, n);
}
void elementwise(ew::Sub, const float* a, const float* b, float* out, std::size_t n) noexcept {
    isa::elementwise<F32, F32, ew::Sub>(a, b, out, n);
}
void elementwise(ew::Mul, const float* a, const float* b, float* out, std::size_t n) noexcept {
    isa::elementwise<F32, F32, ew::Mul>(a, b, out, n);
}
void elementwise(ew::Div, const float* a, const float* b, float* out, std::size_t n) noexcept {
    isa::elementwise<F32, F32, ew::Div>(a, b, out, n);
}

// The streaming forms call the streaming template, which takes one lane type rather than two.
void elementwise_streaming(ew::Add, const float* a, const float* b, float* out, std::size_t n) noexcept {
    isa::elementwise_streaming<F32, ew::Add>(a, b, out, n);
}
void elementwise_streaming(ew::Sub, const float* a, const float* b, float* out, std::size_t n) noexcept {
    isa::elementwise_streaming<F32, ew::Sub>(a, b, out, n);
}
void elementwise_streaming(ew::Mul, const float* a, const float* b, float* out, std::size_t n) noexcept {
    isa::elementwise_streaming<F32, ew::Mul>(a, b, out, n);
}
void elementwise_streaming(ew::Div, const float* a, const float* b, float* out, std::size_t n) noexcept {
    isa::elementwise_streaming<F32, ew::Div>(a, b, out, n);
}

}  // namespace zubrin_simd::dispatch::binary::detail::avx2_fma
