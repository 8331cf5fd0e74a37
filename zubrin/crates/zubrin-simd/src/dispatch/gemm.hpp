// The register-tiled matrix product C += A·B over dense row-major float32 and float64 matrices
// (A m×k, B k×n, C m×n; row strides k, n and n), in an AVX-512F and an AVX2+FMA variant. Every
// element of C receives c ← fma(a(i, p), b(p, j), c) for p = 0 … k − 1 in order, so both variants
// and the portable loops give identical bits. B is packed into aligned panels from
// zubrin_simd_core::tuning::packing_threshold_bytes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zubrin_simd_core/error.hpp"
#include "zubrin_simd_core/tuning.hpp"

namespace zubrin_simd::dispatch::gemm {

using zubrin_simd_core::error::SimdError;

namespace dispatch_tiled_gemm {

// C += A·B. mismatch (nothing written, no buffer taken) when m·k, k·n or m·n overflows or a, b or
// c is shorter than m·k, k·n or m·n (a short c is no output_too_short); elements past those
// extents are never touched. m, n or k zero: success with C unchanged.
// Requires: c does not overlap a or b (a and b may overlap); the CPU has AVX-512F.
// Register tiles: zubrin_simd_core::tuning::avx512f_tile.
[[nodiscard]] SimdError dispatch_tiled_gemm_avx512f(std::span<const float> a, std::span<const float> b,
                                                    std::span<float> c, std::uint64_t m, std::uint64_t n,
                                                    std::uint64_t k) noexcept;
[[nodiscard]] SimdError dispatch_tiled_gemm_avx512f(std::span<const double> a, std::span<const double> b,
                                                    std::span<double> c, std::uint64_t m, std::uint64_t n,
                                                    std::uint64_t k) noexcept;

// The same with 256-bit vectors. Requires: the CPU has AVX2 and FMA.
// Register tiles: zubrin_simd_core::tuning::avx2_fma_tile.
[[nodiscard]] SimdError dispatch_tiled_gemm_avx2_fma(std::span<const float> a, std::span<const float> b,
                                                     std::span<float> c, std::uint64_t m, std::uint64_t n,
                                                     std::uint64_t k) noexcept;
[[nodiscard]] SimdError dispatch_tiled_gemm_avx2_fma(std::span<const double> a, std::span<const double> b,
                                                     std::span<double> c, std::uint64_t m, std::uint64_t n,
                                                     std::uint64_t k) noexcept;

}  // namespace dispatch_tiled_gemm

// Packed copies of B's full panels for products over them (the row blocks of one product, the
// column-panel units of a product split among threads, the items of a batch): each packed as a
// variant's tiled path packs it, by the first call that needs it, then read by the others, with
// the bits of dispatch_tiled_gemm. A variant computes only from panels that the same variant
// packed.
namespace dispatch_shared_panels {

// Columns per full panel: the register tile's width. Rows of the tile: a packing call over at
// least that many rows fills the panel as its first row group computes.
template <class T>
inline constexpr std::uint64_t panel_width_avx512f = zubrin_simd_core::tuning::avx512f_tile<T>.columns;
template <class T>
inline constexpr std::uint64_t panel_width_avx2_fma = zubrin_simd_core::tuning::avx2_fma_tile<T>.columns;
template <class T>
inline constexpr std::uint64_t panel_rows_avx512f = zubrin_simd_core::tuning::avx512f_tile<T>.rows;
template <class T>
inline constexpr std::uint64_t panel_rows_avx2_fma = zubrin_simd_core::tuning::avx2_fma_tile<T>.rows;

// C += A·B over the W columns of full panel q of B (k × n, row-major) alone (columns
// q·W … q·W + W − 1), read from its packed copy `panel` of W·k elements, element p·W + c holding
// B(p, q·W + c); an empty `panel` reads B in place instead. With `pack` the call first fills
// `panel` from B; without, it must hold what this variant packed from this b, n, k and q. Any m:
// each element of C gets the chain of dispatch_tiled_gemm. mismatch, nothing written, on a
// failed operand check, q ≥ n div W, or a panel that is neither empty nor W·k elements long.
// Requires: c overlaps none of a, b and panel, and panel does not overlap b; no other thread
// writes the panel while this call reads it; the CPU has the variant's instructions.
[[nodiscard]] SimdError dispatch_tiled_gemm_panel_avx512f(std::span<const float> a, std::span<const float> b,
                                                          std::span<float> panel, std::span<float> c, std::uint64_t m,
                                                          std::uint64_t n, std::uint64_t k, std::uint64_t q,
                                                          bool pack) noexcept;
[[nodiscard]] SimdError dispatch_tiled_gemm_panel_avx512f(std::span<const double> a, std::span<const double> b,
                                                          std::span<double> panel, std::span<double> c, std::uint64_t m,
                                                          std::uint64_t n, std::uint64_t k, std::uint64_t q,
                                                          bool pack) noexcept;
[[nodiscard]] SimdError dispatch_tiled_gemm_panel_avx2_fma(std::span<const float> a, std::span<const float> b,
                                                          std::span<float> panel, std::span<float> c, std::uint64_t m,
                                                          std::uint64_t n, std::uint64_t k, std::uint64_t q,
                                                          bool pack) noexcept;
[[nodiscard]] SimdError dispatch_tiled_gemm_panel_avx2_fma(std::span<const double> a, std::span<const double> b,
                                                          std::span<double> panel, std::span<double> c, std::uint64_t m,
                                                          std::uint64_t n, std::uint64_t k, std::uint64_t q,
                                                          bool pack) noexcept;

// C += A·B over the n mod W columns past the last full panel, B read in place, with the bits of
// dispatch_tiled_gemm. mismatch, nothing written, on a failed operand check.
// Requires: c overlaps neither a nor b; the CPU has the variant's instructions.
[[nodiscard]] SimdError dispatch_tiled_gemm_remainder_avx512f(std::span<const float> a, std::span<const float> b,
                                                              std::span<float> c, std::uint64_t m, std::uint64_t n,
                                                              std::uint64_t k) noexcept;
[[nodiscard]] SimdError dispatch_tiled_gemm_remainder_avx512f(std::span<const double> a, std::span<const double> b,
                                                              std::span<double> c, std::uint64_t m, std::uint64_t n,
                                                              std::uint64_t k) noexcept;
[[nodiscard]] SimdError dispatch_tiled_gemm_remainder_avx2_fma(std::span<const float> a, std::span<const float> b,
                                                              std::span<float> c, std::uint64_t m, std::uint64_t n,
                                                              std::uint64_t k) noexcept;
[[nodiscard]] SimdError dispatch_tiled_gemm_remainder_avx2_fma(std::span<const double> a, std::span<const double> b,
                                                              std::span<double> c, std::uint64_t m, std::uint64_t n,
                                                              std::uint64_t k) noexcept;

}  // namespace dispatch_shared_panels

// Implementation details: the checks every path makes, and the loop nest instantiated in each
// instruction-set unit, run on checked operands.

namespace detail {
template <class T>
using GemmNest = void (*)(const T* a, const T* b, T* c, std::size_t m, std::size_t n, std::size_t k) noexcept;
template <class T>
using PanelNest = void (*)(const T* a, const T* b, T* panel, T* c, std::size_t m, std::size_t n, std::size_t k,
                           std::size_t q, bool pack) noexcept;
// The nest after the checks and status of dispatch_tiled_gemm_<isa>, dispatch_tiled_gemm_panel_<isa>
// (panels `width` columns wide; an empty one reaches the nest as null) or
// dispatch_tiled_gemm_remainder_<isa>, for the variants here and for a caller's portable nest;
// float and double.
template <class T>
[[nodiscard]] SimdError checked_tiled_gemm(std::span<const T> a, std::span<const T> b, std::span<T> c,
                                           std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                           GemmNest<T> nest) noexcept;
template <class T>
[[nodiscard]] SimdError checked_tiled_gemm_panel(std::span<const T> a, std::span<const T> b, std::span<T> panel,
                                                 std::span<T> c, std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                                 std::uint64_t q, bool pack, std::uint64_t width,
                                                 PanelNest<T> nest) noexcept;
}  // namespace detail

namespace detail::avx512f {
void tiled_gemm(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k) noexcept;
void tiled_gemm(const double* a, const double* b, double* c, std::size_t m, std::size_t n, std::size_t k) noexcept;
void tiled_gemm_panel(const float* a, const float* b, float* panel, float* c, std::size_t m, std::size_t n,
                      std::size_t k, std::size_t q, bool pack) noexcept;
void tiled_gemm_panel(const double* a, const double* b, double* panel, double* c, std::size_t m, std::size_t n,
                      std::size_t k, std::size_t q, bool pack) noexcept;
void tiled_gemm_remainder(const float* a, const float* b, float* c, std::size_t m, std::size_t n,
                          std::size_t k) noexcept;
void tiled_gemm_remainder(const double* a, const double* b, double* c, std::size_t m, std::size_t n,
                          std::size_t k) noexcept;
}  // namespace detail::avx512f

namespace detail::avx2_fma {
void tiled_gemm(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k) noexcept;
void tiled_gemm(const double* a, const double* b, double* c, std::size_t m, std::size_t n, std::size_t k) noexcept;
void tiled_gemm_panel(const float* a, const float* b, float* panel, float* c, std::size_t m, std::size_t n,
                      std::size_t k, std::size_t q, bool pack) noexcept;
void tiled_gemm_panel(const double* a, const double* b, double* panel, double* c, std::size_t m, std::size_t n,
                      std::size_t k, std::size_t q, bool pack) noexcept;
void tiled_gemm_remainder(const float* a, const float* b, float* c, std::size_t m, std::size_t n,
                          std::size_t k) noexcept;
void tiled_gemm_remainder(const double* a, const double* b, double* c, std::size_t m, std::size_t n,
                          std::size_t k) noexcept;
}  // namespace detail::avx2_fma

}  // namespace zubrin_simd::dispatch::gemm
