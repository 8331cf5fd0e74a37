/*
 * Routes each scalar kernel call to one of three implementations: the AVX-512F variant, the
 * AVX2/FMA variant or the portable one. The three are handed to for_path in that order with a
 * KernelPath, and the chosen one is called with the caller's arguments unchanged. The general
 * entries take the path from kernel_path() on every call and keep no state between calls; the
 * shared-panel entries take the path as a parameter. Nothing here checks lengths or shapes, so
 * each variant gets the spans and counts as given and reports through its own return value. The
 * templates are defined here and compiled only for the explicit instantiations at the end.
 */
#include "kavrel_ops/domain/scalar/dispatch.hpp"

#include "kavrel_ops/domain/scalar/cpu_features.hpp"
#include "kavrel_ops/domain/scalar/fallback.hpp"
#include "zubrin_simd/dispatch/abs_reduce.hpp"
#include "zubrin_simd/dispatch/axpy.hpp"
#include "zubrin_simd/dispatch/binary.hpp"
#include "zubrin_simd/dispatch/gemm.hpp"
#include "zubrin_simd/dispatch/gemv_strided.hpp"
#include "zubrin_simd/dispatch/gemv_transpose_strided.hpp"
#include "zubrin_simd/dispatch/sum.hpp"
#include "zubrin_simd_core/tiling/gemv.hpp"
#include "zubrin_simd_core/tiling/gemv_transpose.hpp"

