#include "kavrel_ops/application/linalg/matrix_function/triangular.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

namespace kavrel_ops::application::linalg::matrix_function::triangular {

namespace exponent = scaling::exponent;
namespace wide = linalg::wide;

namespace {

// The blocks of m, or of its transpose, with every zero test read along m's rows.
std::optional<std::vector<Block>> blocks_of(std::span<const double> m, std::uint64_t n, bool transposed) {
    // Below the first subdiagonal of the matrix read, that is: rows 2 .. n − 1 up to two places
    // left of the diagonal for m itself, rows 0 .. n − 3 from two places right of it for m's transpose.
    for (std::uint64_t r = 0; r < n; ++r) {
        const std::uint64_t from = transposed ? r + 2 : 0;
        const std::uint64_t to = transposed ? n : (r >= 1 ? r - 1 : 0);
        for (std::uint64_t c = from; c < to; ++c)
            if (m[r * n + c] != 0.0) return std::nullopt;
    }
    const auto below = [&](std::uint64_t k) { return transposed ? m[k * n + k + 1] : m[(k + 1) * n + k]; };
    std::vector<Block> blocks;
    std::uint64_t k = 0;
    while (k < n) {
        if (k + 1 < n && below(k) != 0.0) {
            // Two coupled subdiagonal entries would make a 3×3 block.
            if (k + 2 < n && below(k + 1) != 0.0) return std::nullopt;
            blocks.push_back({k, 2});
            k += 2;
        } else {
            blocks.push_back({k, 1});
            k += 1;
        }
    }
    return blocks;
}

// sinh(h)/h for |h| ≤ 1; sinh itself has no cancellation there.
double sinh_ratio(double h) { return h == 0.0 ? 1.0 : std::sinh(h) / h; }

}  // namespace

std::optional<std::vector<Block>> upper_blocks(std::span<const double> m, std::uint64_t n) {
    return blocks_of(m, n, false);
}

std::optional<Structure> quasi_triangular(std::span<const double> m, std::uint64_t n) {
    if (auto upper = blocks_of(m, n, false)) return Structure{Side::upper, std::move(*upper)};
    if (auto lower = blocks_of(m, n, true)) return Structure{Side::lower, std::move(*lower)};
    return std::nullopt;
}

double block_norm(std::span<const double> m, std::uint64_t n, const Structure& structure, double cut) {
    const bool lower = structure.side == Side::lower;
    const auto at = [&](std::uint64_t i, std::uint64_t j) { return lower ? m[j * n + i] : m[i * n + j]; };
    double norm = 0.0;
    for (const Block& b : structure.blocks) {
        const std::uint64_t end = b.first + b.order;
        double top = -std::numeric_limits<double>::infinity(), largest = 0.0;
        // A 2×2 block's off-diagonal entries b and c at their geometric mean √|b·c|, which a
        // diagonal similarity cannot change (formed as √|b|·√|c|, which cannot overflow).
        const double off = b.order == 2 ? std::sqrt(std::fabs(at(b.first, b.first + 1))) * std::sqrt(std::fabs(at(b.first + 1, b.first)))
                                        : 0.0;
        for (std::uint64_t i = b.first; i < end; ++i) {
            top = std::max(top, at(i, i) + off);
            largest = std::max(largest, std::fabs(at(i, i)) + off);
        }
        if (top >= cut) norm = std::max(norm, largest);
    }
    return norm;
}

balance::Balanced scaled_to_diagonal(std::span<const double> a, std::uint64_t n, std::span<const std::uint64_t> perm,
                                     const Structure& structure) {
    const bool lower = structure.side == Side::lower;
    std::vector<std::uint64_t> order(perm.begin(), perm.end());
    if (order.empty())
        for (std::uint64_t k = 0; k < n; ++k) order.push_back(k);
    // t(i, j): the upper quasi-triangular matrix the structure reads, Pᵀ·A·P or its transpose.
    const auto t = [&](std::uint64_t i, std::uint64_t j) { return lower ? a[order[j] * n + order[i]] : a[order[i] * n + order[j]]; };
    const double floor = balance::shrink_floor(a, n, balance::Shrink::to_diagonal);
    const int top = balance::top_entry_exponent(n);
    // e for the upper matrix, its entries t(i, j)·2^(e[j] − e[i]); a lower B takes −e.
    std::vector<int> e(n, 0);
    for (std::size_t b = structure.blocks.size(); b-- > 0;) {
        const std::uint64_t first = structure.blocks[b].first, end = first + structure.blocks[b].order;
        // want: the least g with each row's off-block sum·2^-g at most the floor; the range
        // [lo, hi] keeps every entry exact (shrinking) and at most 2^top (growing).
        long want = std::numeric_limits<long>::min(), lo = std::numeric_limits<long>::min(), hi = std::numeric_limits<long>::max();
        for (std::uint64_t i = first; i < end; ++i) {
            Wide sum = wide::of(0.0);
            for (std::uint64_t j = end; j < n; ++j) {
                const double x = t(i, j);
                if (x == 0.0) continue;
                sum = wide::add(sum, wide::scaled(wide::of(std::fabs(x)), e[j]));
                hi = std::min(hi, static_cast<long>(e[j]) + exponent::exact_scale_limit(x));
                lo = std::max(lo, static_cast<long>(e[j]) + exponent::ilogb(x) - top);
            }
            if (sum.m == 0.0) continue;
            long g = sum.e - exponent::ilogb(floor) - 1;
            while (wide::greater_magnitude(wide::scaled(sum, -g), wide::of(floor))) ++g;
            want = std::max(want, g);
        }
        if (want == std::numeric_limits<long>::min()) continue;  // no coupling beyond the block
        const long g = std::min(hi, std::max(lo, want));
        for (std::uint64_t i = first; i < end; ++i) e[i] = static_cast<int>(g);
    }
    balance::Balanced out{std::vector<double>(n * n), order, std::vector<int>(n), true, false};
    for (std::uint64_t i = 0; i < n; ++i) out.exponents[i] = lower ? -e[i] : e[i];
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j)
            out.entries[i * n + j] = exponent::scalbn(a[order[i] * n + order[j]], out.exponents[j] - out.exponents[i]);
    return out;
}

