#include "kavrel_ops/application/linalg/matrix_function/exponential.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <utility>

#include "kavrel/domain/layout/layout.hpp"
#include "kavrel_ops/application/linalg/lu/solvers.hpp"
#include "kavrel_ops/application/linalg/matrix_function/dense.hpp"
#include "kavrel_ops/application/linalg/scaling/exponent.hpp"
#include "kavrel_ops/application/linalg/wide.hpp"
#include "kavrel_ops/application/linalg/working.hpp"

namespace kavrel_ops::application::linalg::matrix_function::exponential {

namespace {

using kavrel::domain::layout::Layout;

ArrayView<double, 2> view(const Array<double, 2>& a) { return ArrayView<double, 2>::of(a); }

// c·X for each term in order, summed from the left: ((c0·X0 + c1·X1) + c2·X2) + ...; every
// scaled term and partial sum is freed once the next sum exists.
Array<double, 2> weighted_sum(std::initializer_list<std::pair<double, const Array<double, 2>*>> terms) {
    auto it = terms.begin();
    Array<double, 2> sum = dense::scale(view(*it->second), it->first);
    for (++it; it != terms.end(); ++it) {
        const Array<double, 2> term = dense::scale(view(*it->second), it->first);
        sum = dense::add(view(sum), view(term));
    }
    return sum;
}

// The [6/6] Padé approximant E = (V − U)⁻¹·(V + U) of e^As for ‖As‖ ≤ 0.5, with V the even and
// U the odd part of the numerator.
Result<Array<double, 2>> pade_approximant(const Array<double, 2>& as) {
    const std::uint64_t n = as.layout.shape[0];
    const auto c = detail::pade_coefficients();
    const Array<double, 2> id = detail::identity(n);
    auto a2 = dense::mul(view(as), view(as));
    if (!a2) return std::unexpected(std::move(a2.error()));
    auto a4 = dense::mul(view(*a2), view(*a2));
    if (!a4) return std::unexpected(std::move(a4.error()));
    auto a6 = dense::mul(view(*a2), view(*a4));
    if (!a6) return std::unexpected(std::move(a6.error()));
    const Array<double, 2> v = weighted_sum({{c[0], &id}, {c[2], &*a2}, {c[4], &*a4}, {c[6], &*a6}});
    const Array<double, 2> odd = weighted_sum({{c[1], &id}, {c[3], &*a2}, {c[5], &*a4}});
    auto u = dense::mul(view(as), view(odd));
    if (!u) return std::unexpected(std::move(u.error()));
    const Array<double, 2> p = dense::add(view(v), view(*u));
    const Array<double, 2> q = dense::sub(view(v), view(*u));
    auto r = lu::solvers::inv(view(q));
    if (!r) return std::unexpected(std::move(r.error()));
    return dense::mul(view(*r), view(p));
}

// The approximant of e^(2^-s·A), squared s times; after(E, i) sees E standing for e^(2^-i·A),
// from i = s down to 0.
template <class After>
Result<Array<double, 2>> scale_and_square(const ArrayView<double, 2>& a, int s, After&& after) {
    // 2^-s is exact down to 2^-1023 (subnormal).
    const Array<double, 2> as = dense::scale(a, std::ldexp(1.0, -s));
    auto e = pade_approximant(as);
    if (!e) return e;
    after(*e, s);
    for (int i = s - 1; i >= 0; --i) {
        auto square = dense::mul(view(*e), view(*e));
        if (!square) return square;
        *e = std::move(*square);
        after(*e, i);
    }
    return e;
}

ArrayView<double, 2> square_view(std::span<const double> m, std::uint64_t n) {
    return kavrel::domain::error::expect(
        ArrayView<double, 2>::from_parts(m.data(), m.size(),
                                         Layout<2>{{n, n}, {static_cast<std::int64_t>(n), 1}, 0}),
        "invariant: square buffer covers its layout");
}

// mᵀ of the n×n row-major m, in tiles that keep both sides of a copy in the cache.
std::vector<double> transposed(std::span<const double> m, std::uint64_t n) {
    constexpr std::uint64_t tile = 32;
    std::vector<double> t(m.size());
    for (std::uint64_t i0 = 0; i0 < n; i0 += tile)
        for (std::uint64_t j0 = 0; j0 < n; j0 += tile)
            for (std::uint64_t i = i0; i < std::min(n, i0 + tile); ++i)
                for (std::uint64_t j = j0; j < std::min(n, j0 + tile); ++j) t[j * n + i] = m[i * n + j];
    return t;
}

// The halvings of a norm, one past the most for a norm that no halving count brings down.
int halvings(double norm) {
    const auto s = detail::scaling_exponent(norm);
    return s ? *s : detail::max_halvings + 1;
}

// The exponent below which rescale keeps f's entries and its bound of the next square's: 2^1020
// leaves room for the rounding of the products and sums the bound leaves out.
constexpr long square_exponent_limit = 1020;

// The binary exponent of a bound of the largest entry of |F|·|F|: row i of |F| times the largest
// magnitude of each row, O(n²), with both factors taken to the scale of F's largest entry (2^top)
// so that nothing overflows; far_below where the square is zero or F lies far below the range
// (top < −1000). Requires: f finite with a largest magnitude of exponent `top`.
constexpr long far_below = std::numeric_limits<long>::min() / 4;
long square_exponent(std::span<const double> f, std::uint64_t n, int top) {
    if (top < -1000) return far_below;
    const double down = std::ldexp(1.0, -top);  // exact for −1000 ≤ top ≤ 1023
    std::vector<double> row_largest(n, 0.0);
    for (std::uint64_t k = 0; k < n; ++k) {
        for (std::uint64_t j = 0; j < n; ++j) row_largest[k] = std::max(row_largest[k], std::fabs(f[k * n + j]));
        row_largest[k] = row_largest[k] * down;
    }
    double bound = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::uint64_t k = 0; k < n; ++k) sum = sum + (std::fabs(f[i * n + k]) * down) * row_largest[k];
        bound = std::max(bound, sum);
    }
    return bound == 0.0 ? far_below : 2L * top + scaling::exponent::ilogb(bound);
}

