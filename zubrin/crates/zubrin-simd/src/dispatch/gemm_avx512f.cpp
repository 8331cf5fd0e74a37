/*
 * Binds the generic tiled matrix-multiply routines of zubrin_simd_core to the AVX-512F lane
 * records, with one tile shape per element type taken from avx512f_tile. Each overload forwards
 * its arguments unchanged to a core template instantiated with Tile32 for float or Tile64 for
 * double, so all loop structure and edge handling live in the core. The static checks require each
 * tile's vectors times lanes to equal the AVX-512F panel width given by dispatch_shared_panels.
 */
#include "zubrin_simd/dispatch/isa/lanes_avx512f.hpp"
#include "zubrin_simd/dispatch/isa/gemm_tile.hpp"
#include "zubrin_simd/dispatch/gemm.hpp"
#include "zubrin_simd_core/tiling/gemm.hpp"

namespace zubrin_simd::dispatch::gemm::detail::avx512f {

namespace {

using zubrin_simd_core::tuning::avx512f_tile;
using Tile64 = isa::ShapedGemmTile<isa::Lanes<double>, avx512f_tile<double>>;
using Tile32 = isa::ShapedGemmTile<isa::Lanes<float>, avx512f_tile<float>>;

// A width that is not a whole number of vectors would leave columns out of every panel.
static_assert(Tile32::vectors * Tile32::lanes == dispatch_shared_panels::panel_width_avx512f<float>);
static_assert(Tile64::vectors * Tile64::lanes == dispatch_shared_panels::panel_width_avx512f<double>);

}  // namespace

// The float and double overloads differ only in the tile type they pass.
void tiled_gemm(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k) noexcept {
    zubrin_simd_core::tiling::gemm::tiled_gemm_nest<Tile32>(a, b, c, m, n, k);
}
void tiled_gemm(const double* a, const double* b, double* c, std::size_t m, std::size_t n, std::size_t k) noexcept {
    zubrin_simd_core::tiling::gemm::tiled_gemm_nest<Tile64>(a, b, c, m, n, k);
}
// The scratch panel, q and pack reach the core unchanged; this unit adds no checks of its own.
void tiled_gemm_panel(const float* a, const float* b, float* panel, float* c, std::size_t m, std::size_t n,
                      std::size_t k, std::size_t q, bool pack) noexcept {
    zubrin_simd_core::tiling::gemm::tiled_gemm_panel<Tile32>(a, b, panel, c, m, n, k, q, pack);
}
void tiled_gemm_panel(const double* a, const double* b, double* panel, double* c, std::size_t m, std::size_t n,
                      std::size_t k, std::size_t q, bool pack) noexcept {
    zubrin_simd_core::tiling::gemm::tiled_gemm_panel<Tile64>(a, b, panel, c, m, n, k, q, pack);
}
// The remainder entry points follow the same pattern and do no work of their own.
void tiled_gemm_remainder(const float* a, const float* b, float* c, std::size_t m, std::size_t n,
                          std::size_t k) noexcept {
    zubrin_simd_core::tiling::gemm::tiled_gemm_remainder<Tile32>(a, b, c, m, n, k);
}
void tiled_gemm_remainder(const double* a, const double* b, double* c, std::size_t m, std::size_t n,
                          std::size_t k) noexcept {
    zubrin_simd_core::tiling::gemm::tiled_gemm_remainder<Tile64>(a, b, c, m, n, k);
}

}  // namespace zubrin_simd::dispatch::gemm::detail::avx512f
