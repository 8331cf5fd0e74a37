// One packed copy of B for the tiled products over it: the row blocks and column-panel units of
// one matrix product and the items of a batch that share B. tiled_gemm packs the full panels of
// B for every call from zubrin's packing threshold on; here each panel is packed once, in the
// layout of the CPU path that tiled_gemm takes, by the first product over it on whichever thread,
// and then read by every other. Beside it, the column parts of a product split over B's columns,
// whose runs pack each panel into a buffer of their own. Each element of C gets tiled_gemm's bits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kavrel_ops/domain/scalar/contract.hpp"
#include "kavrel_ops/domain/scalar/cpu_features.hpp"
#include "zubrin_simd_core/vec/aligned.hpp"

namespace kavrel_ops::domain::scalar::shared_panels {

using contract::ScalarElement;

// Storage for the panels of one product: the process's kept buffer of this element type when
// no other product holds it (grown when short), else a buffer of its own; on destruction a
// buffer up to tuning::kept_panel_bytes goes back to be kept, when none is kept already. Keeping
// it spares a large product faulting its panels' pages in afresh on every call. The kept buffer
// is taken whole by one product at a time, is never freed at exit, and a process forked while
// a product holds it simply takes a new one. Any thread may take or return one.
template <ScalarElement T>
class PanelStorage {
public:
    // At least `elements` elements, contents undefined; nothing when the allocator cannot serve
    // them (a kept buffer too short for them is freed first, and then not kept).
    [[nodiscard]] static std::optional<PanelStorage> take(std::uint64_t elements);
    PanelStorage(PanelStorage&& other) noexcept = default;
    PanelStorage& operator=(PanelStorage&& other) noexcept;
    PanelStorage(const PanelStorage&) = delete;
    PanelStorage& operator=(const PanelStorage&) = delete;
    ~PanelStorage() { give_back(); }

    [[nodiscard]] std::span<T> elements() const noexcept;

private:
    explicit PanelStorage(std::unique_ptr<zubrin_simd_core::vec::aligned::AlignedVec<T>> buffer) noexcept;
    void give_back() noexcept;
    std::unique_ptr<zubrin_simd_core::vec::aligned::AlignedVec<T>> buffer_;
};

// B's full panels for one CPU path, each packed by the first product that needs it. `b` to
// `group_rows` are written by the plan and then only read; `states` and `storage` are shared by
// every thread that computes over the panels, through panel_product's protocol.
template <ScalarElement T>
struct SharedPanels {
    std::span<const T> b;  // B, k × n row-major; borrowed, it must outlive the record
    std::uint64_t n;
    std::uint64_t k;
    cpu_features::KernelPath path;  // the geometry of the panels, and the kernels that read them
    std::uint64_t width;            // the path's panel width, in columns
    std::uint64_t count;            // full panels: n div width
    std::uint64_t group_rows;       // the path's register-tile rows: the rows that pack a panel
    PanelStorage<T> storage;        // count panels of width·k elements
    // Per panel, any thread: panel_unpacked, then panel_packing (one thread packs it), then
    // panel_packed or, should the kernel refuse, panel_failed.
    std::unique_ptr<std::atomic<std::uint8_t>[]> states;
};

inline constexpr std::uint8_t panel_unpacked = 0;
inline constexpr std::uint8_t panel_packing = 1;
inline constexpr std::uint8_t panel_packed = 2;
inline constexpr std::uint8_t panel_failed = 3;

// The panels tiled_gemm would pack for each block of `block_rows` rows of a product with this B,
// none packed yet; nothing when it would pack none: a block below the tiled path's bounds
// (zubrin_simd_core::tuning::tiled_min_rows, _cols, _depth), n below one panel, or B below the
// packing threshold. Nothing either when the memory for all the panels cannot be had: each
// product then packs one panel at a time (tiled_gemm), with the same bits.
// Requires: b holds at least k·n elements.
template <ScalarElement T>
[[nodiscard]] std::optional<SharedPanels<T>> plan_shared_panels(std::span<const T> b, std::uint64_t block_rows,
                                                                std::uint64_t n, std::uint64_t k);

// C += A·B over the columns of full panel q alone (A m×k, C m×n, dense row-major; m ≥ 1), with
// tiled_gemm's bits. The first call for a panel packs it, publishing it once its first row group
// has filled it; a call that finds it being packed waits for that (a few rows of work), one that
// finds it packed reads it. Any thread, concurrently on disjoint blocks of C. An internal error
// if the kernel refuses the operands, on the packing thread and on every thread waiting for it.
// Requires: q < panels.count; a and c hold m·k and m·n elements.
template <ScalarElement T>
void panel_product(std::span<const T> a, SharedPanels<T>& panels, std::span<T> c, std::uint64_t m, std::uint64_t q);

// C += A·B over the columns past the last full panel, B read in place, with tiled_gemm's bits.
// Requires as panel_product.
template <ScalarElement T>
void remainder_product(std::span<const T> a, const SharedPanels<T>& panels, std::span<T> c, std::uint64_t m);

// B's columns as a product split over them sees them, for one CPU path: `count` full panels of
// `width` columns (the path's register tile, of `rows` rows), then the columns past the last
// one, if any, as one part more; `parts` in all.
struct ColumnParts {
    cpu_features::KernelPath path;
    std::uint64_t width;
    std::uint64_t rows;
    std::uint64_t count;
    std::uint64_t parts;
};

// The parts of a B of n columns for the CPU path taken now.
template <ScalarElement T>
[[nodiscard]] ColumnParts column_parts(std::uint64_t n) noexcept;

// Buffers of one panel each for the runs of a product split over B's column parts, which no two
// runs share (each packs its own panels, one after another, into a buffer that stays in its
// level-2 cache): `slots` of them in one PanelStorage, so that the process's kept buffer serves
// them and a product does not fault fresh pages in on every call. A run claims a free buffer for
// its length.
template <ScalarElement T>
class PanelBuffers {
public:
    static constexpr std::uint64_t max_slots = 64;