// The power of two taken out of the n×n f (rescaled in place) where its diagonal has left
// [2^-16, 2^16], or where f or its next square could pass the range; 0 (f unchanged) otherwise.
// f stands for 2^-power·e^(2^-i·B); the closed forms of that, already written over f, give the
// diagonal with their own values, which f may hold only below the range. The diagonal sets the
// scale: for a triangular B it is e^(2^-i·λ) itself, a balanced B has no entries far from it, and
// no norm of e^A is below it. The largest entry of a matrix far from normal can lie much higher;
// a scale set by it would push the diagonal, and the products of the small entries, below the
// normal range. Where a square follows, the scale moves towards the diagonal's only as far up as
// that square stays in range by square_exponent's bound, and moves below it as far as the bound
// needs: in a chain λ·I + c·N, e^(t·A) leaves the range near t = 2/|λ| (c²·t²/2·e^(λ·t)) though
// e^A is finite. After the last square a move up stops with the largest entry at 2^256. An
// all-zero diagonal gives the scale to the largest entry.
long rescale(Array<double, 2>& f, std::uint64_t n, std::span<const triangular::Entry> closed, long power,
             bool squares_follow) {
    namespace wide = linalg::wide;
    const std::span<double> x(f.data(), f.len());
    double largest = 0.0, own_diagonal = 0.0;
    for (double v : x) largest = std::max(largest, std::fabs(v));
    for (std::uint64_t k = 0; k < n; ++k) own_diagonal = std::max(own_diagonal, std::fabs(x[k * n + k]));
    if (!std::isfinite(largest) || largest == 0.0) return 0;
    wide::Wide diagonal = wide::of(own_diagonal);
    if (!closed.empty()) {
        wide::Wide value = wide::of(0.0);
        for (const triangular::Entry& c : closed)
            if (c.row == c.col && wide::greater_magnitude(c.value, value)) value = c.value;
        diagonal = wide::scaled(value, -power);
    }
    const int top = scaling::exponent::ilogb(largest);
    if (diagonal.m == 0.0) diagonal = wide::of(largest);
    // The least k that keeps f and its next square at 2^square_exponent_limit or below (the square
    // scales by 2^-2k); where no square follows, a move up stops with f's largest entry at 2^256.
    long least = std::min(0L, top - 256L);
    if (squares_follow) {
        const long over = square_exponent(x, n, top) - square_exponent_limit;
        least = std::max(top - square_exponent_limit, over >= 0 ? (over + 1) / 2 : -(-over / 2));
    }
    long k = 0;
    if (wide::greater_magnitude(diagonal, wide::of(0x1p16))) k = diagonal.e;
    else if (wide::greater_magnitude(wide::of(0x1p-16), diagonal)) k = std::min(0L, diagonal.e);
    k = std::max(k, least);
    k = std::clamp(k, -scaling::exponent::out_of_range_shift, scaling::exponent::out_of_range_shift);
    if (k != 0) scaling::exponent::scale_by_power_of_two(x, static_cast<int>(-k));
    return k;
}

