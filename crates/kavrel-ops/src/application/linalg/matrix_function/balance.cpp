#include "kavrel_ops/application/linalg/matrix_function/balance.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

namespace kavrel_ops::application::linalg::matrix_function::balance {

namespace exponent = scaling::exponent;

namespace {

// The largest binary exponent of a finite float64 value.
constexpr int top_exponent = 1023;

// The result of a search that no index passes.
constexpr std::uint64_t none_found = ~std::uint64_t{0};

// The g with c·2^g and r·2^-g within a factor 2 of each other, as the classic radix-2 loop finds
// it. Doubling stops below r and halving above it, so neither overflows.
int radix_step(double c, double r) {
    int g = 0;
    while (c < 0.5 * r) {
        c = 2.0 * c;
        r = 0.5 * r;
        ++g;
    }
    while (0.5 * c >= r) {
        c = 0.5 * c;
        r = 2.0 * r;
        --g;
    }
    return g;
}

// The g for which column i times 2^g and row i times 2^-g round no entry off the diagonal (its
// lowest bit stays at 2^-1074 or above) and take none past the largest exponent. Contains 0.
struct StepRange {
    int lo;
    int hi;
};
StepRange step_range(std::span<const double> b, std::uint64_t n, std::uint64_t i) {
    StepRange range{-exponent::no_scale_limit, exponent::no_scale_limit};
    for (std::uint64_t j = 0; j < n; ++j) {
        if (j == i) continue;
        if (const double col = b[j * n + i]; col != 0.0) {
            range.hi = std::min(range.hi, top_exponent - exponent::ilogb(col));
            range.lo = std::max(range.lo, -exponent::exact_scale_limit(col));
        }
        if (const double row = b[i * n + j]; row != 0.0) {
            range.hi = std::min(range.hi, exponent::exact_scale_limit(row));
            range.lo = std::max(range.lo, exponent::ilogb(row) - top_exponent);
        }
    }
    return range;
}

// Radix-2 balancing of positions lo to hi − 1 of the n×n row-major b, the exponents kept in e.
void balance_range(std::span<double> b, std::uint64_t n, std::uint64_t lo, std::uint64_t hi, std::span<int> e) {
    for (int sweep = 0; sweep < max_sweeps; ++sweep) {
        bool changed = false;
        for (std::uint64_t i = lo; i < hi; ++i) {
            double c = 0.0, r = 0.0;
            for (std::uint64_t k = lo; k < hi; ++k) {
                if (k == i) continue;
                c = c + std::fabs(b[k * n + i]);
                r = r + std::fabs(b[i * n + k]);
            }
            if (c == 0.0 || r == 0.0 || !std::isfinite(c) || !std::isfinite(r)) continue;
            const StepRange range = step_range(b, n, i);
            const int g = std::clamp(radix_step(c, r), range.lo, range.hi);
            if (g == 0 || exponent::scalbn(c, g) + exponent::scalbn(r, -g) >= 0.95 * (c + r)) continue;
            for (std::uint64_t j = 0; j < n; ++j) {
                if (j == i) continue;
                b[j * n + i] = exponent::scalbn(b[j * n + i], g);
                b[i * n + j] = exponent::scalbn(b[i * n + j], -g);
            }
            e[i] += g;
            changed = true;
        }
        if (!changed) return;
    }
}

enum class Line : std::uint8_t { row, column };

// Removes from `active`, one at a time, an index whose row (or column) has no off-diagonal
// non-zero left among the active indices, by `count`: the highest such row first, the lowest
// such column first. Each removal lowers the counts of the lines it crossed. The indices in the
// order removed.
std::vector<std::uint64_t> peel(std::span<const double> a, std::uint64_t n, std::vector<bool>& active,
                                std::vector<std::uint64_t>& count, Line line) {
    std::vector<std::uint64_t> removed;
    for (;;) {
        std::uint64_t found = none_found;
        for (std::uint64_t t = 0; t < n && found == none_found; ++t) {
            const std::uint64_t j = line == Line::row ? n - 1 - t : t;
            if (active[j] && count[j] == 0) found = j;
        }
        if (found == none_found) return removed;
        active[found] = false;
        removed.push_back(found);
        for (std::uint64_t i = 0; i < n; ++i)
            if (active[i] && (line == Line::row ? a[i * n + found] : a[found * n + i]) != 0.0) --count[i];
    }
}

}  // namespace

Isolated isolate(std::span<const double> a, std::uint64_t n) {
    // Off-diagonal non-zeros of each row among the active columns and of each column among the
    // active rows: a test per index is then O(1) and a removal O(n).
    std::vector<std::uint64_t> row_count(n, 0), col_count(n, 0);
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j)
            if (i != j && a[i * n + j] != 0.0) {
                ++row_count[i];
                ++col_count[j];
            }
    std::vector<bool> active(n, true);
    // Removing such a row changes no active column's count (its entries there are zero), and
    // removing such a column no active row's: the two searches are independent.
    const std::vector<std::uint64_t> bottom = peel(a, n, active, row_count, Line::row);
    Isolated out{peel(a, n, active, col_count, Line::column), 0, 0};
    out.lo = out.perm.size();
    for (std::uint64_t j = 0; j < n; ++j)
        if (active[j]) out.perm.push_back(j);
    out.hi = out.perm.size();
    out.perm.insert(out.perm.end(), bottom.rbegin(), bottom.rend());
    return out;
}

Balanced unchanged(std::span<const double> a, std::uint64_t n) {
    Balanced b{{a.begin(), a.end()}, std::vector<std::uint64_t>(n), std::vector<int>(n, 0)};
    std::iota(b.perm.begin(), b.perm.end(), std::uint64_t{0});
    return b;
}

Balanced balance(std::span<const double> a, std::uint64_t n, Isolation isolation) {
    Balanced b = unchanged(a, n);
    std::uint64_t lo = 0, hi = n;
    if (isolation == Isolation::permute) {
        Isolated order = isolate(a, n);
        b.perm = std::move(order.perm);
        lo = order.lo;
        hi = order.hi;
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t j = 0; j < n; ++j) b.entries[i * n + j] = a[b.perm[i] * n + b.perm[j]];
    }
    balance_range(b.entries, n, lo, hi, b.exponents);
    return b;
}

std::vector<double> unbalance(std::span<const double> x, const Balanced& b) {
    const std::size_t n = b.perm.size();
    std::vector<double> out(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            out[b.perm[i] * n + b.perm[j]] = exponent::scalbn(x[i * n + j], b.exponents[i] - b.exponents[j]);
    return out;
}

}  // namespace kavrel_ops::application::linalg::matrix_function::balance
