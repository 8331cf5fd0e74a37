/*
 * Decides whether subdiagonal entry T[k][k−1] of an n×n row-major T counts as negligible.
 * run_floor gives an absolute floor from T's largest entry and its order. negligible_subdiagonal
 * accepts anything at or under that floor. Otherwise it compares the entry with eps times its
 * local diagonal and neighbours, and in the non-plain mode it also tests products within the 2×2
 * block.
 */
#include "kavrel_ops/application/linalg/schur/francis/deflation.hpp"

#include <algorithm>
#include <cmath>

#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

namespace kavrel_ops::application::linalg::schur::francis::deflation {

namespace {

namespace ex = scaling::exponent;

double at(std::span<const double> t, std::uint64_t n, std::uint64_t i, std::uint64_t j) { return t[i * n + j]; }

// |T[k−1][k−2]| + |T[k+1][k]|, each 0 where it lies outside the matrix.
double outer_neighbours(std::span<const double> t, std::uint64_t n, std::uint64_t k) {
    const double p = k >= 2 ? std::fabs(at(t, n, k - 1, k - 2)) : 0.0;
    const double q = k + 1 < n ? std::fabs(at(t, n, k + 1, k)) : 0.0;
    return p + q;
}

}  // namespace

double run_floor(std::span<const double> t, std::uint64_t n) {
    double c = 0.0;
    for (double x : t)
        if (std::fabs(x) > c) c = std::fabs(x);
    // An all-zero or non-finite T falls back to safmin.
    if (c == 0.0 || !std::isfinite(c)) return ex::safmin;
    const int e = ex::ilogb(c);
    const int g = ex::ceil_log2(n);
    const double tt = std::min(ex::scalbn(ex::safmin, g + 52), ex::eps);
    // tt is scaled to T's largest exponent less ceil_log2(n) and kept at or above safmin. For n =
    // 8, a largest entry of 10 and tt = eps: e = 3, g = 3, and the floor is eps.
    return std::max(ex::safmin, ex::scalbn(tt, e - g));
}

double neighbourhood_scale(std::span<const double> t, std::uint64_t n, std::uint64_t k) {
    return (std::fabs(at(t, n, k, k)) + std::fabs(at(t, n, k - 1, k - 1))) + outer_neighbours(t, n, k);
}

// k must be at least 1. floor is the value from run_floor.
bool negligible_subdiagonal(std::span<const double> t, std::uint64_t n, std::uint64_t k, bool plain, double floor) {
    const double h = std::fabs(at(t, n, k, k - 1));
    if (h <= floor) return true;
    if (plain) return h <= ex::eps * neighbourhood_scale(t, n, k);
    const double tst = std::fabs(at(t, n, k, k)) + std::fabs(at(t, n, k - 1, k - 1));
    if (tst != 0.0) {
        if (h > ex::eps * tst) return false;
    } else if (h > ex::eps * outer_neighbours(t, n, k)) {
        return false;
    }
    // Small against its diagonal: also small in the products that decide the 2×2 block's
    // eigenvalues, which keeps graded matrices accurate.
    const double x = std::fabs(at(t, n, k - 1, k));
    const double ab = std::max(h, x), ba = std::min(h, x);
    const double d = std::fabs(at(t, n, k - 1, k - 1) - at(t, n, k, k));
    const double y = std::fabs(at(t, n, k, k));
    const double aa = std::max(y, d), bb = std::min(y, d);
    const double s = ab + aa;
    // Example: h = 1e−20, T[k−1][k] = 1, T[k−1][k−1] = 1, T[k][k] = 1e−10. The diagonal test
    // passes, but ab = 1, ba = 1e−20, aa ≈ 1, bb = 1e−10 and s ≈ 2. Then 5e−21 exceeds about
    // 0.5e−10·eps, so unless floor is larger the entry is kept.
    return (ab / s) * ba <= std::max(floor, (aa / s) * bb * ex::eps);
}

}  // namespace kavrel_ops::application::linalg::schur::francis::deflation