detail::Candidate candidate_of(balance::Balanced similar, std::optional<triangular::Structure> structure,
                               std::uint64_t n, double cut) {
    const int s = halvings(detail::infinity_norm(similar.entries, n));
    const int block = structure ? halvings(triangular::block_norm(similar.entries, n, *structure, cut)) : 0;
    return {std::move(similar), std::move(structure), s, block};
}

// Fewer needed halvings first; on a tie the triangular route, whose closed forms are exact, then
// fewer halvings (fewer squarings).
bool better(const detail::Candidate& a, const detail::Candidate& b) {
    const int a_need = detail::needed_halvings(a), b_need = detail::needed_halvings(b);
    if (a_need != b_need) return a_need < b_need;
    if (a.structure.has_value() != b.structure.has_value()) return a.structure.has_value();
    return a.s < b.s;
}

detail::Candidate candidate_of(balance::Balanced similar, std::uint64_t n, double cut) {
    auto structure = triangular::quasi_triangular(similar.entries, n);
    return candidate_of(std::move(similar), std::move(structure), n, cut);
}

// The largest |1/z| over the roots z of the approximant's numerator, rounded up: the nearest are
// −8.4967 ± 1.7350i, of modulus 8.67205.
constexpr double reciprocal_root_bound = 0.11532;

constexpr double unit_roundoff = 0x1p-53;

constexpr int summed_powers = detail::summed_powers;

// |h_k| for k ≤ summed_powers (zero below 13 and for even k), h(x) = log r(x) − x for the
// approximant r(x) = p(x)/p(−x). With p(x) = Π (1 − w·x) over its reciprocal roots w,
// log r(x) = −2·Σ S_k·x^k/k over odd k, S_k = Σ w^k by Newton's identities on p's coefficients.
std::array<double, summed_powers + 1> truncation_coefficients() {
    const auto p = detail::pade_coefficients();
    std::array<double, summed_powers + 1> power_sum{}, h{};
    for (int k = 1; k <= summed_powers; ++k) {
        double sum = k <= 6 ? -k * p[k] : 0.0;
        for (int j = 1; j <= std::min(k - 1, 6); ++j) sum = sum - p[j] * power_sum[k - j];
        power_sum[k] = sum;
        if (k >= 13 && k % 2 == 1) h[k] = 2.0 * std::fabs(sum) / k;
    }
    return h;
}

}  // namespace

Result<Array<double, 2>> matrix_exponential(const ArrayView<double, 2>& a) {
    std::vector<double> copy;
    auto entries = detail::finite_entries(a, copy);
    if (!entries) return std::unexpected(std::move(entries.error()));
    const std::uint64_t n = a.rows();
    if (n == 0)
        return kavrel::domain::error::expect(Array<double, 2>::from_vec({0, 0}, {}), "empty shape matches empty vec");
    const auto s = detail::scaling_exponent(detail::infinity_norm(*entries, n));
    if (!s) return std::unexpected(std::move(s.error()));
    if (auto route = detail::structured_route(*entries, n, *s))
        if (auto e = detail::settled_exponential(*entries, n, *s, *route)) return std::move(*e);
    return detail::plain_exponential(a, *s);
}

namespace detail {

Result<std::span<const double>> finite_entries(const ArrayView<double, 2>& a, std::vector<double>& copy) {
    if (auto square = working::square_order(a.rows(), a.cols()); !square) return std::unexpected(std::move(square.error()));
    const std::span<const double> m = working::row_major_elements(a, copy);
    if (auto finite = working::check_finite(m, "matrix exponential requires finite entries"); !finite)
        return std::unexpected(std::move(finite.error()));
    return m;
}

double infinity_norm(std::span<const double> m, std::uint64_t n) {
    double norm = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        double row = 0.0;
        for (std::uint64_t j = 0; j < n; ++j) row = row + std::fabs(m[i * n + j]);
        if (row > norm) norm = row;
    }
    return norm;
}

