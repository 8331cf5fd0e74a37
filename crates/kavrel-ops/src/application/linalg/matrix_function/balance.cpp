#include "kavrel_ops/application/linalg/matrix_function/balance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <numbers>
#include <numeric>

#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

namespace kavrel_ops::application::linalg::matrix_function::balance {

namespace exponent = scaling::exponent;

namespace {

// The result of a search that no index passes.
constexpr std::uint64_t none_found = ~std::uint64_t{0};

// The halvings that take x to at most `floor`, starting most of the way there: a power of two
// 2^k scales a normal value exactly, as k single halvings do.
int halvings_to(double x, double floor) {
    int g = std::max(0, exponent::ilogb(x) - exponent::ilogb(floor) - 1);
    for (x = exponent::scalbn(x, -g); x > floor; x = 0.5 * x) ++g;
    return g;
}

// The g that balances a position with column sum c and row sum r. Both non-zero: c·2^g and r·2^-g
// within a factor 2 of each other, as the classic radix-2 loop finds it (doubling stops below r
// and halving above it, so neither overflows; the loop starts most of the way there). One of
// them zero: the other halved until it is at most `floor`.
int radix_step(double c, double r, double floor) {
    if (c == 0.0) return halvings_to(r, floor);
    if (r == 0.0) return -halvings_to(c, floor);
    const int apart = exponent::ilogb(r) - exponent::ilogb(c);
    int g = apart >= 4 ? apart / 2 - 1 : apart <= -4 ? -(-apart / 2 - 1) : 0;
    c = exponent::scalbn(c, g);
    r = exponent::scalbn(r, -g);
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

// radix_step's g for Shrink::to_diagonal: the side that shrinks no further than a zero opposite
// side would take it.
int stopped_step(int g, double c, double r, double floor) {
    if (c == 0.0 || r == 0.0) return g;
    return g > 0 ? std::min(g, halvings_to(r, floor)) : std::max(g, -halvings_to(c, floor));
}

// The g for which the column (times 2^g) and the row (times 2^-g) of a position round no entry
// (its lowest bit stays at 2^-1074 or above) and take none above 2^top, or further above it where
// it is already there; within ±max_step. Contains 0. The lines hold a zero where the diagonal is.
struct StepRange {
    int lo;
    int hi;
};
StepRange step_range(std::span<const double> row, std::span<const double> column, int top) {
    StepRange range{-max_step, max_step};
    for (std::size_t j = 0; j < row.size(); ++j) {
        if (const double col = column[j]; col != 0.0) {
            range.hi = std::min(range.hi, std::max(0, top - exponent::ilogb(col)));
            range.lo = std::max(range.lo, -exponent::exact_scale_limit(col));
        }
        if (const double x = row[j]; x != 0.0) {
            range.hi = std::min(range.hi, exponent::exact_scale_limit(x));
            range.lo = std::max(range.lo, std::min(0, exponent::ilogb(x) - top));
        }
    }
    return range;
}

// The least and the largest biased exponent field among a line's non-zero entries: a normal x
// keeps every bit down to 2^-1074 through a scale 2^-k for k ≤ field − 1 whatever its
// significand, and stays below 2^(field − 1022). A subnormal has field 0.
struct Fields {
    int least = 2047;
    int largest = 0;
};
Fields fields_of(std::span<const double> line) {
    Fields f;
    for (double x : line) {
        const auto bits = std::bit_cast<std::uint64_t>(x) & ~(std::uint64_t{1} << 63);
        if (bits == 0) continue;
        const int field = static_cast<int>(bits >> 52);
        f.least = std::min(f.least, field);
        f.largest = std::max(f.largest, field);
    }
    return f;
}

// g cut to step_range, from the exponent fields alone where they show that g is safe (most
// steps), entry by entry only where they cannot.
int safe_step(int g, std::span<const double> row, std::span<const double> column, int top) {
    const Fields r = fields_of(row), c = fields_of(column);
    // Growing: the column by 2^g (g > 0) or the row by 2^-g; shrinking: the other.
    const Fields& grows = g > 0 ? c : r;
    const Fields& shrinks = g > 0 ? r : c;
    const int k = std::abs(g);
    if (k <= top - (grows.largest - 1023) && k <= shrinks.least - 1) return g;
    const StepRange range = step_range(row, column, top);
    return std::clamp(g, range.lo, range.hi);
}

// The sum of a line's magnitudes in four interleaved partial sums, combined pairwise: a fixed
// order, so the same line always gives the same sum, without one long chain of dependent adds.
double magnitude_sum(std::span<const double> line) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t j = 0;
    for (; j + 4 <= line.size(); j += 4)
        for (int l = 0; l < 4; ++l) s[l] = s[l] + std::fabs(line[j + l]);
    for (int l = 0; j < line.size(); ++j, ++l) s[l] = s[l] + std::fabs(line[j]);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Radix-2 balancing of every position of the n×n row-major b, with t = bᵀ kept alongside so that
// a column of b is a row of t; the exponents kept in e. A step at position i scales row i of b and
// of t at once; the other rows catch up lazily when they are visited: a row of b with the column
// factors of this sweep's positions before it and of the last sweep's after it (likewise t with
// the row factors), so no pass of its own is needed until the sweeps end. Every factor is a power
// of two whose product with the entry was checked exact when the step was taken. Returns whether
// a sweep changed nothing before max_sweeps ran out, and whether Shrink::to_diagonal cut a step
// short.
struct Sweeps {
    bool settled = false;
    bool stopped = false;
};
Sweeps balance_sweeps(std::vector<double>& b, std::vector<double>& t, std::uint64_t n, std::span<int> e,
                      double floor, Shrink shrink) {
    Sweeps out;
    const int top = top_entry_exponent(n);
    std::vector<double> column_factor(n, 1.0), row_factor(n, 1.0), last_column_factor(n, 1.0), last_row_factor(n, 1.0);
    bool last_changed = false;
    for (int sweep = 0; sweep < max_sweeps; ++sweep) {
        bool changed = false;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::span<double> row(b.data() + i * n, n), column(t.data() + i * n, n);
            if (changed)
                for (std::uint64_t j = 0; j < i; ++j) {
                    row[j] = row[j] * column_factor[j];
                    column[j] = column[j] * row_factor[j];
                }
            if (last_changed)
                for (std::uint64_t j = i + 1; j < n; ++j) {
                    row[j] = row[j] * last_column_factor[j];
                    column[j] = column[j] * last_row_factor[j];
                }
            // The diagonal is neither summed nor scaled: a zero stands in for it during the visit.
            const double diagonal = row[i];
            row[i] = column[i] = 0.0;
            const double c = magnitude_sum(column), r = magnitude_sum(row);
            int g = 0;
            if ((c != 0.0 || r != 0.0) && std::isfinite(c) && std::isfinite(r)) {
                g = radix_step(c, r, floor);
                if (shrink == Shrink::to_diagonal) {
                    const int stopped = stopped_step(g, c, r, floor);
                    out.stopped = out.stopped || stopped != g;
                    g = stopped;
                }
                g = std::clamp(g, -max_step, max_step);
                if (g != 0) g = safe_step(g, row, column, top);
                if (g != 0 && exponent::scalbn(c, g) + exponent::scalbn(r, -g) >= 0.95 * (c + r)) g = 0;
            }
            if (g != 0) {
                const double up = std::ldexp(1.0, g), down = std::ldexp(1.0, -g);
                for (std::uint64_t j = 0; j < n; ++j) {
                    row[j] = row[j] * down;
                    column[j] = column[j] * up;
                }
                column_factor[i] = up;
                row_factor[i] = down;
                e[i] += g;
                changed = true;
            }
            row[i] = column[i] = diagonal;
        }
        if (!changed) {
            out.settled = true;
            return out;
        }
        column_factor.swap(last_column_factor);
        row_factor.swap(last_row_factor);
        std::fill(column_factor.begin(), column_factor.end(), 1.0);
        std::fill(row_factor.begin(), row_factor.end(), 1.0);
        last_changed = true;
    }
    // The sweeps ran out with steps taken: the rows catch up with the last of them here.
    for (std::uint64_t k = 0; k < n; ++k)
        for (std::uint64_t j = k + 1; j < n; ++j) {
            b[k * n + j] = b[k * n + j] * last_column_factor[j];
            t[k * n + j] = t[k * n + j] * last_row_factor[j];
        }
    return out;
}

enum class Line : std::uint8_t { row, column };

// Removes from `active`, one at a time, an index whose row (or column) has no off-diagonal
// non-zero left among the active indices, by `count`: the highest such row first, the lowest
// such column first. Each removal lowers the counts of the lines it crossed, read along one row
// of `crossed` (Aᵀ for a row removal, A for a column removal). The indices in the order removed.
std::vector<std::uint64_t> peel(std::span<const double> crossed, std::uint64_t n, std::vector<bool>& active,
                                std::vector<std::uint64_t>& count, Line line) {
    std::vector<std::uint64_t> removed;
    for (;;) {
        std::uint64_t found = none_found;
        for (std::uint64_t k = 0; k < n && found == none_found; ++k) {
            const std::uint64_t j = line == Line::row ? n - 1 - k : k;
            if (active[j] && count[j] == 0) found = j;
        }
        if (found == none_found) return removed;
        active[found] = false;
        removed.push_back(found);
        for (std::uint64_t i = 0; i < n; ++i)
            if (active[i] && crossed[found * n + i] != 0.0) --count[i];
    }
}

// The sweeps of balance on b (t = bᵀ).
void sweep(Balanced& b, std::vector<double>& t, Shrink shrink) {
    const std::uint64_t n = b.perm.size();
    const Sweeps done = balance_sweeps(b.entries, t, n, b.exponents, shrink_floor(b.entries, n, shrink), shrink);
    b.settled = done.settled;
    b.stopped = done.stopped;
}

}  // namespace

int top_entry_exponent(std::uint64_t n) noexcept { return 1021 - exponent::ceil_log2(n); }

double shrink_floor(std::span<const double> a, std::uint64_t n, Shrink shrink) {
    double floor = 0.5;
    for (std::uint64_t k = 0; k < n; ++k) floor = std::max(floor, std::fabs(a[k * n + k]));
    if (shrink == Shrink::to_diagonal) floor = std::max(floor, static_cast<double>(n - std::min<std::uint64_t>(n, 1)) / std::numbers::e);
    return floor;
}

Isolated isolate(std::span<const double> a, std::span<const double> at, std::uint64_t n) {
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
    const std::vector<std::uint64_t> bottom = peel(at, n, active, row_count, Line::row);
    Isolated out{peel(a, n, active, col_count, Line::column), 0, 0};
    out.lo = out.perm.size();
    for (std::uint64_t j = 0; j < n; ++j)
        if (active[j]) out.perm.push_back(j);
    out.hi = out.perm.size();
    out.perm.insert(out.perm.end(), bottom.rbegin(), bottom.rend());
    return out;
}

Balanced unchanged(std::span<const double> a, std::uint64_t n) {
    Balanced b{{a.begin(), a.end()}, std::vector<std::uint64_t>(n), std::vector<int>(n, 0), true, false};
    std::iota(b.perm.begin(), b.perm.end(), std::uint64_t{0});
    return b;
}

Balanced balance(std::span<const double> a, std::span<const double> at, std::uint64_t n,
                 std::span<const std::uint64_t> perm, Shrink shrink) {
    Balanced b = unchanged(a, n);
    std::vector<double> t(at.begin(), at.end());
    if (!perm.empty()) {
        b.perm.assign(perm.begin(), perm.end());
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t j = 0; j < n; ++j) {
                b.entries[i * n + j] = a[perm[i] * n + perm[j]];
                t[i * n + j] = at[perm[i] * n + perm[j]];
            }
    }
    sweep(b, t, shrink);
    return b;
}

Balanced balanced_further(Balanced b, Shrink shrink) {
    const std::uint64_t n = b.perm.size();
    std::vector<double> t(b.entries.size());
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j) t[j * n + i] = b.entries[i * n + j];
    sweep(b, t, shrink);
    return b;
}

Balanced balance(std::span<const double> a, std::span<const double> at, std::uint64_t n, Isolation isolation,
                 Shrink shrink) {
    if (isolation == Isolation::none) return balance(a, at, n, std::span<const std::uint64_t>{}, shrink);
    return balance(a, at, n, isolate(a, at, n).perm, shrink);
}

std::vector<double> unbalance(std::span<const linalg::wide::Wide> x, const Balanced& b) {
    const std::size_t n = b.perm.size();
    std::vector<double> out(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            out[b.perm[i] * n + b.perm[j]] =
                linalg::wide::narrow(linalg::wide::scaled(x[i * n + j], static_cast<long>(b.exponents[i]) - b.exponents[j]));
    return out;
}

}  // namespace kavrel_ops::application::linalg::matrix_function::balance
