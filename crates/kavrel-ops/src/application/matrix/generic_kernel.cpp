#include "kavrel_ops/application/matrix/generic_kernel.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <optional>
#include <span>

#include "dravik_parallel/ops.hpp"
#include "kavrel/domain/checked/arithmetic.hpp"
#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/matrix/packing.hpp"
#include "kavrel_ops/domain/scalar/contract.hpp"
#include "kavrel_ops/domain/scalar/shared_panels.hpp"
#include "kavrel_ops/domain/scalar/slice_kernels.hpp"
#include "kavrel_ops/domain/tuning.hpp"
#include "zubrin_simd_core/tiling/gemm.hpp"
#include "zubrin_simd_core/tuning.hpp"

namespace kavrel_ops::application::matrix::generic_kernel {

namespace {

using kavrel_ops::domain::scalar::contract::Scalar;
namespace shared_panels = kavrel_ops::domain::scalar::shared_panels;
namespace tuning = kavrel_ops::domain::tuning;
using types::element_index;
using types::run;
using types::stride_below;
using types::stride_equals;

// The group buffer of the grouped path: tuning::group_columns columns of A for the largest
// block.
constexpr std::uint64_t group_buffer_elements = tuning::group_columns * tuning::tile_policy_block_rows;

template <class T>
T a_at(const T* a, const MatmulDims& d, std::uint64_t i, std::uint64_t p) {
    return a[element_index(d.a_offset, d.a_row_stride, d.a_col_stride, i, p)];
}

// Row p of B and row i of C as runs of n elements (unit column stride).
template <class T>
std::span<const T> b_row(const T* b, const MatmulDims& d, std::uint64_t p) {
    return run(b, element_index(d.b_offset, d.b_row_stride, 1, p, 0), d.n);
}
template <class T>
std::span<T> c_row(T* c, const MatmulDims& d, std::uint64_t i) {
    return run(c, element_index(d.c_offset, d.c_row_stride, 1, i, 0), d.n);
}

// `rows` rows of C from row r, C's row stride apart, as one run for the row-axpy kernels.
// Requires: C's row stride ≥ n ≥ 0.
template <class T>
std::span<T> c_rows(T* c, const MatmulDims& d, std::uint64_t r, std::uint64_t rows) {
    const std::uint64_t length = (rows - 1) * static_cast<std::uint64_t>(d.c_row_stride) + d.n;
    return run(c, element_index(d.c_offset, d.c_row_stride, 1, r, 0), length);
}

bool all_dense(const MatmulDims& d) {
    return stride_equals(d.a_row_stride, d.k) && d.a_col_stride == 1 && stride_equals(d.b_row_stride, d.n) &&
           d.b_col_stride == 1 && stride_equals(d.c_row_stride, d.n) && d.c_col_stride == 1;
}

}  // namespace

template <ScalarElement T>
std::optional<SharedPanels<T>> plan_shared_b(const T* b, const MatmulDims& dims, std::uint64_t block_rows,
                                             std::uint64_t blocks) {
    if (blocks < 2 || !all_dense(dims)) return std::nullopt;
    return shared_panels::plan_shared_panels(run(b, dims.b_offset, dims.k * dims.n), block_rows, dims.n, dims.k);
}

namespace {

// Rows [first, last) of a dense product over B's shared panels, as one product: each panel serves
// all of the range's rows while it is in cache, instead of one block of rows and then the next
// panel. Every element gets the chain of its own block's tiled_gemm (no path changes a chain).
template <class T>
void dense_rows_over_panels(const T* a, T* c, std::uint64_t first, std::uint64_t last, const MatmulDims& d,
                            SharedPanels<T>& shared) {
    const std::uint64_t rows = last - first;
    shared_panels::tiled_gemm_shared(run(a, d.a_offset + first * d.k, rows * d.k), shared,
                                     run(c, d.c_offset + first * d.n, rows * d.n), rows);
}

// Dense operands: the blocks' register-tiled products, through the nest of the CPU path taken
// once by the caller (the lengths hold by dims), as one product over all the rows, so that each
// panel of B is packed once (by the first row group that reads it, into a buffer of one panel
// that stays in cache) rather than once per block. With shared panels (of a B that other products
// read too) the rows run as one product over them. Every element gets its own block's chain.
template <class T>
void dense_blocks(const T* a, const T* b, T* c, std::uint64_t row_start, std::uint64_t row_end, const MatmulDims& d,
                  SharedPanels<T>* shared, GemmNest<T> nest) {
    if (shared != nullptr) {
        dense_rows_over_panels(a, c, row_start, row_end, d, *shared);
        return;
    }
    nest(a + d.a_offset + row_start * d.k, b + d.b_offset, c + d.c_offset + row_start * d.n, row_end - row_start, d.n,
         d.k);
}

// Small products with separate rows of C: one axpy_rows per column of A over the block's rows.
template <class T, std::uint64_t Block>
void column_block(const T* a, const T* b, T* c, std::uint64_t r0, std::uint64_t rows, const MatmulDims& d) {
    std::array<T, Block> column;
    const auto out = c_rows(c, d, r0, rows);
    for (std::uint64_t p = 0; p < d.k; ++p) {
        column.fill(T{});
        for (std::uint64_t r = 0; r < rows; ++r) column[r] = a_at(a, d, r0 + r, p);
        Scalar<T>::axpy_rows(std::span<const T>(column.data(), rows), b_row(b, d, p), out,
                             static_cast<std::uint64_t>(d.c_row_stride), rows, d.n);
    }
}

// B's rows as ZeroSkip reads them.
template <class T>
types::ZeroSkip<T> zero_skip(const T* b, const MatmulDims& d) {
    return {b, d.b_offset, d.b_row_stride, d.b_col_stride, d.n, d.k};
}

// Small products whose C rows may overlap in storage order (row stride < n, or negative): one
// axpy per entry of A, but for the zeros that ZeroSkip lets go.
template <class T>
void zero_skipping_block(const T* a, const T* b, T* c, std::uint64_t r0, std::uint64_t rows, const MatmulDims& d) {
    auto zero = zero_skip(b, d);
    for (std::uint64_t p = 0; p < d.k; ++p) {
        for (std::uint64_t i = r0; i < r0 + rows; ++i) {
            const T v = a_at(a, d, i, p);
            if (types::skips(zero, v, p)) continue;
            Scalar<T>::axpy_slice(b_row(b, d, p), c_row(c, d, i), v);
        }
    }
}

// Larger products: tuning::group_columns columns of A per pass over the block of C, packed
// term-major (entry q·rows + r = A[r0 + r, p0 + q]). B's rows are back to back here (row stride n).
template <class T>
void grouped_block(const T* a, const T* b, T* c, std::uint64_t r0, std::uint64_t rows, const MatmulDims& d) {
    std::array<T, group_buffer_elements> group;
    const auto out = c_rows(c, d, r0, rows);
    for (std::uint64_t p0 = 0; p0 < d.k; p0 += tuning::group_columns) {
        const std::uint64_t count = std::min(tuning::group_columns, d.k - p0);
        group.fill(T{});
        for (std::uint64_t q = 0; q < count; ++q)
            for (std::uint64_t r = 0; r < rows; ++r) group[q * rows + r] = a_at(a, d, r0 + r, p0 + q);
        Scalar<T>::axpy_rows_batch(std::span<const T>(group.data(), count * rows), run(b, d.b_offset + p0 * d.n, count * d.n),
                                   out, static_cast<std::uint64_t>(d.c_row_stride), rows, count, d.n);
    }
}

template <class T, std::uint64_t Block>
void row_blocked(const T* a, const T* b, T* c, std::uint64_t row_start, std::uint64_t row_end, const MatmulDims& d,
                 SharedPanels<T>* shared) {
    static_assert(Block >= 1 && Block <= tuning::tile_policy_block_rows && (Block & (Block - 1)) == 0);
    if (row_end <= row_start) return;
    if (all_dense(d)) {
        dense_blocks(a, b, c, row_start, row_end, d, shared, slice_kernels::current<T>().tiled_gemm);
        return;
    }
    const bool small =
        d.m < tuning::small_product_rows || !stride_equals(d.b_row_stride, d.n) || stride_below(d.c_row_stride, d.n);
    if (d.k == 0) return;
    for (std::uint64_t r = row_start; r < row_end; r += Block) {
        const std::uint64_t rows = std::min(Block, row_end - r);
        if (!small) {
            grouped_block(a, b, c, r, rows, d);
        } else if (!stride_below(d.c_row_stride, d.n)) {
            column_block<T, Block>(a, b, c, r, rows, d);
        } else {
            zero_skipping_block(a, b, c, r, rows, d);
        }
    }
}

}  // namespace

// The policy's block is one of the copies below.
static_assert(tuning::tile_policy_block_rows <= 32 &&
              (tuning::tile_policy_block_rows & (tuning::tile_policy_block_rows - 1)) == 0);

template <ScalarElement T>
void row_blocked_matmul_with_policy(const T* a, const T* b, T* c, std::uint64_t row_start, std::uint64_t row_end,
                                    const MatmulDims& dims, std::uint64_t block, SharedPanels<T>* shared) {
    switch (block) {
        case 1: return row_blocked<T, 1>(a, b, c, row_start, row_end, dims, shared);
        case 2: return row_blocked<T, 2>(a, b, c, row_start, row_end, dims, shared);
        case 4: return row_blocked<T, 4>(a, b, c, row_start, row_end, dims, shared);
        case 8: return row_blocked<T, 8>(a, b, c, row_start, row_end, dims, shared);
        case 16: return row_blocked<T, 16>(a, b, c, row_start, row_end, dims, shared);
        case 32: return row_blocked<T, 32>(a, b, c, row_start, row_end, dims, shared);
        default:
            kavrel::domain::error::fail_invariant(
                "internal error: entered unreachable code: matmul tile policy must return a power-of-two block <= 32");
    }
}

namespace {

// The row loop for row i, zero entries of A judged through `zero`.
template <class T>
void row_loop(const T* a, const T* b, T* c, const MatmulDims& d, std::uint64_t i, types::ZeroSkip<T>& zero) {
    if (d.k == 0) return;
    if (d.b_col_stride == 1 && d.c_col_stride == 1) {
        const auto out = c_row(c, d, i);
        for (std::uint64_t p = 0; p < d.k; ++p) {
            const T v = a_at(a, d, i, p);
            if (types::skips(zero, v, p)) continue;
            Scalar<T>::axpy_slice(b_row(b, d, p), out, v);
        }
        return;
    }
    if (d.n == 0) return;
    for (std::uint64_t p = 0; p < d.k; ++p) {
        const T v = a_at(a, d, i, p);
        if (types::skips(zero, v, p)) continue;
        for (std::uint64_t j = 0; j < d.n; ++j) {
            T& out = c[element_index(d.c_offset, d.c_row_stride, d.c_col_stride, i, j)];
            const T product = b[element_index(d.b_offset, d.b_row_stride, d.b_col_stride, p, j)] * v;
            out = product + out;
        }
    }
}

}  // namespace

template <ScalarElement T>
void matmul_row(const T* a, const T* b, T* c, const MatmulDims& d, std::uint64_t i) {
    auto zero = zero_skip(b, d);
    row_loop(a, b, c, d, i, zero);
}

namespace {

template <class T>
bool row_blocked_applies(const MatmulDims& d) {
    return d.k > 0 && d.n > 0 && d.b_col_stride == 1 && d.c_col_stride == 1;
}

// Relaxed: a test seam, set while no product runs.
constinit std::atomic<std::uint64_t> panel_unit_rows_override{0};

// Rows per panel unit of a product of m rows over `parts` column parts: whole register-tile row
// groups (a short group closes every unit otherwise), at most tuning::panel_unit_rows, and fewer
// where that leaves a participant fewer than tuning::panel_units_per_participant units, down to
// tuning::panel_unit_rows_min.
std::uint64_t panel_unit_rows(std::uint64_t m, std::uint64_t parts, std::uint64_t group_rows,
                              std::uint64_t participants) {
    if (const std::uint64_t forced = panel_unit_rows_override.load(std::memory_order_relaxed); forced != 0)
        return forced;
    const std::uint64_t wanted = tuning::panel_units_per_participant * participants;
    const std::uint64_t blocks = std::max<std::uint64_t>(1, (wanted + parts - 1) / parts);
    const std::uint64_t rows = std::clamp((m + blocks - 1) / blocks, tuning::panel_unit_rows_min, tuning::panel_unit_rows);
    return std::max(group_rows, rows - rows % group_rows);
}

// Sets columns [first_col, last_col) of rows [first, last) of a dense C to +0.0.
template <class T>
void zero_block(T* c, const MatmulDims& d, std::uint64_t first, std::uint64_t last, std::uint64_t first_col,
                std::uint64_t last_col) {
    for (std::uint64_t i = first; i < last; ++i)
        std::fill(c + d.c_offset + i * d.n + first_col, c + d.c_offset + i * d.n + last_col, T{});
}

// A dense product over B's shared panels, in units of one column part (a full panel, or the
// columns past the last one) times a block of rows, column part outermost: a participant's own
// run of units is a run of whole panels, which it packs and then reads for every row block while
// the panel stays in its cache; the units others take from the end of its run lie on its last
// panel, which it has not packed yet, so they pack that one themselves.
template <class T>
void panel_units(dravik_parallel::ops::CallPool& pool, const T* a, T* c, const MatmulDims& d, SharedPanels<T>& panels,
                 bool clear_rows) {
    const std::uint64_t full_columns = panels.count * panels.width;
    const std::uint64_t parts = panels.count + (full_columns < d.n);
    const std::uint64_t rows = panel_unit_rows(d.m, parts, panels.group_rows, dravik_parallel::ops::balanced_participants(pool));
    const std::uint64_t blocks = d.m / rows + (d.m % rows != 0);
    dravik_parallel::ops::for_each_index_shared_with<dravik_parallel::policy::Parallel>(pool, parts * blocks, [&](std::uint64_t u) {
        const std::uint64_t part = u / blocks, first = u % blocks * rows;
        const std::uint64_t count = std::min(rows, d.m - first);
        const auto a_rows = run(a, d.a_offset + first * d.k, count * d.k);
        const auto c_rows = run(c, d.c_offset + first * d.n, count * d.n);
        if (part < panels.count) {
            if (clear_rows) zero_block(c, d, first, first + count, part * panels.width, (part + 1) * panels.width);
            shared_panels::panel_product(a_rows, panels, c_rows, count, part);
        } else {
            if (clear_rows) zero_block(c, d, first, first + count, full_columns, d.n);
            shared_panels::remainder_product(a_rows, panels, c_rows, count);
        }
    });
}

// A short product split over B's column parts (splits_over_panels): units of one part of B's
// columns by all of C's rows, in runs shared out among the participants. No other unit reads a
// unit's panel, so each run packs its panels one after another into a buffer of one panel that
// it holds alone, which stays in its level-2 cache, rather than into a copy of all of B (which
// doubled the memory traffic of such products); without a buffer, the run reads B in place.
// Rows of a single register tile read each panel once: they read B in place, as packing the
// panel first would only copy it. No more buffers than runs that can hold one at once: at most
// one per participant and one per full panel, as the columns past the last panel need none (a B
// of few panels and long columns must not reserve a panel per participant).
template <class T>
void column_part_units(const T* a, const T* b, T* c, const MatmulDims& d, bool clear_columns) {
    const auto parts = shared_panels::column_parts<T>(d.n);
    const auto a_rows = run(a, d.a_offset, d.m * d.k);
    const auto b_all = run(b, d.b_offset, d.k * d.n);
    const auto c_rows = run(c, d.c_offset, d.m * d.n);
    dravik_parallel::ops::CallPool pool;
    const std::uint64_t participants = dravik_parallel::ops::balanced_participants(pool);
    const std::uint64_t slots =
        d.m > parts.rows ? std::min({participants, parts.count, shared_panels::PanelBuffers<T>::max_slots}) : 0;
    std::optional<shared_panels::PanelBuffers<T>> buffers;
    if (slots > 0) buffers.emplace(slots, parts.width * d.k);
    dravik_parallel::ops::for_each_run_shared_with<dravik_parallel::policy::Parallel>(
        pool, parts.parts, [&](std::uint64_t first, std::uint64_t last) {
            const bool packs = buffers && first < parts.count;
            const auto held = packs ? buffers->claim() : shared_panels::PanelBuffers<T>::Claim::none();
            for (std::uint64_t q = first; q < last; ++q) {
                if (clear_columns) zero_block(c, d, 0, d.m, q * parts.width, std::min(d.n, (q + 1) * parts.width));
                shared_panels::column_part_product(a_rows, b_all, held.panel(), c_rows, d.m, d.n, d.k, parts, q);
            }
        });
}

}  // namespace

template <ScalarElement T>
void serial_matmul(const T* a, const T* b, T* c, const MatmulDims& dims, SharedPanels<T>* shared) {
    if (dims.m >= 2 && row_blocked_applies<T>(dims)) {
        row_blocked_matmul_with_policy(a, b, c, 0, dims.m, dims, tuning::tile_policy_block_rows, shared);
        return;
    }
    if (dims.m == 0 || dims.k == 0) return;
    auto zero = zero_skip(b, dims);  // one verdict per row of B for all rows of C
    for (std::uint64_t i = 0; i < dims.m; ++i) row_loop(a, b, c, dims, i, zero);
}

template <ScalarElement T>
bool splits_over_panels(const MatmulDims& d) noexcept {
    namespace zt = zubrin_simd_core::tuning;
    if (d.m < 2 || d.m >= tuning::parallel_min_rows || !all_dense(d)) return false;
    if (d.k < zt::tiled_min_depth || d.n < zt::tiled_min_cols ||
        !zubrin_simd_core::tiling::gemm::reaches_packing_threshold(d.n, d.k, sizeof(T)))
        return false;
    using kavrel::domain::checked::saturating_mul;
    return saturating_mul(saturating_mul(d.m, d.k), d.n) >= tuning::short_split_min_multiply_adds;
}

bool takes_dense_path(const MatmulDims& dims) noexcept {
    return dims.m >= 2 && dims.k > 0 && dims.n > 0 && all_dense(dims);
}

template <ScalarElement T>
void dense_overwrite(const T* a, const T* b, T* c, const MatmulDims& dims, SharedPanels<T>* shared,
                     GemmNest<T> nest) {
    std::fill_n(c + dims.c_offset, dims.m * dims.n, T{});
    dense_blocks(a, b, c, 0, dims.m, dims, shared, nest);
}


template <ScalarElement T>
void parallel_matmul(const T* a, const T* b, T* c, const MatmulDims& dims, bool clear_rows,
                     SharedPanels<T>* shared) {
    using dravik_parallel::ops::for_each_index_shared_with;
    using dravik_parallel::ops::for_each_run_shared_with;
    using dravik_parallel::policy::Parallel;
    dravik_parallel::ops::CallPool pool;  // one look-up for the product's every step
    if (!row_blocked_applies<T>(dims)) {
        for_each_run_shared_with<Parallel>(pool, dims.m, [&](std::uint64_t first, std::uint64_t last) {
            if (clear_rows) packing::zero_rows(dims, c, first, last);
            for (std::uint64_t i = first; i < last; ++i) matmul_row(a, b, c, dims, i);
        });
        return;
    }
    if (all_dense(dims)) {
        if (dravik_parallel::ops::balanced_participants(pool) == 1) {
            // One participant (inline in a worker, a pool of one, or none): the serial kernel's
            // one product over all the rows, one unit of the executor's call as any split would be.
            for_each_index_shared_with<Parallel>(pool, 1, [&](std::uint64_t) {
                if (clear_rows) packing::zero_rows(dims, c, 0, dims.m);
                dense_blocks(a, b, c, 0, dims.m, dims, shared, slice_kernels::current<T>().tiled_gemm);
            });
            return;
        }
        std::optional<SharedPanels<T>> own;
        if (shared == nullptr) {
            own = plan_shared_b(b, dims, std::min(tuning::tile_policy_block_rows, dims.m), 2);
            if (own) shared = &*own;
        }
        if (shared != nullptr) {
            panel_units(pool, a, c, dims, *shared, clear_rows);
            return;
        }
    }
    constexpr std::uint64_t block = tuning::tile_policy_block_rows;
    for_each_run_shared_with<Parallel>(pool, dims.m / block + (dims.m % block != 0), [&](std::uint64_t first, std::uint64_t last) {
        const std::uint64_t start = first * block, end = std::min(last * block, dims.m);
        if (clear_rows) packing::zero_rows(dims, c, start, end);
        row_blocked_matmul_with_policy(a, b, c, start, end, dims, block, shared);
    });
}

template <ScalarElement T>
void column_split_matmul(const T* a, const T* b, T* c, const MatmulDims& dims, bool clear_columns) {
    if (!splits_over_panels<T>(dims))
        kavrel::domain::error::fail_invariant("invariant: column_split_matmul of a product that splits over B's panels");
    column_part_units(a, b, c, dims, clear_columns);
}

namespace detail {
void set_panel_unit_rows(std::uint64_t rows) noexcept { panel_unit_rows_override.store(rows, std::memory_order_relaxed); }
}  // namespace detail

template void row_blocked_matmul_with_policy<float>(const float*, const float*, float*, std::uint64_t, std::uint64_t,
                                                    const MatmulDims&, std::uint64_t, SharedPanels<float>*);
template void row_blocked_matmul_with_policy<double>(const double*, const double*, double*, std::uint64_t,
                                                     std::uint64_t, const MatmulDims&, std::uint64_t,
                                                     SharedPanels<double>*);
template void matmul_row<float>(const float*, const float*, float*, const MatmulDims&, std::uint64_t);
template void matmul_row<double>(const double*, const double*, double*, const MatmulDims&, std::uint64_t);
template std::optional<SharedPanels<float>> plan_shared_b<float>(const float*, const MatmulDims&, std::uint64_t,
                                                                 std::uint64_t);
template std::optional<SharedPanels<double>> plan_shared_b<double>(const double*, const MatmulDims&, std::uint64_t,
                                                                   std::uint64_t);
template bool splits_over_panels<float>(const MatmulDims&) noexcept;
template bool splits_over_panels<double>(const MatmulDims&) noexcept;
template void serial_matmul<float>(const float*, const float*, float*, const MatmulDims&, SharedPanels<float>*);
template void serial_matmul<double>(const double*, const double*, double*, const MatmulDims&,
                                    SharedPanels<double>*);
template void dense_overwrite<float>(const float*, const float*, float*, const MatmulDims&, SharedPanels<float>*,
                                     GemmNest<float>);
template void dense_overwrite<double>(const double*, const double*, double*, const MatmulDims&,
                                      SharedPanels<double>*, GemmNest<double>);
template void column_split_matmul<float>(const float*, const float*, float*, const MatmulDims&, bool);
template void column_split_matmul<double>(const double*, const double*, double*, const MatmulDims&, bool);
template void parallel_matmul<float>(const float*, const float*, float*, const MatmulDims&, bool,
                                     SharedPanels<float>*);
template void parallel_matmul<double>(const double*, const double*, double*, const MatmulDims&, bool,
                                      SharedPanels<double>*);

}  // namespace kavrel_ops::application::matrix::generic_kernel