Result<int> scaling_exponent(double norm) {
    double t = norm;
    int s = 0;
    while (t > 0.5) {
        if (s == max_halvings) return kavrel::domain::error::storage_error("matrix exponential scaling exponent overflow");
        t = t * 0.5;
        ++s;
    }
    return s;
}

std::array<double, 7> pade_coefficients() {
    std::array<double, 7> c{};
    c[0] = 1.0;
    for (int k = 1; k <= 6; ++k) {
        const auto kf = static_cast<double>(k);
        c[k] = (c[k - 1] * ((6.0 - kf) + 1.0)) / (kf * ((12.0 - kf) + 1.0));
    }
    return c;
}

Array<double, 2> identity(std::uint64_t n) {
    return kavrel::domain::error::expect(Array<double, 2>::from_vec({n, n}, working::identity(n)),
                                         "identity square storage matches shape");
}

Result<Array<double, 2>> plain_exponential(const ArrayView<double, 2>& a, int s) {
    return scale_and_square(a, s, [](Array<double, 2>&, int) {});
}

Result<Scaled> scaled_exponential(std::span<const double> b, std::uint64_t n,
                                  std::span<const triangular::Block> blocks, int s) {
    long power = 0;
    std::vector<triangular::Entry> closed;
    auto e = scale_and_square(square_view(b, n), s, [&](Array<double, 2>& f, int i) {
        if (i < s) power = std::clamp(2 * power, -power_bound, power_bound);
        closed.clear();
        if (!blocks.empty() && i > 0) triangular::closed_forms(b, n, blocks, i, closed);
        const auto place = [&] {
            for (const triangular::Entry& x : closed) f.data()[x.row * n + x.col] = linalg::wide::narrow(linalg::wide::scaled(x.value, -power));
        };
        place();
        const long k = rescale(f, n, closed, power, i > 0);
        power = std::clamp(power + k, -power_bound, power_bound);
        // Closed forms below the normal range at the old scale get their bits back at the new one.
        if (k != 0) place();
    });
    if (!e) return std::unexpected(std::move(e.error()));
    return Scaled{std::move(*e), power};
}

PowerVectors power_vectors(std::span<const double> m, std::uint64_t n) {
    // 2^-900: far below any entry that can matter beside the largest, far above the underflow of
    // its products with A's entries.
    constexpr double floor = 0x1p-900;
    PowerVectors out{std::vector<double>(n * (summed_powers + 1)), {}};
    std::vector<double> y(n, 1.0), next(n);
    out.exponents.push_back(0.0);
    for (std::uint64_t i = 0; i < n; ++i) out.entries[i * (summed_powers + 1)] = 1.0;
    double exponent = 0.0;
    for (int k = 1; k <= summed_powers; ++k) {
        double largest = 0.0;
        for (std::uint64_t i = 0; i < n; ++i) {
            double lane[4] = {0.0, 0.0, 0.0, 0.0};
            std::uint64_t j = 0;
            for (; j + 4 <= n; j += 4)
                for (int l = 0; l < 4; ++l) lane[l] = lane[l] + std::fabs(m[i * n + j + l]) * y[j + l];
            for (int l = 0; j < n; ++j, ++l) lane[l] = lane[l] + std::fabs(m[i * n + j]) * y[j];
            next[i] = (lane[0] + lane[1]) + (lane[2] + lane[3]);
            largest = std::max(largest, next[i]);
        }
        if (largest == 0.0) break;
        const int e = scaling::exponent::ilogb(largest);
        exponent += e;
        out.exponents.push_back(exponent);
        // Raising the entries far below the largest to the floor keeps y an upper bound.
        for (std::uint64_t i = 0; i < n; ++i) {
            y[i] = std::max(scaling::exponent::scalbn(next[i], -e), floor);
            out.entries[i * (summed_powers + 1) + k] = y[i];
        }
    }
    return out;
}