namespace kavrel_ops::domain::scalar::dispatch {

namespace {
namespace ew = zubrin_simd_core::ops::elementwise;
namespace k_dot = zubrin_simd::dispatch::dot::dispatch_dot;
namespace k_axpy = zubrin_simd::dispatch::axpy::dispatch_axpy;
namespace k_rows = zubrin_simd::dispatch::axpy::dispatch_axpy_rows;
namespace k_batch = zubrin_simd::dispatch::axpy::dispatch_axpy_rows_batch;
namespace k_binary = zubrin_simd::dispatch::binary::dispatch_elementwise_binary;
namespace k_sum = zubrin_simd::dispatch::sum::dispatch_sum;
namespace k_abs_sum = zubrin_simd::dispatch::abs_reduce::dispatch_abs_sum;
namespace k_abs_max = zubrin_simd::dispatch::abs_reduce::dispatch_abs_max;
namespace k_gemv = zubrin_simd::dispatch::gemv_strided::dispatch_gemv_strided;
namespace k_gemv_t = zubrin_simd::dispatch::gemv_transpose_strided::dispatch_gemv_transpose_strided;
namespace k_gemm = zubrin_simd::dispatch::gemm::dispatch_tiled_gemm;
using cpu_features::for_path;
using cpu_features::kernel_path;
using cpu_features::KernelPath;
}  // namespace

// Every selector is for_path over its family's three members: the variants read the CPU-feature
// word now, the shared-panel product takes the path its panels were packed for.

template <class T>
DotResult<T> dispatch_dot(std::span<const T> a, std::span<const T> b) noexcept {
    // Every wrapper is noexcept, so a variant's failure reaches the caller only through the
    // returned value (DotResult or SimdError), never as an exception.
    return for_path(kernel_path(), k_dot::dispatch_dot_avx512f, k_dot::dispatch_dot_avx2_fma,
                    fallback::dot_portable<T>)(a, b);
}

template <class T>
SimdError dispatch_axpy(std::span<const T> x, std::span<T> out, T alpha) noexcept {
    // out is the only span written; the wrapper adds no checks of its own, so spans of different
    // lengths are for the chosen variant to report.
    return for_path(kernel_path(), k_axpy::dispatch_axpy_avx512f, k_axpy::dispatch_axpy_avx2_fma,
                    fallback::axpy_portable<T>)(x, out, alpha);
}

template <class T>
SimdError dispatch_axpy_rows(std::span<const T> coeffs, std::span<const T> x, std::span<T> out,
                             std::uint64_t out_stride, std::uint64_t rows, std::uint64_t cols) noexcept {
    // coeffs, x, out, out_stride, rows and cols go through positionally, so each of the three
    // members must accept exactly this argument list.
    return for_path(kernel_path(), k_rows::dispatch_axpy_rows_avx512f, k_rows::dispatch_axpy_rows_avx2_fma,
                    fallback::axpy_rows_portable<T>)(coeffs, x, out, out_stride, rows, cols);
}

template <class T>
SimdError dispatch_axpy_rows_batch(std::span<const T> coeffs, std::span<const T> x, std::span<T> out,
                                   std::uint64_t out_stride, std::uint64_t rows, std::uint64_t k,
                                   std::uint64_t cols) noexcept {
    // Takes the row form's arguments with an extra k between rows and cols. The order must match
    // the variants' own, since nothing here names or reorders them.
    return for_path(kernel_path(), k_batch::dispatch_axpy_rows_batch_avx512f,
                    k_batch::dispatch_axpy_rows_batch_avx2_fma,
                    fallback::axpy_rows_batch_portable<T>)(coeffs, x, out, out_stride, rows, k, cols);
}

// Op is a compile-time tag, so each operation has its own instantiation of all three variants.
// Only float spans are taken, and only Add, Sub, Mul and Div are compiled below.
template <ElementwiseOp Op>
SimdError dispatch_elementwise_binary(std::span<const float> a, std::span<const float> b,
                                      std::span<float> out) noexcept {
    return for_path(kernel_path(), k_binary::dispatch_elementwise_binary_avx512f<Op>,
                    k_binary::dispatch_elementwise_binary_avx2_fma<Op>, fallback::elementwise_portable<Op>)(a, b, out);
}

// Float only. The variant's value is returned directly; unlike the SimdError entries there is no
// separate error result to pass back.
float dispatch_sum(std::span<const float> x) noexcept {
    return for_path(kernel_path(), k_sum::dispatch_sum_avx512f, k_sum::dispatch_sum_avx2_fma,
                    fallback::sum_portable)(x);
}

// Both absolute-value reductions exist only for double and, like dispatch_sum, return the chosen
// variant's value directly.
double dispatch_abs_sum(std::span<const double> x) noexcept {
    return for_path(kernel_path(), k_abs_sum::dispatch_abs_sum_avx512f, k_abs_sum::dispatch_abs_sum_avx2_fma,
                    fallback::abs_sum_portable)(x);
}

double dispatch_abs_max(std::span<const double> x) noexcept {
    return for_path(kernel_path(), k_abs_max::dispatch_abs_max_avx512f, k_abs_max::dispatch_abs_max_avx2_fma,
                    fallback::abs_max_portable)(x);
}

SimdError dispatch_gemv_strided(std::span<const double> a, std::span<const double> x, std::span<double> y,
                                std::uint64_t rows, std::uint64_t cols, std::uint64_t lda) noexcept {
    // The portable member here comes from zubrin_simd_core's tiling code rather than the fallback
    // namespace. lda goes through untouched, so the stride rules for a are the variants' own.
    return for_path(kernel_path(), k_gemv::dispatch_gemv_strided_avx512f, k_gemv::dispatch_gemv_strided_avx2_fma,
                    zubrin_simd_core::tiling::gemv::gemv_portable)(a, x, y, rows, cols, lda);
}

SimdError dispatch_gemv_transpose_strided(std::span<const double> a, std::span<const double> x, std::span<double> y,
                                          std::uint64_t rows, std::uint64_t cols, std::uint64_t lda) noexcept {
    return for_path(kernel_path(), k_gemv_t::dispatch_gemv_transpose_strided_avx512f,
                    k_gemv_t::dispatch_gemv_transpose_strided_avx2_fma,
                    zubrin_simd_core::tiling::gemv_transpose::gemv_t_portable)(a, x, y, rows, cols, lda);
}

template <class T>
SimdError dispatch_tiled_gemm(std::span<const T> a, std::span<const T> b, std::span<T> c, std::uint64_t m,
                              std::uint64_t n, std::uint64_t k) noexcept {
    // m, n and k follow the three spans in that order; nothing here checks that a, b and c are
    // long enough to cover them.
    return for_path(kernel_path(), k_gemm::dispatch_tiled_gemm_avx512f, k_gemm::dispatch_tiled_gemm_avx2_fma,
                    fallback::tiled_gemm_portable<T>)(a, b, c, m, n, k);
}

namespace k_panels = zubrin_simd::dispatch::gemm::dispatch_shared_panels;

// Here for_path picks a value rather than a function: the result is returned as is, not called.
// Asking with the same path later passed to dispatch_tiled_gemm_panel gives the value of the
// variant that will run.
template <class T>
std::uint64_t panel_width(KernelPath path) noexcept {
    return for_path(path, k_panels::panel_width_avx512f<T>, k_panels::panel_width_avx2_fma<T>,
                    fallback::portable_panel_width<T>);
}

template <class T>
std::uint64_t panel_rows(KernelPath path) noexcept {
    return for_path(path, k_panels::panel_rows_avx512f<T>, k_panels::panel_rows_avx2_fma<T>,
                    fallback::portable_panel_rows<T>);
}

// Reads no CPU-feature word, so the same path argument always selects the same variant, whatever
// kernel_path() would say at the time.
template <class T>
SimdError dispatch_tiled_gemm_panel(KernelPath path, std::span<const T> a, std::span<const T> b, std::span<T> panel,
                                    std::span<T> c, std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t q,
                                    bool pack) noexcept {
    // panel is a caller-provided buffer passed alongside b. q and pack go through unchanged, so
    // their meaning is the chosen variant's.
    return for_path(path, k_panels::dispatch_tiled_gemm_panel_avx512f, k_panels::dispatch_tiled_gemm_panel_avx2_fma,
                    fallback::tiled_gemm_panel_portable<T>)(a, b, panel, c, m, n, k, q, pack);
}

// Takes the same explicit path as the panel entry, so a caller can run it on the path used for
// that product's panel calls.
template <class T>
SimdError dispatch_tiled_gemm_remainder(KernelPath path, std::span<const T> a, std::span<const T> b, std::span<T> c,
                                        std::uint64_t m, std::uint64_t n, std::uint64_t k) noexcept {
    return for_path(path, k_panels::dispatch_tiled_gemm_remainder_avx512f,
                    k_panels::dispatch_tiled_gemm_remainder_avx2_fma,
                    fallback::tiled_gemm_remainder_portable<T>)(a, b, c, m, n, k);
}

// These explicit instantiations, with those below, are the only ones this file provides; other
// element types have no definition here.
template std::uint64_t panel_width<float>(KernelPath) noexcept;
template std::uint64_t panel_width<double>(KernelPath) noexcept;
template std::uint64_t panel_rows<float>(KernelPath) noexcept;
template std::uint64_t panel_rows<double>(KernelPath) noexcept;
template SimdError dispatch_tiled_gemm_panel<float>(KernelPath, std::span<const float>, std::span<const float>,
                                                    std::span<float>, std::span<float>, std::uint64_t, std::uint64_t,
                                                    std::uint64_t, std::uint64_t, bool) noexcept;
template SimdError dispatch_tiled_gemm_panel<double>(KernelPath, std::span<const double>, std::span<const double>,
                                                     std::span<double>, std::span<double>, std::uint64_t,
                                                     std::uint64_t, std::uint64_t, std::uint64_t, bool) noexcept;
template SimdError dispatch_tiled_gemm_remainder<float>(KernelPath, std::span<const float>, std::span<const float>,
                                                        std::span<float>, std::uint64_t, std::uint64_t,
                                                        std::uint64_t) noexcept;
template SimdError dispatch_tiled_gemm_remainder<double>(KernelPath, std::span<const double>, std::span<const double>,
                                                         std::span<double>, std::uint64_t, std::uint64_t,
                                                         std::uint64_t) noexcept;

// float and double for each general template; the non-template entries above need no
// instantiation.
template DotResult<float> dispatch_dot<float>(std::span<const float>, std::span<const float>) noexcept;
template DotResult<double> dispatch_dot<double>(std::span<const double>, std::span<const double>) noexcept;
template SimdError dispatch_axpy<float>(std::span<const float>, std::span<float>, float) noexcept;
template SimdError dispatch_axpy<double>(std::span<const double>, std::span<double>, double) noexcept;
template SimdError dispatch_axpy_rows<float>(std::span<const float>, std::span<const float>, std::span<float>,
                                             std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template SimdError dispatch_axpy_rows<double>(std::span<const double>, std::span<const double>, std::span<double>,
                                              std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template SimdError dispatch_axpy_rows_batch<float>(std::span<const float>, std::span<const float>, std::span<float>,
                                                   std::uint64_t, std::uint64_t, std::uint64_t,
                                                   std::uint64_t) noexcept;
template SimdError dispatch_axpy_rows_batch<double>(std::span<const double>, std::span<const double>,
                                                    std::span<double>, std::uint64_t, std::uint64_t, std::uint64_t,
                                                    std::uint64_t) noexcept;
// One instantiation per operation tag; an Op without a line here has no definition.
template SimdError dispatch_elementwise_binary<ew::Add>(std::span<const float>, std::span<const float>,
                                                        std::span<float>) noexcept;
template SimdError dispatch_elementwise_binary<ew::Sub>(std::span<const float>, std::span<const float>,
                                                        std::span<float>) noexcept;
template SimdError dispatch_elementwise_binary<ew::Mul>(std::span<const float>, std::span<const float>,
                                                        std::span<float>) noexcept;
template SimdError dispatch_elementwise_binary<ew::Div>(std::span<const float>, std::span<const float>,
                                                        std::span<float>) noexcept;
template SimdError dispatch_tiled_gemm<float>(std::span<const float>, std::span<const float>, std::span<float>,
                                              std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template SimdError dispatch_tiled_gemm<double>(std::span<const double>, std::span<const double>, std::span<double>,
                                               std::uint64_t, std::uint64_t, std::uint64_t) noexcept;

}  // namespace kavrel_ops::domain::scalar::dispatch
