/*
 * Implements the checked entry points of the tiled matrix product. Each public function passes its
 * spans and dimensions, plus the loop nest of its instruction set and element type, to one of two
 * shared templates. checked_tiled_gemm validates sizes through the tiling module and only then
 * calls the nest on raw pointers. checked_tiled_gemm_panel adds a panel index check and a panel
 * length check before calling a nest that may pack B into the panel. Both templates are explicitly
 * instantiated here for float and double.
 */
#include "zubrin_simd/dispatch/gemm.hpp"

#include "kavrel/domain/checked/arithmetic.hpp"
#include "zubrin_simd_core/tiling/gemm.hpp"

namespace zubrin_simd::dispatch::gemm {

namespace {

namespace tiling = zubrin_simd_core::tiling::gemm;
namespace checked = kavrel::domain::checked;

// Whether `length` elements are one panel of width·k; never when that count overflows (such a
// panel could not be held either).
bool is_one_panel(std::uint64_t length, std::uint64_t k, std::uint64_t width) noexcept {
    // checked::mul yields an empty result on overflow, so an overflowing width·k never matches.
    // Otherwise the panel must hold exactly width·k elements: width 16 and k 100 need 1600, and
    // 1599 or 1601 fail.
    const auto needed = checked::mul(width, k);
    return needed && length == *needed;
}

}  // namespace

// T is deduced from the spans alone, and the overloaded nest name a caller passes is then resolved
// against GemmNest<T>, which picks its float or double overload.
template <class T>
SimdError detail::checked_tiled_gemm(std::span<const T> a, std::span<const T> b, std::span<T> c, std::uint64_t m,
                                     std::uint64_t n, std::uint64_t k, GemmNest<T> nest) noexcept {
    // The tiling check covers the m·k, k·n and m·n products and the three span lengths; its status
    // is returned unchanged, and nothing is called on failure.
    const SimdError status = tiling::check_tiled_gemm_dimensions(a.size(), b.size(), c.size(), m, n, k);
    if (status != SimdError::success) return status;
    nest(a.data(), b.data(), c.data(), m, n, k);
    return SimdError::success;
}

template <class T>
SimdError detail::checked_tiled_gemm_panel(std::span<const T> a, std::span<const T> b, std::span<T> panel,
                                           std::span<T> c, std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                           std::uint64_t q, bool pack, std::uint64_t width, PanelNest<T> nest) noexcept {
    // Unlike the plain path, any failed operand check is reported as mismatch, whatever status the
    // tiling check gave.
    if (tiling::check_tiled_gemm_dimensions(a.size(), b.size(), c.size(), m, n, k) != SimdError::success)
        return SimdError::mismatch;
    // n / width counts the full panels: with n = 40 and width 16 there are 2, so q must be 0 or 1,
    // and columns 32 to 39 go to the remainder entry points. With n below width, no q passes.
    if (q >= n / width || !(panel.empty() || is_one_panel(panel.size(), k, width))) return SimdError::mismatch;
    // An empty panel reaches the nest as null, which makes it read B in place; pack is passed
    // through as given.
    nest(a.data(), b.data(), panel.empty() ? nullptr : panel.data(), c.data(), m, n, k, q, pack);
    return SimdError::success;
}

// The template bodies exist only in this unit, so these float and double instantiations are what
// the entry points here and callers elsewhere link against.
template SimdError detail::checked_tiled_gemm<float>(std::span<const float>, std::span<const float>, std::span<float>,
                                                     std::uint64_t, std::uint64_t, std::uint64_t,
                                                     GemmNest<float>) noexcept;
template SimdError detail::checked_tiled_gemm<double>(std::span<const double>, std::span<const double>,
                                                      std::span<double>, std::uint64_t, std::uint64_t, std::uint64_t,
                                                      GemmNest<double>) noexcept;
template SimdError detail::checked_tiled_gemm_panel<float>(std::span<const float>, std::span<const float>,
                                                           std::span<float>, std::span<float>, std::uint64_t,
                                                           std::uint64_t, std::uint64_t, std::uint64_t, bool,
                                                           std::uint64_t, PanelNest<float>) noexcept;
template SimdError detail::checked_tiled_gemm_panel<double>(std::span<const double>, std::span<const double>,
                                                            std::span<double>, std::span<double>, std::uint64_t,
                                                            std::uint64_t, std::uint64_t, std::uint64_t, bool,
                                                            std::uint64_t, PanelNest<double>) noexcept;

namespace dispatch_tiled_gemm {

// Each entry point only pairs its element type with its instruction set's nest, and all checking
// happens in the shared template.
SimdError dispatch_tiled_gemm_avx512f(std::span<const float> a, std::span<const float> b, std::span<float> c,
                                      std::uint64_t m, std::uint64_t n, std::uint64_t k) noexcept {
    return detail::checked_tiled_gemm(a, b, c, m, n, k, detail::avx512f::tiled_gemm);
}
SimdError dispatch_tiled_gemm_avx512f(std::span<const double> a, std::span<const double> b, std::span<double> c,
                                      std::uint64_t m, std::uint64_t n, std::uint64_t k) noexcept {
    return detail::checked_tiled_gemm(a, b, c, m, n, k, detail::avx512f::tiled_gemm);
}
SimdError dispatch_tiled_gemm_avx2_fma(std::span<const float> a, std::span<const float> b, std::span<float> c,
                                       std::uint64_t m, std::uint64_t n, std::uint64_t k) noexcept {
    return detail::checked_tiled_gemm(a, b, c, m, n, k, detail::avx2_fma::tiled_gemm);
}
SimdError dispatch_tiled_gemm_avx2_fma(std::span<const double> a, std::span<const double> b, std::span<double> c,
                                       std::uint64_t m, std::uint64_t n, std::uint64_t k) noexcept {
    return detail::checked_tiled_gemm(a, b, c, m, n, k, detail::avx2_fma::tiled_gemm);
}

}  // namespace dispatch_tiled_gemm

namespace dispatch_shared_panels {

SimdError dispatch_tiled_gemm_panel_avx512f(std::span<const float> a, std::span<const float> b, std::span<float> panel,
                                            std::span<float> c, std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                            std::uint64_t q, bool pack) noexcept {
    // The panel width is the variant's tile column count for T, so the q check and the length
    // check match the layout that this variant's nest packs.
    return detail::checked_tiled_gemm_panel(a, b, panel, c, m, n, k, q, pack, panel_width_avx512f<float>,
                                            detail::avx512f::tiled_gemm_panel);
}
SimdError dispatch_tiled_gemm_panel_avx512f(std::span<const double> a, std::span<const double> b, std::span<double> panel,
                                            std::span<double> c, std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                            std::uint64_t q, bool pack) noexcept {
    return detail::checked_tiled_gemm_panel(a, b, panel, c, m, n, k, q, pack, panel_width_avx512f<double>,
                                            detail::avx512f::tiled_gemm_panel);
}
SimdError dispatch_tiled_gemm_panel_avx2_fma(std::span<const float> a, std::span<const float> b, std::span<float> panel,
                                            std::span<float> c, std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                            std::uint64_t q, bool pack) noexcept {
    return detail::checked_tiled_gemm_panel(a, b, panel, c, m, n, k, q, pack, panel_width_avx2_fma<float>,
                                            detail::avx2_fma::tiled_gemm_panel);
}
SimdError dispatch_tiled_gemm_panel_avx2_fma(std::span<const double> a, std::span<const double> b, std::span<double> panel,
                                            std::span<double> c, std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                            std::uint64_t q, bool pack) noexcept {
    return detail::checked_tiled_gemm_panel(a, b, panel, c, m, n, k, q, pack, panel_width_avx2_fma<double>,
                                            detail::avx2_fma::tiled_gemm_panel);
}
// The remainder paths take no panel or q, so they run only the plain operand check of
// checked_tiled_gemm.
SimdError dispatch_tiled_gemm_remainder_avx512f(std::span<const float> a, std::span<const float> b, std::span<float> c,
                                                std::uint64_t m, std::uint64_t n, std::uint64_t k) noexcept {
    return detail::checked_tiled_gemm(a, b, c, m, n, k, detail::avx512f::tiled_gemm_remainder);
}
SimdError dispatch_tiled_gemm_remainder_avx512f(std::span<const double> a, std::span<const double> b, std::span<double> c,
                                                std::uint64_t m, std::uint64_t n, std::uint64_t k) noexcept {
    return detail::checked_tiled_gemm(a, b, c, m, n, k, detail::avx512f::tiled_gemm_remainder);
}
SimdError dispatch_tiled_gemm_remainder_avx2_fma(std::span<const float> a, std::span<const float> b, std::span<float> c,
                                                std::uint64_t m, std::uint64_t n, std::uint64_t k) noexcept {
    return detail::checked_tiled_gemm(a, b, c, m, n, k, detail::avx2_fma::tiled_gemm_remainder);
}
SimdError dispatch_tiled_gemm_remainder_avx2_fma(std::span<const double> a, std::span<const double> b, std::span<double> c,
                                                std::uint64_t m, std::uint64_t n, std::uint64_t k) noexcept {
    return detail::checked_tiled_gemm(a, b, c, m, n, k, detail::avx2_fma::tiled_gemm_remainder);
}

}  // namespace dispatch_shared_panels

}  // namespace zubrin_simd::dispatch::gemm