Wide exp_divided_difference(double x, double y) {
    // Halves first: no sum or difference of two finite values overflows.
    const double h = 0.5 * y - 0.5 * x;
    const double w = std::fabs(h);
    if (w <= 1.0) return wide::mul(wide::exp(0.5 * x + 0.5 * y), wide::of(sinh_ratio(h)));
    // (e^y − e^x)/(y − x) = e^max·(1 − e^(−2w))/(2w): no difference of exponentials to cancel, and
    // 2w as a Wide cannot overflow.
    const Wide larger = wide::mul(wide::exp(std::max(x, y)), wide::of(-std::expm1(-2.0 * w)));
    return wide::div(larger, wide::scaled(wide::of(w), 1));
}

// exp_block where δ² + b·c lies beyond the range: the same closed forms with r, the factors and
// their products in the unbounded exponent. Then |r| ≥ 2^511, so 1 − e^(−2r) is 1.
std::array<Wide, 4> exp_block_beyond(double mean, double delta, Wide bw, Wide cw) {
    using wide::add;
    using wide::div;
    using wide::mul;
    using wide::of;
    using wide::sub;
    const Wide dw = of(delta), bc = mul(bw, cw);
    const Wide q = wide::fma(dw, dw, bc);
    if (q.m > 0.0) {
        const Wide r = wide::sqrt(q), two_r = wide::scaled(r, 1);
        const double rd = wide::narrow(r);  // may be inf: e^(mean ± r) are then beyond the range or 0
        const Wide hi = wide::exp(mean + rd), lo = wide::exp(mean - rd);
        const Wide plus = delta >= 0.0 ? div(add(r, dw), two_r) : div(bc, mul(sub(r, dw), two_r));
        const Wide minus = delta <= 0.0 ? div(sub(r, dw), two_r) : div(bc, mul(add(r, dw), two_r));
        const Wide off = div(hi, two_r);
        return {add(mul(hi, plus), mul(lo, minus)), mul(off, bw), mul(off, cw), add(mul(hi, minus), mul(lo, plus))};
    }
    const Wide r = wide::sqrt(wide::negated(q));  // at most √|b·c|: finite as a double
    const double rd = wide::narrow(r);
    const Wide odd = div(of(std::sin(rd)), r);
    const Wide scale = wide::exp(mean);
    return {mul(scale, add(of(std::cos(rd)), mul(odd, dw))), mul(scale, mul(odd, bw)), mul(scale, mul(odd, cw)),
            mul(scale, sub(of(std::cos(rd)), mul(odd, dw)))};
}

