#include "kavrel_ops/application/linalg/lu/fallback.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <utility>

#include "kavrel_ops/application/linalg/lu/decompose.hpp"
#include "kavrel_ops/application/linalg/lu/eliminate.hpp"
#include "kavrel_ops/application/linalg/systems.hpp"
#include "kavrel_ops/infrastructure/parallel.hpp"

namespace kavrel_ops::application::linalg::lu::fallback {

namespace {

namespace sw = linalg::wide;

// The first row from k down of largest |w(i, k)|: only a strictly larger magnitude replaces the
// candidate, as in eliminate::pivot_step.
std::uint64_t pivot_row(const std::vector<Wide>& w, std::uint64_t n, std::uint64_t k) {
    std::uint64_t p = k;
    for (std::uint64_t i = k + 1; i < n; ++i)
        if (sw::greater_magnitude(w[i * n + k], w[p * n + k])) p = i;
    return p;
}

// Rows below k get their multiplier l = w(i, k) / w(k, k) and w(i, j) = fma(0.0 − l, w(k, j),
// w(i, j)) right of column k: eliminate_below_pivot's arithmetic, signed zeros included. The
// rows are independent and share the executor by their traffic.
void eliminate_below(std::vector<Wide>& w, std::uint64_t n, std::uint64_t k) {
    const Wide d = w[k * n + k];
    const Wide* pivot = w.data() + k * n;
    const auto update = [&](std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t i = k + 1 + first; i < k + 1 + first + count; ++i) {
            Wide* row = w.data() + i * n;
            const Wide l = sw::div(row[k], d);
            row[k] = l;
            const Wide c = sw::zero_minus(l);
            for (std::uint64_t j = k + 1; j < n; ++j) row[j] = sw::fma(c, pivot[j], row[j]);
        }
    };
    infrastructure::parallel::schedule_unit_ranges(n - k - 1, 2 * (n - k) * sizeof(Wide), update);
}

// A value of U beyond the largest float64 and 2^1023 times amax.
bool growth_beyond_range(const WideLu& f, double amax) {
    const std::uint64_t n = f.n;
    const Wide bound = sw::mul(sw::of(amax), sw::of(0x1p1023));
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = i; j < n; ++j) {
            const Wide u = f.lu[i * n + j];
            if (sw::greater_magnitude(u, bound) && !std::isfinite(sw::narrow(u))) return true;
        }
    return false;
}

}  // namespace

Result<WideLu> factor(std::span<const double> entries, std::uint64_t n, double amax) {
    WideLu f{std::vector<Wide>(entries.size()), std::vector<std::uint64_t>(n), 1, n};
    std::transform(entries.begin(), entries.end(), f.lu.begin(), sw::of);
    std::iota(f.perm.begin(), f.perm.end(), std::uint64_t{0});
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t p = pivot_row(f.lu, n, k);
        if (f.lu[p * n + k].m == 0.0) return std::unexpected(eliminate::zero_pivot(k));
        if (p != k) {
            std::swap_ranges(f.lu.begin() + static_cast<std::ptrdiff_t>(k * n),
                             f.lu.begin() + static_cast<std::ptrdiff_t>(k * n + n),
                             f.lu.begin() + static_cast<std::ptrdiff_t>(p * n));
            std::swap(f.perm[k], f.perm[p]);
            f.sign = static_cast<std::int8_t>(-f.sign);
        }
        eliminate_below(f.lu, n, k);
    }
    if (growth_beyond_range(f, amax)) return kavrel::domain::error::overflow(decompose::factor_out_of_range);
    return f;
}

WideLu widened(const LuDecomposition& f) {
    const std::uint64_t n = f.perm.size();
    WideLu w{std::vector<Wide>(n * n), f.perm, f.sign, n};
    std::transform(f.lu.data(), f.lu.data() + n * n, w.lu.begin(), sw::of);
    return w;
}

std::optional<LuDecomposition> narrowed(const WideLu& f) {
    std::vector<double> lu(f.lu.size());
    if (!sw::narrow_exactly(f.lu, lu)) return std::nullopt;
    auto a = kavrel::domain::error::expect(Array<double, 2>::from_vec({f.n, f.n}, std::move(lu)), "square factor storage");
    return LuDecomposition{std::move(a), f.perm, f.sign};
}

namespace {

// sign·d(0)·d(1)·…, d(i) the i-th factor, each product rounded and the last one straight to
// float64 (narrowing the rounded product would round a result below the normal range twice).
template <class Factor>
double running_product(double sign, std::uint64_t count, Factor&& d) {
    Wide p = sw::of(sign);
    if (count == 0) return sign;
    for (std::uint64_t i = 0; i + 1 < count; ++i) p = sw::mul(p, d(i));
    return sw::narrow_mul(p, d(count - 1));
}

}  // namespace

double determinant(const WideLu& f) {
    return running_product(f.sign >= 0 ? 1.0 : -1.0, f.n, [&](std::uint64_t i) { return f.lu[i * f.n + i]; });
}

double diagonal_product(double sign, std::span<const double> d, std::uint64_t count, std::uint64_t stride) noexcept {
    return running_product(sign, count, [&](std::uint64_t i) { return sw::of(d[i * stride]); });
}

void solve_in_place(const WideLu& f, std::span<double> b) {
    std::vector<Wide> x(b.size());
    std::transform(b.begin(), b.end(), x.begin(), sw::of);
    systems::wide_lower_solve(f.lu, f.n, true, x);
    systems::wide_upper_solve(f.lu, f.n, x, b);
}

}  // namespace kavrel_ops::application::linalg::lu::fallback