    // A claimed buffer, given back when the claim ends; empty when every buffer is held or there
    // is no storage. One thread holds it.
    class Claim {
    public:
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim();
        // A claim of no buffer.
        [[nodiscard]] static Claim none() noexcept { return Claim(nullptr, 0, {}); }
        [[nodiscard]] std::span<T> panel() const noexcept { return panel_; }

    private:
        friend class PanelBuffers;
        Claim(PanelBuffers* owner, std::uint64_t slot, std::span<T> panel) noexcept;
        PanelBuffers* owner_;
        std::uint64_t slot_;
        std::span<T> panel_;
    };

    // No storage when the allocator cannot serve slots·panel_elements elements.
    // Requires: 1 ≤ slots ≤ max_slots.
    PanelBuffers(std::uint64_t slots, std::uint64_t panel_elements);
    PanelBuffers(const PanelBuffers&) = delete;
    PanelBuffers& operator=(const PanelBuffers&) = delete;

    // Any thread, while the record lives.
    [[nodiscard]] Claim claim() noexcept;

private:
    std::optional<PanelStorage<T>> storage_;
    std::uint64_t panel_elements_;
    std::atomic<std::uint64_t> free_;  // bit s set while buffer s is free; any thread
};

// C += A·B over column part q of B alone (A m×k, B k×n, C m×n, dense row-major; m ≥ 1), with
// tiled_gemm's bits: full panel q packed into `panel`, a buffer of one panel (width·k elements,
// for this call alone: a PanelBuffers claim), and read from it; B read in place for an empty
// `panel`; for q = count
// the columns past the last full panel, B in place. An internal error if the kernel refuses the
// operands. Requires: parts from column_parts<T>(n); q < parts.parts.
template <ScalarElement T>
void column_part_product(std::span<const T> a, std::span<const T> b, std::span<T> panel, std::span<T> c,
                         std::uint64_t m, std::uint64_t n, std::uint64_t k, const ColumnParts& parts, std::uint64_t q);

// C += A·B for a block of m rows (A m×k, C m×n, dense row-major): every panel in turn, then the
// columns past them, with the bits of Scalar<T>::tiled_gemm on the block. A block below the tiled
// row bound takes the one-vector path, as tiled_gemm does, and does not touch the panels.
// Requires: a and c hold m·k and m·n elements.
template <ScalarElement T>
void tiled_gemm_shared(std::span<const T> a, SharedPanels<T>& panels, std::span<T> c, std::uint64_t m);

}  // namespace kavrel_ops::domain::scalar::shared_panels
