#include "kavrel_ops/application/linalg/matrix_function/triangular.hpp"

#include <cmath>
#include <cstddef>

#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

namespace kavrel_ops::application::linalg::matrix_function::triangular {

namespace {

// The blocks of m, or of its transpose, read in place.
std::optional<std::vector<Block>> blocks_of(std::span<const double> m, std::uint64_t n, bool transposed) {
    const auto at = [&](std::uint64_t i, std::uint64_t j) { return transposed ? m[j * n + i] : m[i * n + j]; };
    for (std::uint64_t i = 2; i < n; ++i)
        for (std::uint64_t j = 0; j + 1 < i; ++j)
            if (at(i, j) != 0.0) return std::nullopt;
    std::vector<Block> blocks;
    std::uint64_t k = 0;
    while (k < n) {
        if (k + 1 < n && at(k + 1, k) != 0.0) {
            // Two coupled subdiagonal entries would make a 3×3 block.
            if (k + 2 < n && at(k + 2, k + 1) != 0.0) return std::nullopt;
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

double block_norm(std::span<const double> t, std::uint64_t n, std::span<const Block> blocks) {
    double norm = 0.0;
    for (const Block& b : blocks)
        for (std::uint64_t i = b.first; i < b.first + b.order; ++i) {
            double row = 0.0;
            for (std::uint64_t j = b.first; j < b.first + b.order; ++j) row = row + std::fabs(t[i * n + j]);
            if (row > norm) norm = row;
        }
    return norm;
}

double exp_divided_difference(double x, double y) {
    // Halves first: no sum or difference of two finite values overflows.
    const double h = 0.5 * y - 0.5 * x;
    if (std::fabs(h) <= 1.0) return std::exp(0.5 * x + 0.5 * y) * sinh_ratio(h);
    return (std::exp(y) - std::exp(x)) / (y - x);
}

std::array<double, 4> exp_block(double a, double b, double c, double d) {
    const double mean = 0.5 * a + 0.5 * d;
    const double delta = 0.5 * a - 0.5 * d;
    const double q = delta * delta + b * c;
    if (q > 1.0) {
        // Real eigenvalues mean ± r: e^K = (e^r·(I + K/r) + e^-r·(I − K/r))/2. cosh(r) − sinh(r)
        // would cancel in a diagonal entry when b·c is small; (r + δ)·(r − δ) = b·c gives the
        // smaller of the two factors without a difference. e^(mean ± r) also keeps cosh(r) from
        // overflowing against an underflowing e^mean.
        const double r = std::sqrt(q);
        const double hi = std::exp(mean + r), lo = std::exp(mean - r);
        const double plus = delta >= 0.0 ? r + delta : (b * c) / (r - delta);
        const double minus = delta <= 0.0 ? r - delta : (b * c) / (r + delta);
        const double two_r = 2.0 * r;
        const double off = (hi - lo) / two_r;
        return {hi * (plus / two_r) + lo * (minus / two_r), b * off, c * off, hi * (minus / two_r) + lo * (plus / two_r)};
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
    const double scale = std::exp(mean);
    return {scale * (even + odd * delta), scale * (odd * b), scale * (odd * c), scale * (even - odd * delta)};
}

void restore(std::span<double> e, std::span<const double> t, std::uint64_t n, std::span<const Block> blocks, int i) {
    const auto scaled = [&](std::uint64_t k, std::uint64_t l) { return scaling::exponent::scalbn(t[k * n + l], -i); };
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::uint64_t k = blocks[b].first;
        if (blocks[b].order == 2) {
            const auto x = exp_block(scaled(k, k), scaled(k, k + 1), scaled(k + 1, k), scaled(k + 1, k + 1));
            e[k * n + k] = x[0];
            e[k * n + k + 1] = x[1];
            e[(k + 1) * n + k] = x[2];
            e[(k + 1) * n + k + 1] = x[3];
            continue;
        }
        const double lambda = scaled(k, k);
        e[k * n + k] = std::exp(lambda);
        if (b + 1 < blocks.size() && blocks[b + 1].order == 1)
            e[k * n + k + 1] = scaled(k, k + 1) * exp_divided_difference(lambda, scaled(k + 1, k + 1));
    }
}

}  // namespace kavrel_ops::application::linalg::matrix_function::triangular
