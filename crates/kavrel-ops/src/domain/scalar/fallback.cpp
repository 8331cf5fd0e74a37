/*
 * Provides the portable path of each kernel family by instantiating zubrin's shared streaming
 * loops, row updates and tiled matrix-product nest over PortableLanes, a record that treats a
 * 128-bit vector as a plain array whose lanes are computed one at a time. The axpy, dot,
 * element-wise, row-update and matrix-product entry points pass their inner loop to zubrin's
 * checked_<op> wrappers, so checks and statuses come from the same code the vector kernels use,
 * and only the lane arithmetic differs. PortableTile adds the register-tile shape from
 * tuning::portable_tile, and static_asserts tie it to portable_panel_width. The explicit
 * instantiations at the end emit the float and double bodies that other units link against.
 */
#include "kavrel_ops/domain/scalar/fallback.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <xmmintrin.h>  // SSE only, the x86-64 baseline

#include "zubrin_simd/dispatch/abs_reduce.hpp"
#include "zubrin_simd/dispatch/axpy.hpp"
#include "zubrin_simd/dispatch/binary.hpp"
#include "zubrin_simd/dispatch/gemm.hpp"
#include "zubrin_simd/dispatch/isa/row_axpy.hpp"
#include "zubrin_simd/dispatch/isa/streaming.hpp"
#include "zubrin_simd_core/tiling/gemm.hpp"

namespace kavrel_ops::domain::scalar::fallback {

namespace {

namespace ew = zubrin_simd_core::ops::elementwise;
namespace isa = zubrin_simd::dispatch::isa;
namespace k_abs = zubrin_simd::dispatch::abs_reduce::detail;
namespace k_axpy = zubrin_simd::dispatch::axpy::detail;
namespace k_binary = zubrin_simd::dispatch::binary::detail;
namespace k_dot = zubrin_simd::dispatch::dot::detail;
namespace k_gemm = zubrin_simd::dispatch::gemm::detail;
namespace tiling = zubrin_simd_core::tiling::gemm;

// The lane record of the portable path for zubrin's shared loops (isa/streaming.hpp,
// isa/row_axpy.hpp) and loop nest (zubrin_simd_core/tiling/gemm.hpp): a "vector" of W elements
// whose lanes are computed one at a time, every fused step one call of the C library's fma/fmaf,
// rounded once. A mask is the number of present lanes; absent lanes are never read or stored.
// Internal linkage, so this unit's instantiations of the shared loops are its own.
template <class Element, std::size_t W>
struct PortableLanes {
    using T = Element;
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;  // T's bit pattern
    // A plain array of W lanes, wrapped in a struct so that it can be passed and returned by value
    // the way a register is.
    struct V {
        T lane[W];
    };
    // The lanes' bit patterns, with U as wide as T, so the absolute maximum is found by integer
    // comparison alone.
    struct Bits {
        U lane[W];
    };
    using Mask = std::size_t;
    // The shared loops step their pointers by this width and size their tail groups from it.
    static constexpr std::size_t width = W;

