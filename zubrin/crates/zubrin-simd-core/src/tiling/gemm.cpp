/*
 * Checks the operand lengths and the packing threshold of the tiled product, and compiles the
 * scratch panel's members once, for float and double. The length check forms each operand's needed
 * size with overflow-checked products before comparing, so an overflowing size reads as a mismatch
 * rather than wrapping.
 */
#include "zubrin_simd_core/tiling/gemm.hpp"

#include "kavrel/domain/checked/arithmetic.hpp"

namespace zubrin_simd_core::tiling::gemm {

namespace checked = kavrel::domain::checked;

SimdError check_tiled_gemm_dimensions(std::uint64_t a_len, std::uint64_t b_len, std::uint64_t c_len,
                                      std::uint64_t m, std::uint64_t n, std::uint64_t k) noexcept {
    const auto a_needed = checked::mul(m, k);
    if (!a_needed) return SimdError::mismatch;
    const auto b_needed = checked::mul(k, n);
    if (!b_needed) return SimdError::mismatch;
    const auto c_needed = checked::mul(m, n);
    if (!c_needed) return SimdError::mismatch;
    // For example, m = 2, k = 3, n = 4 needs a_len ≥ 6, b_len ≥ 12 and c_len ≥ 8.
    const bool fits = a_len >= *a_needed && b_len >= *b_needed && c_len >= *c_needed;
    return fits ? SimdError::success : SimdError::mismatch;
}

bool reaches_packing_threshold(std::uint64_t n, std::uint64_t k, std::size_t element_bytes) noexcept {
    return checked::saturating_mul(checked::saturating_mul(n, k), element_bytes) >= tuning::packing_threshold_bytes;
}

namespace detail {

template <class T>
PackedPanel<T>::PackedPanel(std::uint64_t elements) {
    // With zero elements, storage_ stays empty, so data() yields nullptr and the caller reads B in
    // place.
    if (elements > 0) storage_ = vec::aligned::AlignedVec<T>::try_with_capacity(elements);
}

template <class T>
PackedPanel<T>::~PackedPanel() = default;

template <class T>
T* PackedPanel<T>::data() noexcept {
    return storage_ ? storage_->data() : nullptr;
}

// These definitions back the extern template declarations in the header.
template class PackedPanel<float>;
template class PackedPanel<double>;

}  // namespace detail

}  // namespace zubrin_simd_core::tiling::gemm