std::array<Wide, 4> exp_block(double a, double b, double c, double d, int i) {
    using wide::mul;
    using wide::of;
    a = exponent::scalbn(a, -i);
    d = exponent::scalbn(d, -i);
    const Wide bw = wide::scaled(wide::of(b), -i), cw = wide::scaled(wide::of(c), -i);
    const double mean = 0.5 * a + 0.5 * d;
    const double delta = 0.5 * a - 0.5 * d;
    const double bc = wide::narrow_mul(bw, cw);
    const double q = delta * delta + bc;
    if (!std::isfinite(q)) return exp_block_beyond(mean, delta, bw, cw);
    if (q > 1.0) {
        // Real eigenvalues mean ± r: e^K = (e^r·(I + K/r) + e^-r·(I − K/r))/2. cosh(r) − sinh(r)
        // would cancel in a diagonal entry when b·c is small; (r + δ)·(r − δ) = b·c gives the
        // smaller of the two factors without a difference. e^(mean ± r) stay Wide, so neither
        // overflows against the other underflowing.
        const double r = std::sqrt(q);
        const Wide hi = wide::exp(mean + r), lo = wide::exp(mean - r);
        const double plus = delta >= 0.0 ? r + delta : bc / (r - delta);
        const double minus = delta <= 0.0 ? r - delta : bc / (r + delta);
        const double two_r = 2.0 * r;
        // (e^(mean+r) − e^(mean−r))/(2r) = e^(mean+r)·(1 − e^(−2r))/(2r), with 2r > 2.
        const Wide off = mul(hi, of(-std::expm1(-two_r) / two_r));
        const auto diagonal = [&](double near, double far) {
            return wide::fma(hi, of(near / two_r), wide::negated(mul(lo, of(-far / two_r))));
        };
        return {diagonal(plus, minus), mul(off, bw), mul(off, cw), diagonal(minus, plus)};
    }
    double even = 1.0, odd = 1.0;  // cosh(r) or cos(r), and sinh(r)/r or sin(r)/r; 1 and 1 at q = 0
    if (q > 0.0) {
        const double r = std::sqrt(q);
        even = std::cosh(r);
        odd = sinh_ratio(r);
    } else if (q < 0.0) {
        const double r = std::sqrt(-q);
        even = std::cos(r);
        odd = std::sin(r) / r;
    }
    const Wide scale = wide::exp(mean);
    return {mul(scale, of(even + odd * delta)), mul(scale, mul(of(odd), bw)),
            mul(scale, mul(of(odd), cw)), mul(scale, of(even - odd * delta))};
}

void closed_forms(std::span<const double> t, std::uint64_t n, std::span<const Block> blocks, int i,
                  std::vector<Entry>& out) {
    out.clear();
    const auto at = [&](std::uint64_t k, std::uint64_t l) { return t[k * n + l]; };
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::uint64_t k = blocks[b].first;
        if (blocks[b].order == 2) {
            const auto x = exp_block(at(k, k), at(k, k + 1), at(k + 1, k), at(k + 1, k + 1), i);
            out.push_back({k, k, x[0]});
            out.push_back({k, k + 1, x[1]});
            out.push_back({k + 1, k, x[2]});
            out.push_back({k + 1, k + 1, x[3]});
            continue;
        }
        const double lambda = exponent::scalbn(at(k, k), -i);
        out.push_back({k, k, wide::exp(lambda)});
        if (b + 1 < blocks.size() && blocks[b + 1].order == 1) {
            const Wide coupling = wide::scaled(wide::of(at(k, k + 1)), -i);
            const Wide difference = exp_divided_difference(lambda, exponent::scalbn(at(k + 1, k + 1), -i));
            out.push_back({k, k + 1, wide::mul(coupling, difference)});
        }
    }
}

}  // namespace kavrel_ops::application::linalg::matrix_function::triangular