    // A mask is just the count of present lanes. For example, tail_mask(3) with W = 4 makes every
    // tail loop below run l = 0, 1, 2, so lane 3 is never touched.
    static Mask tail_mask(std::size_t present) { return present; }
    static V splat(T x) {
        V v;
        for (std::size_t l = 0; l < W; ++l) v.lane[l] = x;
        return v;
    }
    static V zero() { return splat(T(0)); }
    // Reads W consecutive elements, so p[0] through p[W − 1] must all be in range; a shorter final
    // group goes through load_tail instead.
    static V load(const T* p) {
        V v;
        for (std::size_t l = 0; l < W; ++l) v.lane[l] = p[l];
        return v;
    }
    // Absent lanes hold zero, an addend that changes nothing.
    static V load_tail(Mask present, const T* p) {
        V v = splat(T(0));
        for (std::size_t l = 0; l < present; ++l) v.lane[l] = p[l];
        return v;
    }
    // Absent lanes hold one, a factor or divisor that raises no flag.
    static V load_tail_factor(Mask present, const T* p) {
        V v = splat(T(1));
        for (std::size_t l = 0; l < present; ++l) v.lane[l] = p[l];
        return v;
    }
    static void store(T* p, V v) {
        for (std::size_t l = 0; l < W; ++l) p[l] = v.lane[l];
    }
    // Writes only the present lanes. With present = 2 it stores p[0] and p[1], so memory past the
    // data is left as it was.
    static void store_tail(T* p, Mask present, V v) {
        for (std::size_t l = 0; l < present; ++l) p[l] = v.lane[l];
    }
    static V add(V a, V b) {
        for (std::size_t l = 0; l < W; ++l) a.lane[l] = a.lane[l] + b.lane[l];
        return a;
    }
    static V sub(V a, V b) {
        for (std::size_t l = 0; l < W; ++l) a.lane[l] = a.lane[l] - b.lane[l];
        return a;
    }
    static V mul(V a, V b) {
        for (std::size_t l = 0; l < W; ++l) a.lane[l] = a.lane[l] * b.lane[l];
        return a;
    }
    static V div(V a, V b) {
        for (std::size_t l = 0; l < W; ++l) a.lane[l] = a.lane[l] / b.lane[l];
        return a;
    }
    // a + b and a · b keeping a's NaN where both lanes are NaN (elementwise.hpp says why), on the
    // four float lanes of one SSE register, as a plain a + b compiles to.
    static V ordered_add(V a, V b) { return packed(ew::Add{}, a, b); }
    static V ordered_mul(V a, V b) { return packed(ew::Mul{}, a, b); }
    template <class Op>
    static V packed(Op op, V a, V b) {
        static_assert(std::is_same_v<T, float> && W == 4, "the element-wise maps run on four float lanes");
        _mm_storeu_ps(a.lane, ew::apply_lanes(op, _mm_loadu_ps(a.lane), _mm_loadu_ps(b.lane)));
        return a;
    }
    // std::fma rounds once per lane, which gives each lane the bits of a hardware fused
    // multiply-add. The result replaces c, the addend, matching the (a, b, accumulator) order of
    // the kernels.
    static V fma(V a, V b, V c) {
        for (std::size_t l = 0; l < W; ++l) c.lane[l] = std::fma(a.lane[l], b.lane[l], c.lane[l]);
        return c;
    }
    static V abs(V v) {
        for (std::size_t l = 0; l < W; ++l) v.lane[l] = std::fabs(v.lane[l]);
        return v;
    }
    // The lane sum the shared loops call halving_sum runs in sequence on the portable path,
    // ((v0 + v1) + v2) + v3, not by halving: the portable orders of fallback.hpp.
    static T halving_sum(V v) {
        // Starting from lane 0 rather than from 0 keeps a sum of all −0 lanes at −0. With lanes 1,
        // 2, 3 and 4 the sum is ((1 + 2) + 3) + 4 = 10.
        T s = v.lane[0];
        for (std::size_t l = 1; l < W; ++l) s = s + v.lane[l];
        return s;
    }
    // Magnitudes as bit patterns, whose unsigned order is numeric order with every NaN above +∞.
    static Bits abs_bits(V v) {
        // fabs clears the sign bit first, so −3 and 3 give the same pattern, and patterns of
        // non-negative values order the same way the values do.
        Bits b;
        for (std::size_t l = 0; l < W; ++l) b.lane[l] = std::bit_cast<U>(std::fabs(v.lane[l]));
        return b;
    }
    // Value-initialisation sets every lane to the pattern of +0, so a maximum over no elements
    // stays +0.
    static Bits zero_bits() { return Bits{}; }
    // The comparison is unsigned, so a NaN pattern beats +∞ and then any later lane. This is how a
    // single NaN carries through to the result.
    static Bits max_bits(Bits a, Bits b) {
        for (std::size_t l = 0; l < W; ++l) a.lane[l] = a.lane[l] > b.lane[l] ? a.lane[l] : b.lane[l];
        return a;
    }
    // The result is widened to 64 bits whatever U is; only the double instantiation reaches this
    // here, through abs_max_bits_loop.
    static std::uint64_t horizontal_max_bits(Bits b) {
        U best = b.lane[0];
        for (std::size_t l = 1; l < W; ++l) best = b.lane[l] > best ? b.lane[l] : best;
        return best;
    }
};

// One 128-bit vector, the width every portable order was stated for: 2 doubles or 4 floats.
template <class T>
using Lanes = PortableLanes<T, sizeof(T) == 8 ? 2 : 4>;

// The tile record of the portable matrix product: the portable lanes plus the register tile's
// shape. Rows × Vectors·Lanes is the register tile of the portable path.
template <class Element, std::size_t Lanes, std::size_t Rows, std::size_t Vectors>
struct PortableTile : PortableLanes<Element, Lanes> {
    // The tiled nest reads these three constants for the shape of its register tile: rows rows by
    // vectors·lanes columns.
    static constexpr std::size_t rows = Rows;
    static constexpr std::size_t vectors = Vectors;
    static constexpr std::size_t lanes = Lanes;
    // The portable path has no special register load, so this is the ordinary W-element load.
    static typename PortableTile::V load_register(const Element* p) { return PortableTile::load(p); }
    // Does nothing: the portable path issues no prefetch hint, and nothing that is computed
    // depends on one.
    static void prefetch(const Element*) {}
};

// tuning::portable_tile over the portable lanes.
template <class T>
using PortableGemmTile = PortableTile<T, Lanes<T>::width, tuning::portable_tile<T>.rows,
                                      tuning::portable_tile<T>.columns / Lanes<T>::width>;

// The portable inner loops: zubrin's shared loops over the portable lanes, handed to the same
// checks as the kernels' (zubrin's checked_<op>).
template <class T>
T dot_loop(const T* a, const T* b, std::size_t n) noexcept {
    // The template argument is the only thing that makes this the portable path: the same shared
    // loop, run over the portable lanes.
    return isa::dot<Lanes<T>>(a, b, n);
}
template <class T>
void axpy_loop(const T* x, T* out, std::size_t n, T alpha) noexcept {
    isa::axpy<Lanes<T>>(x, out, n, alpha);
}
template <class Op>
void elementwise_loop(Op, const float* a, const float* b, float* out, std::size_t n) noexcept {
    isa::elementwise<Lanes<float>, Lanes<float>, Op>(a, b, out, n);
}
template <class T>
void axpy_rows_loop(const T* coeffs, const T* x, T* out, std::size_t out_stride, std::size_t rows,
                    std::size_t cols) noexcept {
    isa::axpy_rows<Lanes<T>>(coeffs, x, out, out_stride, rows, cols);
}
template <class T>
void axpy_rows_batch_loop(const T* coeffs, const T* x, T* out, std::size_t out_stride, std::size_t rows,
                          std::size_t k, std::size_t cols) noexcept {
    isa::axpy_rows_batch<Lanes<T>>(coeffs, x, out, out_stride, rows, k, cols);
}
// Gives the largest magnitude as a bit pattern; abs_max_from_bits below turns it back into a
// double.
std::uint64_t abs_max_bits_loop(const double* x, std::size_t n) noexcept {
    return isa::abs_max_bits<Lanes<double>>(x, n);
}
template <class T>
void gemm_nest(const T* a, const T* b, T* c, std::size_t m, std::size_t n, std::size_t k) noexcept {
    tiling::tiled_gemm_nest<PortableGemmTile<T>>(a, b, c, m, n, k);
}
template <class T>
void panel_nest(const T* a, const T* b, T* panel, T* c, std::size_t m, std::size_t n, std::size_t k, std::size_t q,
                bool pack) noexcept {
    // q selects the panel of B, and pack says whether this call fills the panel before reading
    // from it.
    tiling::tiled_gemm_panel<PortableGemmTile<T>>(a, b, panel, c, m, n, k, q, pack);
}
template <class T>
void remainder_nest(const T* a, const T* b, T* c, std::size_t m, std::size_t n, std::size_t k) noexcept {
    tiling::tiled_gemm_remainder<PortableGemmTile<T>>(a, b, c, m, n, k);
}

// Dividing columns by the lane width would silently drop columns that are not a multiple of it.
// These asserts stop the build unless vectors·lanes equals portable_panel_width for both types.
static_assert(PortableGemmTile<float>::vectors * PortableGemmTile<float>::lanes == portable_panel_width<float>);
static_assert(PortableGemmTile<double>::vectors * PortableGemmTile<double>::lanes == portable_panel_width<double>);

}  // namespace

template <class T>
SimdError axpy_portable(std::span<const T> x, std::span<T> out, T alpha) noexcept {
    // checked_axpy compares the lengths before axpy_loop sees any pointer.
    return k_axpy::checked_axpy(x, out, alpha, axpy_loop<T>);
}

template <class T>
DotResult<T> dot_portable(std::span<const T> a, std::span<const T> b) noexcept {
    return k_dot::checked_dot(a, b, dot_loop<T>);
}

// No streaming stores on the portable path: its one loop serves every length.
template <ElementwiseOp Op>
SimdError elementwise_portable(std::span<const float> a, std::span<const float> b, std::span<float> out) noexcept {
    return k_binary::checked_binary<Op>(a, b, out, elementwise_loop<Op>, elementwise_loop<Op>);
}

template <class T>
SimdError axpy_rows_portable(std::span<const T> coeffs, std::span<const T> x, std::span<T> out,
                             std::uint64_t out_stride, std::uint64_t rows, std::uint64_t cols) noexcept {
    return k_axpy::checked_axpy_rows(coeffs, x, out, out_stride, rows, cols, axpy_rows_loop<T>);
}

template <class T>
SimdError axpy_rows_batch_portable(std::span<const T> coeffs, std::span<const T> x, std::span<T> out,
                                   std::uint64_t out_stride, std::uint64_t rows, std::uint64_t k,
                                   std::uint64_t cols) noexcept {
    return k_axpy::checked_axpy_rows_batch(coeffs, x, out, out_stride, rows, k, cols, axpy_rows_batch_loop<T>);
}

// There is no checked wrapper here: a single span has nothing to mismatch, and every length, zero
// included, is valid.
float sum_portable(std::span<const float> x) noexcept { return isa::sum<Lanes<float>>(x.data(), x.size()); }

double abs_sum_portable(std::span<const double> x) noexcept {
    return isa::abs_sum<Lanes<double>>(x.data(), x.size());
}

// Only the bit-pattern loop is portable; the conversion back to a double and the NaN handling are
// zubrin's, shared with the kernels.
double abs_max_portable(std::span<const double> x) noexcept { return k_abs::abs_max_from_bits(x, abs_max_bits_loop); }

template <class T>
SimdError tiled_gemm_portable(std::span<const T> a, std::span<const T> b, std::span<T> c, std::uint64_t m,
                              std::uint64_t n, std::uint64_t k) noexcept {
    // The dimensions are checked before gemm_nest runs, so on a mismatch the nest never touches c.
    return k_gemm::checked_tiled_gemm(a, b, c, m, n, k, gemm_nest<T>);
}

template <class T>
SimdError tiled_gemm_panel_portable(std::span<const T> a, std::span<const T> b, std::span<T> panel, std::span<T> c,
                                    std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t q,
                                    bool pack) noexcept {
    // The wrapper receives the portable panel width, because the panel layout is different on each
    // path and must match the one that will read it.
    return k_gemm::checked_tiled_gemm_panel(a, b, panel, c, m, n, k, q, pack, portable_panel_width<T>, panel_nest<T>);
}

template <class T>
SimdError tiled_gemm_remainder_portable(std::span<const T> a, std::span<const T> b, std::span<T> c, std::uint64_t m,
                                        std::uint64_t n, std::uint64_t k) noexcept {
    // This reuses the full-product check but with remainder_nest, which computes only the columns
    // past the last full panel.
    return k_gemm::checked_tiled_gemm(a, b, c, m, n, k, remainder_nest<T>);
}

template <class T>
void axpy_unfused(std::span<const T> x, std::span<T> out, T alpha) noexcept {
    // No check is made: x.size() elements of out are written, so out must be at least as long as
    // x.
    isa::axpy_unfused<Lanes<T>>(x.data(), out.data(), x.size(), alpha);
}

template <class T>
T dot_unfused(std::span<const T> a, std::span<const T> b) noexcept {
    // s starts at +0, so an empty input gives +0.
    T s = T(0);
    // Reads b[i] for each i < a.size(), so b must be at least as long as a. Each product is
    // rounded before the add, unlike the fused paths. For a = {1, 2} and b = {3, 4}, the sum is (0
    // + 3) + 8 = 11.
    for (std::size_t i = 0; i < a.size(); ++i) s = s + a[i] * b[i];
    return s;
}

// These templates are defined only in this unit, so without these lines a call from another unit,
// such as axpy_portable<float>, would fail to link.
template SimdError axpy_portable<float>(std::span<const float>, std::span<float>, float) noexcept;
template SimdError axpy_portable<double>(std::span<const double>, std::span<double>, double) noexcept;
template DotResult<float> dot_portable<float>(std::span<const float>, std::span<const float>) noexcept;
template DotResult<double> dot_portable<double>(std::span<const double>, std::span<const double>) noexcept;
// Only Add, Sub, Mul and Div are emitted; any other ElementwiseOp used with elementwise_portable
// would have no definition to link.
template SimdError elementwise_portable<ew::Add>(std::span<const float>, std::span<const float>,
                                                 std::span<float>) noexcept;
template SimdError elementwise_portable<ew::Sub>(std::span<const float>, std::span<const float>,
                                                 std::span<float>) noexcept;
template SimdError elementwise_portable<ew::Mul>(std::span<const float>, std::span<const float>,
                                                 std::span<float>) noexcept;
template SimdError elementwise_portable<ew::Div>(std::span<const float>, std::span<const float>,
                                                 std::span<float>) noexcept;
template SimdError axpy_rows_portable<float>(std::span<const float>, std::span<const float>, std::span<float>,
                                             std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template SimdError axpy_rows_portable<double>(std::span<const double>, std::span<const double>, std::span<double>,
                                              std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template SimdError axpy_rows_batch_portable<float>(std::span<const float>, std::span<const float>, std::span<float>,
                                                   std::uint64_t, std::uint64_t, std::uint64_t,
                                                   std::uint64_t) noexcept;
template SimdError axpy_rows_batch_portable<double>(std::span<const double>, std::span<const double>,
                                                    std::span<double>, std::uint64_t, std::uint64_t, std::uint64_t,
                                                    std::uint64_t) noexcept;
// Both element types of the whole product, the panel product and the remainder are emitted here,
// and the shared-panel code links against all three.
template SimdError tiled_gemm_portable<float>(std::span<const float>, std::span<const float>, std::span<float>,
                                              std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template SimdError tiled_gemm_portable<double>(std::span<const double>, std::span<const double>, std::span<double>,
                                               std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template SimdError tiled_gemm_panel_portable<float>(std::span<const float>, std::span<const float>, std::span<float>,
                                                    std::span<float>, std::uint64_t, std::uint64_t, std::uint64_t,
                                                    std::uint64_t, bool) noexcept;
template SimdError tiled_gemm_panel_portable<double>(std::span<const double>, std::span<const double>,
                                                     std::span<double>, std::span<double>, std::uint64_t,
                                                     std::uint64_t, std::uint64_t, std::uint64_t, bool) noexcept;
template SimdError tiled_gemm_remainder_portable<float>(std::span<const float>, std::span<const float>,
                                                        std::span<float>, std::uint64_t, std::uint64_t,
                                                        std::uint64_t) noexcept;
template SimdError tiled_gemm_remainder_portable<double>(std::span<const double>, std::span<const double>,
                                                         std::span<double>, std::uint64_t, std::uint64_t,
                                                         std::uint64_t) noexcept;
// The unfused loops are emitted as well, for float and double.
template void axpy_unfused<float>(std::span<const float>, std::span<float>, float) noexcept;
template void axpy_unfused<double>(std::span<const double>, std::span<double>, double) noexcept;
template float dot_unfused<float>(std::span<const float>, std::span<const float>) noexcept;
template double dot_unfused<double>(std::span<const double>, std::span<const double>) noexcept;

}  // namespace kavrel_ops::domain::scalar::fallback
