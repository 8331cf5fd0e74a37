// The general-purpose product kernels: the row-blocked kernel, which adds A·B into a range of C's
// rows block by block (dense operands through tiled_gemm, others through the row-axpy kernels),
// the per-row loop used when B or C lacks unit column stride, and the serial and parallel
// drivers of the router's generic path. All of them only add into C; none takes heap memory.
// Each output row always receives the same arithmetic, however the rows are split into units.
#pragma once

#include <cstdint>
#include <optional>

#include "kavrel_ops/application/matrix/types.hpp"
#include "kavrel_ops/domain/scalar/shared_panels.hpp"
#include "kavrel_ops/domain/scalar/slice_kernels.hpp"

namespace kavrel_ops::application::matrix::generic_kernel {

using kavrel_ops::domain::scalar::shared_panels::SharedPanels;
using kavrel_ops::domain::scalar::slice_kernels::GemmNest;
namespace slice_kernels = kavrel_ops::domain::scalar::slice_kernels;
using types::MatmulDims;
using types::ScalarElement;

// C[i, j] += Σ_p A[i, p]·B[p, j] for row_start ≤ i < row_end, in blocks of `block` rows (the
// last one shorter; every caller passes tuning::tile_policy_block_rows). a, b and c are the
// storage bases of A, B and C (element 0 of each storage); dims addresses every element. Paths
// per call:
// - all three dense row-major (row strides k, n, n; column strides 1): tiled_gemm per block, the
//   order of tiled_gemm;
// - small (dims.m < tuning::small_product_rows, B's row stride ≠ n or C's row stride < n), C's
//   row stride ≥ n: one axpy_rows per column p of A, p increasing;
// - small, C's row stride < n: one axpy_slice per A[i, p], p outer and i inner, but for an
//   exactly zero entry before a finite row p of B, which adds nothing (types::ZeroSkip);
// - otherwise: one axpy_rows_batch per group of tuning::group_columns columns of A, groups in
//   order.
// The dense path reads B's full panels from `shared` when given (plan_shared_b of this B, packed
// by whichever product over it needs a panel first), and otherwise makes one tiled_gemm call over
// all the blocks (which packs each panel of B once, not once per block); either way every block
// gets the bits of its own tiled_gemm call.
// Requires: B and C have column stride 1; dims comes from validate_matmul; row_end ≤ dims.m.
// A block that is not a power of two from 1 to 32 stops with an internal error before anything
// is written. Reentrant: concurrent calls on disjoint row ranges of one C are safe.
template <ScalarElement T>
void row_blocked_matmul_with_policy(const T* a, const T* b, T* c, std::uint64_t row_start, std::uint64_t row_end,
                                    const MatmulDims& dims, std::uint64_t block,
                                    SharedPanels<T>* shared = nullptr);

// B's full panels (from dims.b_offset) planned for `blocks` dense products of block_rows rows each
// over this B (the blocks of one product, or of the items of a batch that share B), each panel
// packed by the first product that needs it; nothing when there is one block, the operands are
// not all dense, tiled_gemm would not pack B for such a block, or the memory for the panels
// cannot be had (every product then packs its own, one panel at a time). Its blocks then give
// the bits of one tiled_gemm call each.
template <ScalarElement T>
[[nodiscard]] std::optional<SharedPanels<T>> plan_shared_b(const T* b, const MatmulDims& dims,
                                                           std::uint64_t block_rows, std::uint64_t blocks);

// The row loop: C[i, ·] += A[i, ·]·B, nothing when k = 0. Contributions arrive one p at a time in
// increasing p; an exactly zero A[i, p] (either sign) is skipped where row p of B is finite
// (types::ZeroSkip), so 0·inf and 0·NaN give NaN as on every other path. With B's and C's column
// strides both 1 each entry taken is one axpy_slice (fused multiply-add); otherwise every
// element is C[i, j] = B[p, j]·a + C[i, j], rounded twice. Requires: dims from validate_matmul.
template <ScalarElement T>
void matmul_row(const T* a, const T* b, T* c, const MatmulDims& dims, std::uint64_t i);

// The generic product on the calling thread, adding into C: the row-blocked kernel over all rows
// when m ≥ 2, k > 0, n > 0 and B and C have column stride 1; nothing when m or k is 0; the row
// loop over every row otherwise.
template <ScalarElement T>
void serial_matmul(const T* a, const T* b, T* c, const MatmulDims& dims, SharedPanels<T>* shared = nullptr);

// True when a product of 2 to tuning::parallel_min_rows − 1 rows, which the size rule keeps off
// the executor, is split over B's column panels instead (column_split_matmul): dense operands, a
// B that tiled_gemm packs, and at least tuning::short_split_min_multiply_adds multiply-adds.
template <ScalarElement T>
[[nodiscard]] bool splits_over_panels(const MatmulDims& dims) noexcept;

// True when serial_matmul runs the dense path: m ≥ 2, k > 0, n > 0 and A, B and C dense
// row-major (row strides k, n and n, column strides 1).
[[nodiscard]] bool takes_dense_path(const MatmulDims& dims) noexcept;

// C = A·B on the calling thread for a product that takes_dense_path: C's m·n elements set to
// +0.0, then serial_matmul's arithmetic through `nest`, the current path's product nest. For runs
// of many small products (a batch, which takes the nest once for all items), where the general
// entries' per-call work outweighs the product itself.
template <ScalarElement T>
void dense_overwrite(const T* a, const T* b, T* c, const MatmulDims& dims, SharedPanels<T>* shared = nullptr,
                     GemmNest<T> nest = slice_kernels::current<T>().tiled_gemm);

// The same on the global executor, adding into C, the units shared out among the participants:
// each runs its own contiguous run of units, then takes units left in the others'. Units, when
// k > 0, n > 0 and B and C have column stride 1: for dense operands with B's shared panels
// (`shared`, else planned here), one panel of B (or the columns past the last one) times a block
// of up to tuning::panel_unit_rows rows, panel by panel, so that each participant packs and reads
// a run of panels of its own (for_each_index_shared_with); otherwise runs of row blocks of
// tuning::tile_policy_block_rows rows (for_each_run_shared_with). Else runs of rows. With
// clear_rows each unit first sets its own part of C to +0.0, which makes the whole an
// overwriting product. A product of one participant runs as serial_matmul does. Every
// element of C gets the arithmetic of serial_matmul, however the units fall. Inside a worker or
// the caller's own chunk every unit runs inline, in order. A failure in a unit stops with the
// executor's internal error after every chunk has ended.
template <ScalarElement T>
void parallel_matmul(const T* a, const T* b, T* c, const MatmulDims& dims, bool clear_rows = false,
                     SharedPanels<T>* shared = nullptr);

// C += A·B on the global executor for a product that splits_over_panels (an internal error
// otherwise), in units of one column part of B (a full panel, or the columns past the last one)
// by all of C's rows, in runs shared out among the participants (for_each_run_shared_with). No
// two units read one panel, so each run packs its panels one after another into a buffer of one
// panel that it holds alone (shared_panels::PanelBuffers), or reads B in place where there is no
// memory for it. With clear_columns each unit first sets its columns of C to +0.0, which makes
// the whole an overwriting product. Every element of C gets the value of serial_matmul's chain
// (below tiled_gemm's row bound through the tiled path's tiles, which may pass on another
// operand's NaN payload where several are NaN). Inside a worker or the caller's own chunk every
// unit runs inline, in order. A failure in a unit stops with the executor's internal error after
// every chunk has ended.
template <ScalarElement T>
void column_split_matmul(const T* a, const T* b, T* c, const MatmulDims& dims, bool clear_columns = false);

// Implementation details

namespace detail {
// A C++-only seam for tests: the rows of every panel unit (0: chosen per product), so that small
// products run many units, taken by several threads. Set while no product runs.
void set_panel_unit_rows(std::uint64_t rows) noexcept;
}  // namespace detail

extern template void row_blocked_matmul_with_policy<float>(const float*, const float*, float*, std::uint64_t,
                                                           std::uint64_t, const MatmulDims&, std::uint64_t,
                                                           SharedPanels<float>*);
extern template void row_blocked_matmul_with_policy<double>(const double*, const double*, double*, std::uint64_t,
                                                            std::uint64_t, const MatmulDims&, std::uint64_t,
                                                            SharedPanels<double>*);
extern template std::optional<SharedPanels<float>> plan_shared_b<float>(const float*, const MatmulDims&,
                                                                        std::uint64_t, std::uint64_t);
extern template std::optional<SharedPanels<double>> plan_shared_b<double>(const double*, const MatmulDims&,
                                                                          std::uint64_t, std::uint64_t);
extern template void matmul_row<float>(const float*, const float*, float*, const MatmulDims&, std::uint64_t);
extern template void matmul_row<double>(const double*, const double*, double*, const MatmulDims&, std::uint64_t);
extern template bool splits_over_panels<float>(const MatmulDims&) noexcept;
extern template bool splits_over_panels<double>(const MatmulDims&) noexcept;
extern template void serial_matmul<float>(const float*, const float*, float*, const MatmulDims&,
                                          SharedPanels<float>*);
extern template void serial_matmul<double>(const double*, const double*, double*, const MatmulDims&,
                                           SharedPanels<double>*);
extern template void dense_overwrite<float>(const float*, const float*, float*, const MatmulDims&,
                                            SharedPanels<float>*, GemmNest<float>);
extern template void dense_overwrite<double>(const double*, const double*, double*, const MatmulDims&,
                                             SharedPanels<double>*, GemmNest<double>);
extern template void column_split_matmul<float>(const float*, const float*, float*, const MatmulDims&, bool);
extern template void column_split_matmul<double>(const double*, const double*, double*, const MatmulDims&, bool);
extern template void parallel_matmul<float>(const float*, const float*, float*, const MatmulDims&, bool,
                                            SharedPanels<float>*);
extern template void parallel_matmul<double>(const double*, const double*, double*, const MatmulDims&, bool,
                                             SharedPanels<double>*);

}  // namespace kavrel_ops::application::matrix::generic_kernel
