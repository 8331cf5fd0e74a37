/*
 * Factors a finite square float64 matrix with the shared column step, in float64 arithmetic with
 * an unbounded exponent (Wide), and moves factors between Wide and the plain float64
 * LuDecomposition. Callers that need a float64 result get it from the determinant or the solve,
 * each rounded to float64 once at the end. A solve with plain factors goes through widened first,
 * and narrowed gives plain factors back only where every entry converts exactly.
 */
#include "kavrel_ops/application/linalg/lu/fallback.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <utility>

#include "kavrel_ops/application/linalg/lu/decompose.hpp"
#include "kavrel_ops/application/linalg/lu/eliminate.hpp"
#include "kavrel_ops/application/linalg/systems.hpp"

namespace kavrel_ops::application::linalg::lu::fallback {

namespace {

namespace sw = linalg::wide;

// A value of U beyond the largest float64 and 2^1023 times amax.
bool growth_beyond_range(const WideLu& f, double amax) {
    const std::uint64_t n = f.n;
    // The bound is formed in Wide, so amax·2^1023 itself cannot overflow.
    const Wide bound = sw::mul(sw::of(amax), sw::of(0x1p1023));
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = i; j < n; ++j) {
            const Wide u = f.lu[i * n + j];
            // Both tests must hold: with amax = 2^-10 the bound is 2^1013, and a U value of 2^1020
            // exceeds it but still narrows to a finite float64, so it passes.
            if (sw::greater_magnitude(u, bound) && !std::isfinite(sw::narrow(u))) return true;
        }
    return false;
}

}  // namespace

Factored<WideLu> factor(std::span<const double> entries, std::uint64_t n, double amax) {
    WideLu f{std::vector<Wide>(entries.size()), std::vector<std::uint64_t>(n), 1, n};
    std::transform(entries.begin(), entries.end(), f.lu.begin(), sw::of);
    std::iota(f.perm.begin(), f.perm.end(), std::uint64_t{0});
    for (std::uint64_t k = 0; k < n; ++k)
        if (auto step = eliminate::lu_eliminate_step(std::span<Wide>(f.lu), n, k, n, f.perm, f.sign); !step)
            return std::unexpected(step.error());
    // The growth test runs only after all n columns succeed, so a ZeroPivot is reported before any
    // range error.
    if (growth_beyond_range(f, amax)) return std::unexpected(kavrel::domain::error::overflow(decompose::factor_out_of_range).error());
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
    // For count 0 this returns sign alone; without it, count − 1 would wrap around to the largest
    // index.
    if (count == 0) return sign;
    for (std::uint64_t i = 0; i + 1 < count; ++i) p = sw::mul(p, d(i));
    return sw::narrow_mul(p, d(count - 1));
}

}  // namespace

double determinant(const WideLu& f) {
    return running_product(f.sign >= 0 ? 1.0 : -1.0, f.n, [&](std::uint64_t i) { return f.lu[i * f.n + i]; });
}

double diagonal_product(double sign, std::span<const double> d, std::uint64_t count, std::uint64_t stride) noexcept {
    // The callers' stride of n + 1 walks the diagonal of an n×n row-major array.
    return running_product(sign, count, [&](std::uint64_t i) { return sw::of(d[i * stride]); });
}

void solve_in_place(const WideLu& f, std::span<double> b) {
    std::vector<Wide> x(b.size());
    std::transform(b.begin(), b.end(), x.begin(), sw::of);
    systems::wide_lower_solve(f.lu, f.n, true, x);
    // The upper solve reads the Wide x and writes the rounded result back into b.
    systems::wide_upper_solve(f.lu, f.n, x, b);
}

}  // namespace kavrel_ops::application::linalg::lu::fallback
