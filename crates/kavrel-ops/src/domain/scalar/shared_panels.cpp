#include "kavrel_ops/domain/scalar/shared_panels.hpp"

#include <algorithm>
#include <bit>

#include "kavrel/domain/checked/arithmetic.hpp"
#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/domain/scalar/dispatch.hpp"
#include "kavrel_ops/domain/tuning.hpp"
#include "ostrel_core/backoff.hpp"
#include "zubrin_simd_core/tiling/gemm.hpp"
#include "zubrin_simd_core/tuning.hpp"

namespace kavrel_ops::domain::scalar::shared_panels {

namespace gemm = zubrin_simd_core::tiling::gemm;
namespace zubrin_tuning = zubrin_simd_core::tuning;
using zubrin_simd_core::error::SimdError;
using zubrin_simd_core::vec::aligned::AlignedVec;

namespace {

// The kept buffer of each element type, empty while a product holds it. Never destroyed: no
// static destructor runs at exit while a worker might still be computing over it.
template <class T>
constinit std::atomic<AlignedVec<T>*> kept_buffer{nullptr};

template <class T>
bool keepable(const AlignedVec<T>& buffer) {
    return buffer.capacity() <= kavrel_ops::domain::tuning::kept_panel_bytes / sizeof(T);
}

}  // namespace

template <ScalarElement T>
PanelStorage<T>::PanelStorage(std::unique_ptr<AlignedVec<T>> buffer) noexcept : buffer_(std::move(buffer)) {}

template <ScalarElement T>
std::optional<PanelStorage<T>> PanelStorage<T>::take(std::uint64_t elements) {
    std::unique_ptr<AlignedVec<T>> buffer;
    if (elements <= kavrel_ops::domain::tuning::kept_panel_bytes / sizeof(T)) {
        // Acquire pairs with the release that kept it: the record is seen as it was left.
        buffer.reset(kept_buffer<T>.exchange(nullptr, std::memory_order_acquire));
    }
    if (buffer && buffer->capacity() >= elements) return PanelStorage(std::move(buffer));
    // A kept buffer too short is freed before the larger one is asked for, which may need its
    // memory; the larger one is kept in its place.
    buffer.reset();
    std::optional<AlignedVec<T>> fresh = AlignedVec<T>::try_with_capacity(elements);
    if (!fresh) return std::nullopt;
    return PanelStorage(std::make_unique<AlignedVec<T>>(std::move(*fresh)));
}

template <ScalarElement T>
PanelStorage<T>& PanelStorage<T>::operator=(PanelStorage&& other) noexcept {
    if (this != &other) {
        give_back();
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

template <ScalarElement T>
void PanelStorage<T>::give_back() noexcept {
    if (!buffer_ || !keepable(*buffer_)) {
        buffer_.reset();
        return;
    }
    AlignedVec<T>* none = nullptr;
    // Release: the next product to take it sees the record whole. When another product has kept
    // its own buffer meanwhile, this one is freed here.
    if (kept_buffer<T>.compare_exchange_strong(none, buffer_.get(), std::memory_order_release,
                                               std::memory_order_relaxed))
        (void)buffer_.release();
    buffer_.reset();
}

template <ScalarElement T>
std::span<T> PanelStorage<T>::elements() const noexcept {
    return {buffer_->data(), static_cast<std::size_t>(buffer_->capacity())};
}

template <ScalarElement T>
std::optional<SharedPanels<T>> plan_shared_panels(std::span<const T> b, std::uint64_t block_rows, std::uint64_t n,
                                                  std::uint64_t k) {
    if (block_rows < zubrin_tuning::tiled_min_rows || n < zubrin_tuning::tiled_min_cols ||
        k < zubrin_tuning::tiled_min_depth)
        return std::nullopt;
    if (!gemm::reaches_packing_threshold(n, k, sizeof(T))) return std::nullopt;
    const cpu_features::KernelPath path = cpu_features::kernel_path();
    const std::uint64_t width = dispatch::panel_width<T>(path);
    const std::uint64_t count = n / width;
    if (count == 0) return std::nullopt;
    const std::uint64_t elements = kavrel::domain::checked::expect(kavrel::domain::checked::mul(count * width, k),
                                                                   "invariant: shared panels of a B that fits in memory");
    std::optional<PanelStorage<T>> storage = PanelStorage<T>::take(elements);
    if (!storage) return std::nullopt;
    auto states = std::make_unique<std::atomic<std::uint8_t>[]>(count);  // all panel_unpacked
    return SharedPanels<T>{b,     n,          k, path, width, count, dispatch::panel_rows<T>(path),
                           std::move(*storage), std::move(states)};
}

namespace {

void expect_success(SimdError status) {
    if (status != SimdError::success)
        kavrel::domain::error::fail_invariant("invariant: a block over shared panels fits its operands");
}

// Returns once panel q is packed, after another thread's packing; stops as that thread did if
// its kernel refused. The packing thread is computing a few rows meanwhile, so the wait is short.
template <class T>
void wait_until_packed(const SharedPanels<T>& panels, std::uint64_t q) {
    ostrel_core::backoff::Backoff wait = ostrel_core::backoff::owner_wait();
    // Acquire pairs with the packer's release: a panel seen packed is seen whole.
    for (std::uint8_t state = panels.states[q].load(std::memory_order_acquire); state != panel_packed;
         state = panels.states[q].load(std::memory_order_acquire)) {
        if (state == panel_failed) expect_success(SimdError::mismatch);
        wait.step();
    }
}

}  // namespace

template <ScalarElement T>
void panel_product(std::span<const T> a, SharedPanels<T>& panels, std::span<T> c, std::uint64_t m, std::uint64_t q) {
    const std::span<T> panel = panels.storage.elements().subspan(q * panels.width * panels.k, panels.width * panels.k);
    const auto product = [&](std::span<const T> a_rows, std::span<T> c_rows, std::uint64_t rows, bool pack) {
        return dispatch::dispatch_tiled_gemm_panel<T>(panels.path, a_rows, panels.b, panel, c_rows, rows, panels.n,
                                                      panels.k, q, pack);
    };
    std::atomic<std::uint8_t>& state = panels.states[q];
    // Acquire: as in wait_until_packed.
    std::uint8_t seen = state.load(std::memory_order_acquire);
    if (seen == panel_unpacked &&
        state.compare_exchange_strong(seen, panel_packing, std::memory_order_relaxed, std::memory_order_acquire)) {
        // This thread packs. Its first row group fills the panel; the panel is published then,
        // not after the whole block, so that other threads wait only that long.
        const std::uint64_t rows = std::min(m, panels.group_rows);
        const SimdError status = product(a, c, rows, true);
        // Release: the panel's elements are written before any thread sees it packed.
        state.store(status == SimdError::success ? panel_packed : panel_failed, std::memory_order_release);
        expect_success(status);
        if (rows == m) return;
        expect_success(product(a.subspan(rows * panels.k), c.subspan(rows * panels.n), m - rows, false));
        return;
    }
    if (seen != panel_packed) wait_until_packed(panels, q);
    expect_success(product(a, c, m, false));
}

template <ScalarElement T>
void remainder_product(std::span<const T> a, const SharedPanels<T>& panels, std::span<T> c, std::uint64_t m) {
    expect_success(dispatch::dispatch_tiled_gemm_remainder<T>(panels.path, a, panels.b, c, m, panels.n, panels.k));
}

template <ScalarElement T>
PanelBuffers<T>::Claim::Claim(PanelBuffers* owner, std::uint64_t slot, std::span<T> panel) noexcept
    : owner_(owner), slot_(slot), panel_(panel) {}

template <ScalarElement T>
PanelBuffers<T>::Claim::~Claim() {
    // Release: the next claim of the buffer sees this run's writes to it ended.
    if (!panel_.empty()) owner_->free_.fetch_or(std::uint64_t{1} << slot_, std::memory_order_release);
}

namespace {

// The elements of `slots` buffers of one panel each, slots checked.
std::uint64_t buffer_elements(std::uint64_t slots, std::uint64_t panel_elements, std::uint64_t max_slots) {
    if (slots == 0 || slots > max_slots) kavrel::domain::error::fail_invariant("invariant: 1 to 64 panel buffers");
    return kavrel::domain::checked::expect(kavrel::domain::checked::mul(slots, panel_elements),
                                           "invariant: panel buffers of a B that fits in memory");
}

}  // namespace

template <ScalarElement T>
PanelBuffers<T>::PanelBuffers(std::uint64_t slots, std::uint64_t panel_elements)
    : storage_(PanelStorage<T>::take(buffer_elements(slots, panel_elements, max_slots))),
      panel_elements_(panel_elements),
      free_(slots == max_slots ? ~std::uint64_t{0} : (std::uint64_t{1} << slots) - 1) {}

template <ScalarElement T>
typename PanelBuffers<T>::Claim PanelBuffers<T>::claim() noexcept {
    if (!storage_) return Claim::none();
    // Acquire pairs with the release of the claim that gave the buffer back.
    std::uint64_t free = free_.load(std::memory_order_acquire);
    while (free != 0) {
        const std::uint64_t slot = static_cast<std::uint64_t>(std::countr_zero(free));
        if (free_.compare_exchange_weak(free, free & ~(std::uint64_t{1} << slot), std::memory_order_acquire,
                                        std::memory_order_acquire))
            return Claim(this, slot, storage_->elements().subspan(slot * panel_elements_, panel_elements_));
    }
    return Claim::none();
}

template <ScalarElement T>
ColumnParts column_parts(std::uint64_t n) noexcept {
    const cpu_features::KernelPath path = cpu_features::kernel_path();
    const std::uint64_t width = dispatch::panel_width<T>(path);
    const std::uint64_t count = n / width;
    return {path, width, dispatch::panel_rows<T>(path), count, count + (n % width != 0)};
}

template <ScalarElement T>
void column_part_product(std::span<const T> a, std::span<const T> b, std::span<T> panel, std::span<T> c,
                         std::uint64_t m, std::uint64_t n, std::uint64_t k, const ColumnParts& parts, std::uint64_t q) {
    if (q < parts.count) {
        expect_success(dispatch::dispatch_tiled_gemm_panel<T>(parts.path, a, b, panel, c, m, n, k, q, true));
    } else {
        expect_success(dispatch::dispatch_tiled_gemm_remainder<T>(parts.path, a, b, c, m, n, k));
    }
}

template <ScalarElement T>
void tiled_gemm_shared(std::span<const T> a, SharedPanels<T>& panels, std::span<T> c, std::uint64_t m) {
    if (m < zubrin_tuning::tiled_min_rows) {
        contract::Scalar<T>::tiled_gemm(a, panels.b, c, m, panels.n, panels.k);
        return;
    }
    for (std::uint64_t q = 0; q < panels.count; ++q) panel_product(a, panels, c, m, q);
    remainder_product(a, panels, c, m);
}

template class PanelStorage<float>;
template class PanelStorage<double>;
template class PanelBuffers<float>;
template class PanelBuffers<double>;
template std::optional<SharedPanels<float>> plan_shared_panels<float>(std::span<const float>, std::uint64_t,
                                                                      std::uint64_t, std::uint64_t);
template std::optional<SharedPanels<double>> plan_shared_panels<double>(std::span<const double>, std::uint64_t,
                                                                        std::uint64_t, std::uint64_t);
template void panel_product<float>(std::span<const float>, SharedPanels<float>&, std::span<float>, std::uint64_t,
                                   std::uint64_t);
template void panel_product<double>(std::span<const double>, SharedPanels<double>&, std::span<double>,
                                    std::uint64_t, std::uint64_t);
template void remainder_product<float>(std::span<const float>, const SharedPanels<float>&, std::span<float>,
                                       std::uint64_t);
template void remainder_product<double>(std::span<const double>, const SharedPanels<double>&, std::span<double>,
                                        std::uint64_t);
template ColumnParts column_parts<float>(std::uint64_t) noexcept;
template ColumnParts column_parts<double>(std::uint64_t) noexcept;
template void column_part_product<float>(std::span<const float>, std::span<const float>, std::span<float>,
                                         std::span<float>, std::uint64_t, std::uint64_t, std::uint64_t,
                                         const ColumnParts&, std::uint64_t);
template void column_part_product<double>(std::span<const double>, std::span<const double>, std::span<double>,
                                          std::span<double>, std::uint64_t, std::uint64_t, std::uint64_t,
                                          const ColumnParts&, std::uint64_t);
template void tiled_gemm_shared<float>(std::span<const float>, SharedPanels<float>&, std::span<float>,
                                       std::uint64_t);
template void tiled_gemm_shared<double>(std::span<const double>, SharedPanels<double>&, std::span<double>,
                                        std::uint64_t);

}  // namespace kavrel_ops::domain::scalar::shared_panels