int truncation_halvings(const PowerVectors& powers, std::span<const double> f, std::uint64_t n, int from, int to) {
    constexpr int stride = summed_powers + 1;
    const int count = static_cast<int>(powers.exponents.size());  // |A|^k·1 for k < count
    double largest = 0.0;
    for (double v : f) largest = std::max(largest, std::fabs(v));
    // Nothing to weigh against: an e^A past the range, or one lost below it.
    if (!std::isfinite(largest) || largest == 0.0 || from >= to) return from;
    // z(i, k) = (|F|·|A|^k·1)_i, F taken to a largest entry of 1, in one pass over F.
    const double down = 1.0 / largest;
    std::vector<double> z(n * stride, 0.0);
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j) {
            const double x = std::fabs(f[i * n + j]) * down;
            for (int k = 0; k < count; ++k) z[i * stride + k] = z[i * stride + k] + x * powers.entries[j * stride + k];
        }
    // log2 of z(i, k)/‖F‖∞ with the exponent of |A|^k·1; z(i, 0) is row i's sum.
    double norm = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) norm = std::max(norm, z[i * stride]);
    std::vector<double> log_z(n * stride, -std::numeric_limits<double>::infinity());
    std::array<double, stride> top;
    top.fill(-std::numeric_limits<double>::infinity());
    for (std::uint64_t i = 0; i < n; ++i)
        for (int k = 0; k < count; ++k) {
            const double v = std::log2(z[i * stride + k] / norm) + powers.exponents[k];
            log_z[i * stride + k] = v;
            top[k] = std::max(top[k], v);
        }
    // log2 γ_m with |A|^m·x ≤ γ_m·x for x = |A|^(summed_powers − m)·1 (as stored, floor included).
    std::array<double, stride> log_gamma;
    log_gamma.fill(std::numeric_limits<double>::infinity());
    if (count == stride)
        for (int m = 1; m <= summed_powers; ++m) {
            double ratio = 0.0;
            for (std::uint64_t i = 0; i < n; ++i)
                ratio = std::max(ratio, powers.entries[i * stride + summed_powers] / powers.entries[i * stride + summed_powers - m]);
            log_gamma[m] = std::log2(ratio) + powers.exponents[summed_powers] - powers.exponents[summed_powers - m];
        }
    const auto h = truncation_coefficients();
    const double log_rho = std::log2(reciprocal_root_bound);
    const auto within = [&](int s) {
        double head = 0.0;
        for (std::uint64_t i = 0; i < n; ++i) {
            double row = 0.0;
            for (int k = 13; k < count; k += 2)
                row += std::exp2(std::log2(h[k]) - static_cast<double>(s) * (k - 1) + log_z[i * stride + k]);
            head = std::max(head, row);
        }
        if (count < stride) return head <= unit_roundoff;  // |A| nilpotent: no powers past these
        // Past summed_powers, k = (summed_powers − m) + q·m + r with q ≥ 1 and 0 ≤ r < m, and
        // |h_k| ≤ (12/k)·ρ^k: a geometric series in G = (ρ·2^-s)^m·γ_m for each m, the least taken.
        const double step = log_rho - s;
        double tail = std::numeric_limits<double>::infinity();
        for (int m = 1; m <= summed_powers; ++m) {
            const double g = m * step + log_gamma[m];
            if (!(g < 0.0)) continue;
            double rest = 0.0;
            for (int r = 0; r < m; ++r) rest += std::exp2((summed_powers - m + r) * step + top[summed_powers - m + r]);
            tail = std::min(tail, (12.0 / summed_powers) * std::exp2(s + g) / (1.0 - std::exp2(g)) * rest);
        }
        return head + tail <= unit_roundoff;
    };
    // The bound falls with s: the smallest that passes, `to` where none below it does.
    int lo = from, hi = to;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (within(mid)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

int needed_halvings(const Candidate& candidate) noexcept {
    return candidate.structure ? candidate.block_halvings : candidate.s;
}

int required_saving(std::uint64_t n) noexcept { return std::max(8, scaling::exponent::ceil_log2(n) + 3); }

double negligible_below(std::span<const double> m, std::uint64_t n, int s) {
    double top = -std::numeric_limits<double>::infinity();
    for (std::uint64_t k = 0; k < n; ++k) top = std::max(top, m[k * n + k]);
    return top - static_cast<double>(s) * std::numbers::ln2;
}

int diagonal_need(std::span<const double> m, std::uint64_t n, double cut) {
    double largest = 0.0;
    for (std::uint64_t k = 0; k < n; ++k)
        if (m[k * n + k] >= cut) largest = std::max(largest, std::fabs(m[k * n + k]));
    return halvings(largest);
}

std::optional<Candidate> structured_route(std::span<const double> m, std::uint64_t n, int s) {
    const double cut = negligible_below(m, n, s);
    const int bound = diagonal_need(m, n, cut);
    if (s - bound < required_saving(n)) return std::nullopt;
    std::optional<Candidate> best;
    if (auto structure = triangular::quasi_triangular(m, n)) {
        best = candidate_of(balance::unchanged(m, n), std::move(structure), n, cut);
        // No similarity needs fewer halvings than the diagonal: balancing could only save squarings.
        if (needed_halvings(*best) == bound) return best;
    }
    const std::vector<double> at = transposed(m, n);
    const auto consider = [&](std::span<const std::uint64_t> perm) {
        Candidate c = candidate_of(balance::balance(m, at, n, perm), n, cut);
        if (c.s <= max_halvings && (!best || better(c, *best))) best = std::move(c);
    };
    consider({});
    // An order that isolates nothing is A's own: the same B again.
    const std::vector<std::uint64_t> isolating = balance::isolate(m, at, n).perm;
    for (std::uint64_t k = 0; k < n; ++k)
        if (isolating[k] != k) {
            consider(isolating);
            break;
        }
    if (!best || s - needed_halvings(*best) < required_saving(n)) return std::nullopt;
    return best;
}

Result<Array<double, 2>> structured_exponential(const Candidate& candidate) {
    const std::uint64_t n = candidate.similar.perm.size();
    const bool lower = candidate.structure && candidate.structure->side == triangular::Side::lower;
    // A lower B goes as Bᵀ, upper, with the halvings of B's own norm: e^(Bᵀ) = (e^B)ᵀ.
    const std::vector<double> t = lower ? transposed(candidate.similar.entries, n) : std::vector<double>{};
    const std::span<const double> upper = lower ? std::span<const double>(t) : candidate.similar.entries;
    const std::span<const triangular::Block> blocks =
        candidate.structure ? std::span<const triangular::Block>(candidate.structure->blocks) : std::span<const triangular::Block>{};
    auto e = scaled_exponential(upper, n, blocks, candidate.s);
    if (!e) return std::unexpected(std::move(e.error()));
    std::span<const double> f(e->fraction.data(), e->fraction.len());
    const std::vector<double> back = lower ? transposed(f, n) : std::vector<double>{};
    if (lower) f = back;
    std::vector<double> out = balance::unbalance(f, e->power, candidate.similar);
    // The closed forms of e^B go straight to their place in e^A at the scale D gives them there,
    // not through an entry of e^B that may lie below the normal range.
    std::vector<triangular::Entry> closed;
    triangular::closed_forms(upper, n, blocks, 0, closed);
    const auto& perm = candidate.similar.perm;
    const auto& d = candidate.similar.exponents;
    for (const triangular::Entry& x : closed) {
        const std::uint64_t i = lower ? x.col : x.row, j = lower ? x.row : x.col;
        out[perm[i] * n + perm[j]] = linalg::wide::narrow(linalg::wide::scaled(x.value, static_cast<long>(d[i]) - d[j]));
    }
    return kavrel::domain::error::expect(Array<double, 2>::from_vec({n, n}, std::move(out)),
                                         "invariant: unbalanced exponential storage matches shape");
}

std::optional<Result<Array<double, 2>>> settled_exponential(std::span<const double> m, std::uint64_t n, int s,
                                                           Candidate& candidate) {
    // A dense B must still save what the gate asked of it; a quasi-triangular one may go up to
    // A's own halvings, where its truncation is the plain route's.
    const int limit = candidate.structure ? s : s - required_saving(n);
    std::optional<PowerVectors> powers;
    for (;;) {
        auto e = structured_exponential(candidate);
        if (!e || candidate.s >= s) return e;
        if (!powers) powers = power_vectors(m, n);
        const int t = truncation_halvings(*powers, std::span<const double>(e->data(), e->len()), n, candidate.s, s);
        if (t <= candidate.s) return e;
        if (t > limit) return std::nullopt;
        candidate.s = t;
    }
}

}  // namespace detail

}  // namespace kavrel_ops::application::linalg::matrix_function::exponential
