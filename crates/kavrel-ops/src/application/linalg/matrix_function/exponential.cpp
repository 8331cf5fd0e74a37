#include "kavrel_ops/application/linalg/matrix_function/exponential.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <utility>

#include "kavrel/domain/layout/layout.hpp"
#include "kavrel_ops/application/linalg/lu.hpp"
#include "kavrel_ops/application/linalg/lu/eliminate.hpp"
#include "kavrel_ops/application/linalg/lu/solvers.hpp"
#include "kavrel_ops/application/linalg/matrix_function/dense.hpp"
#include "kavrel_ops/application/linalg/scaling/exponent.hpp"
#include "kavrel_ops/application/linalg/wide.hpp"
#include "kavrel_ops/application/linalg/working.hpp"

namespace kavrel_ops::application::linalg::matrix_function::exponential {

namespace {

using kavrel::domain::layout::Layout;

ArrayView<double, 2> view(const Array<double, 2>& a) { return ArrayView<double, 2>::of(a); }

// c·X for each term in order, summed from the left: ((c0·X0 + c1·X1) + c2·X2) + ..., each product
// and sum rounded as written, in one pass over the entries (the arrays are row-major, of one shape).
Array<double, 2> weighted_sum(std::initializer_list<std::pair<double, const Array<double, 2>*>> terms) {
    const Array<double, 2>& first = *terms.begin()->second;
    std::vector<double> sum(first.len());
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = first.data()[k] * terms.begin()->first;
    for (auto it = terms.begin() + 1; it != terms.end(); ++it) {
        const double c = it->first;
        const double* x = it->second->data();
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = sum[k] + x[k] * c;
    }
    return kavrel::domain::error::expect(Array<double, 2>::from_vec(first.layout.shape, std::move(sum)),
                                         "invariant: weighted sum storage matches shape");
}

// mᵀ of the n×n row-major m, in tiles that keep both sides of a copy in the cache.
template <class T>
std::vector<T> transposed(std::span<const T> m, std::uint64_t n) {
    constexpr std::uint64_t tile = 32;
    std::vector<T> t(m.size());
    for (std::uint64_t i0 = 0; i0 < n; i0 += tile)
        for (std::uint64_t j0 = 0; j0 < n; j0 += tile)
            for (std::uint64_t i = i0; i < std::min(n, i0 + tile); ++i)
                for (std::uint64_t j = j0; j < std::min(n, j0 + tile); ++j) t[j * n + i] = m[i * n + j];
    return t;
}

// How the approximant solves with V − U: lu::solvers::inv and a product (the plain route's
// bits), or one elimination without row interchanges and its substitutions, which D⁻¹·(V − U)·D
// carries out as D⁻¹·(those of V − U)·D, rounding for rounding. A structured route computes in
// whichever D keeps its entries in range, and V − U is diagonally dominant by rows (‖I − (V − U)‖∞
// ≤ 0.28 for ‖As‖∞ ≤ 0.5) in the D of its least norm, where the elimination needs no interchange.
enum class Solve : std::uint8_t { pivoted, in_place };

// (V − U)⁻¹·(V + U) without row interchanges: the columns of V + U substituted together.
Array<double, 2> unpivoted_quotient(const Array<double, 2>& q, const Array<double, 2>& p) {
    const std::uint64_t n = q.layout.shape[0];
    lu::LuDecomposition f{q, std::vector<std::uint64_t>(n), 1};
    const std::span<double> w(f.lu.data(), f.lu.len());
    for (std::uint64_t k = 0; k + 1 < n; ++k) lu::eliminate::eliminate_below_pivot(w, n, k, n);
    std::vector<double> columns = transposed(std::span<const double>(p.data(), p.len()), n);
    f.solve_columns_in_place(columns, n);
    return kavrel::domain::error::expect(Array<double, 2>::from_vec({n, n}, transposed(std::span<const double>(columns), n)),
                                         "invariant: quotient storage matches shape");
}

// The [6/6] Padé approximant E = (V − U)⁻¹·(V + U) of e^As for ‖As‖ ≤ 0.5, with V the even and
// U the odd part of the numerator.
Result<Array<double, 2>> pade_approximant(const Array<double, 2>& as, Solve solve) {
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
    if (solve == Solve::in_place) return unpivoted_quotient(q, p);
    auto r = lu::solvers::inv(view(q));
    if (!r) return std::unexpected(std::move(r.error()));
    return dense::mul(view(*r), view(p));
}

// The approximant of e^(2^-s·A), squared s times.
Result<Array<double, 2>> scale_and_square(const ArrayView<double, 2>& a, int s) {
    // 2^-s is exact down to 2^-1023 (subnormal).
    auto e = pade_approximant(dense::scale(a, std::ldexp(1.0, -s)), Solve::pivoted);
    if (!e) return e;
    for (int i = s - 1; i >= 0; --i) {
        auto square = dense::mul(view(*e), view(*e));
        if (!square) return square;
        *e = std::move(*square);
    }
    return e;
}

ArrayView<double, 2> square_view(std::span<const double> m, std::uint64_t n) {
    return kavrel::domain::error::expect(
        ArrayView<double, 2>::from_parts(m.data(), m.size(),
                                         Layout<2>{{n, n}, {static_cast<std::int64_t>(n), 1}, 0}),
        "invariant: square buffer covers its layout");
}

// The halvings of a norm, one past the most for a norm that no halving count brings down.
int halvings(double norm) {
    const auto s = detail::scaling_exponent(norm);
    return s ? *s : detail::beyond_halvings;
}

// The bound of |power| in 2^power·F: 2^±2^40 is far beyond any float64 result, and doubling it
// once per squaring stays within a long.
constexpr long power_bound = 1L << 40;

// The exponent below which rescale keeps f's entries and its bound of the next square's: 2^1020
// leaves room for the rounding of the products and sums the bound leaves out.
constexpr long square_exponent_limit = 1020;

// The least exponent of F's diagonal at which a square can still be formed at one scale: the
// products of two entries at the diagonal's scale, the near-diagonal entries of the square, keep
// their 53 bits (2^-968 is 2^54 times the least normal value). In a chain held at the scale of its
// far entries, the entries next to the diagonal are such products.
constexpr long least_diagonal_exponent = -484;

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

// The power of two rescale takes out of F, and whether F can be held at one scale for the square
// that follows.
struct Rescale {
    long shift;
    bool held;
};

// The power of two to take out of the n×n f where its diagonal has left [2^-16, 2^16], or where f
// or its next square could pass the range; 0 otherwise. f stands for 2^-power·e^(2^-i·B); the
// closed forms of that, already written over f, give the diagonal with their own values, which f
// may hold only below the range. The diagonal sets the scale: for a triangular B it is
// e^(2^-i·λ) itself, a balanced B has no entries far from it, and no norm of e^A is below it.
// The largest entry of a matrix far from normal can lie much higher; a scale set by it would push
// the diagonal, and the products of the small entries, below the normal range. Where a square
// follows, the scale moves towards the diagonal's only as far up as that square stays in range by
// square_exponent's bound, and moves below it as far as the bound needs: in a chain λ·I + c·N,
// e^(t·A) leaves the range near t = 2/|λ| (c²·t²/2·e^(λ·t)) though e^A is finite. Where that
// would take the diagonal below 2^least_diagonal_exponent, F is not held (no shift). After the
// last square a move up stops with the largest entry at 2^256. An all-zero diagonal gives the
// scale to the largest entry.
Rescale rescale_of(std::span<const double> x, std::uint64_t n, std::span<const triangular::Entry> closed, long power,
                   bool squares_follow) {
    namespace wide = linalg::wide;
    double largest = 0.0, own_diagonal = 0.0;
    for (double v : x) largest = std::max(largest, std::fabs(v));
    for (std::uint64_t k = 0; k < n; ++k) own_diagonal = std::max(own_diagonal, std::fabs(x[k * n + k]));
    if (!std::isfinite(largest) || largest == 0.0) return {0, true};
    Wide diagonal = wide::of(own_diagonal);
    if (!closed.empty()) {
        Wide value = wide::of(0.0);
        for (const triangular::Entry& c : closed)
            if (c.row == c.col && wide::greater_magnitude(c.value, value)) value = c.value;
        diagonal = wide::scaled(value, -power);
    }
    const int top = scaling::exponent::ilogb(largest);
    const bool has_diagonal = diagonal.m != 0.0;
    if (!has_diagonal) diagonal = wide::of(largest);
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
    if (squares_follow && has_diagonal && diagonal.e - k < least_diagonal_exponent) return {0, false};
    return {std::clamp(k, -scaling::exponent::out_of_range_shift, scaling::exponent::out_of_range_shift), true};
}

// F·F in the unbounded exponent, each entry an eight-lane dot product (linalg::wide::sub_dot).
std::vector<Wide> wide_square(std::span<const Wide> f, std::uint64_t n) {
    const std::vector<Wide> t = transposed(f, n);
    std::vector<Wide> out(f.size());
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j)
            out[i * n + j] = linalg::wide::negated(linalg::wide::sub_dot(linalg::wide::of(0.0), &f[i * n], &t[j * n], n));
    return out;
}

// The moduli |1/z| of the roots z of the approximant's numerator, three conjugate pairs, each
// rounded up: the nearest are −8.4967 ± 1.7350i, of modulus 8.67205.
constexpr std::array<double, 3> reciprocal_root_moduli = {0.11532, 0.109494, 0.097103};

// The truncation error truncation_halvings accepts at s halvings, over ‖e^A‖_F: 2^(s−3)·u. The
// specified route accepts |h_13|·2^-13·2^s ≈ 2^(s−2.4)·u at the same halvings, in norm (‖X‖ up to
// 1/2); a structured route accepts less, in every entry its bound reaches.
double accepted_truncation(int s) { return std::ldexp(0x1p-53, s - 3); }

constexpr int max_summed_powers = detail::max_summed_powers;

// |h_k| for k ≤ max_summed_powers (zero below 13 and for even k), h(x) = log r(x) − x for the
// approximant r(x) = p(x)/p(−x). With p(x) = Π (1 − w·x) over its reciprocal roots w,
// log r(x) = −2·Σ S_k·x^k/k over odd k, S_k = Σ w^k by Newton's identities on p's coefficients.
std::array<double, max_summed_powers + 1> truncation_coefficients() {
    const auto p = detail::pade_coefficients();
    std::array<double, max_summed_powers + 1> power_sum{}, h{};
    for (int k = 1; k <= max_summed_powers; ++k) {
        double sum = k <= 6 ? -k * p[k] : 0.0;
        for (int j = 1; j <= std::min(k - 1, 6); ++j) sum = sum - p[j] * power_sum[k - j];
        power_sum[k] = sum;
        if (k >= 13 && k % 2 == 1) h[k] = 2.0 * std::fabs(sum) / k;
    }
    return h;
}

// 2^k for −1022 ≤ k ≤ 1023.
double two_to(int k) { return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52); }

// A positive ratio significand·2^exponent with its significand in [1, 2), ordered as its value.
struct Ratio {
    int exponent;
    double significand;
    bool operator<(const Ratio& o) const { return exponent != o.exponent ? exponent < o.exponent : significand < o.significand; }
};

// The exponent of a zero in PowerVectors: a sum with it lies below absent_exponent / 2, a sum of
// two exponents of non-zero values (at most 2^16 in magnitude) far above.
constexpr int absent_exponent = -(1 << 28);

// x as a significand in [1, 2) and an exponent of its own (absent_exponent for a zero).
void split(Wide x, double& significand, int& exponent) {
    significand = x.m;
    exponent = x.m == 0.0 ? absent_exponent : static_cast<int>(x.e);
}

// Σ x[j]·y[j] over j < n for non-negative x and y given as significands and exponents, as one
// value with an exponent of its own: the terms taken to the largest, those more than 2^1022 below
// it raised to that (an upper bound, nothing lost to underflow), summed from the left. One pass:
// a term above the largest so far takes the sum down to its own exponent first.
Wide magnitude_dot(const double* xs, const int* xe, const double* ys, const int* ye, std::uint64_t n) {
    int top = absent_exponent;
    double sum = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
        const int e = xe[j] + ye[j];
        if (e < absent_exponent / 2) continue;  // a zero factor
        if (e > top) {
            sum = sum * two_to(std::max(top - e, -1022));
            top = e;
        }
        sum = sum + (xs[j] * ys[j]) * two_to(std::max(e - top, -1022));
    }
    if (top == absent_exponent) return linalg::wide::of(0.0);
    // sum is at least 1 (the largest term's significand product) and below 4n: normal.
    const auto bits = std::bit_cast<std::uint64_t>(sum);
    const int field = static_cast<int>(bits >> 52) - 1023;
    return {std::bit_cast<double>((bits & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{1023} << 52)), static_cast<long>(top) + field};
}

// Bounds of log2 of a non-negative Wide without a logarithm (−infinity for zero): with x = m·2^e,
// m in [1, 2), log2 m lies between m − 1 and m − 1 + 0.0861 (the chord under the concave log2,
// and the chord raised by its largest gap, at m = 1/ln 2).
double log2_below(double significand, long exponent) {
    return significand == 0.0 ? -std::numeric_limits<double>::infinity()
                              : static_cast<double>(exponent) + (significand - 1.0);
}
double log2_above(double significand, long exponent) { return log2_below(significand, exponent) + 0.0861; }
double log2_above(Wide x) { return log2_above(x.m, x.e); }

}  // namespace

Result<Array<double, 2>> matrix_exponential(const ArrayView<double, 2>& a) {
    std::vector<double> copy;
    auto entries = detail::finite_entries(a, copy);
    if (!entries) return std::unexpected(std::move(entries.error()));
    const std::uint64_t n = a.rows();
    if (n == 0)
        return kavrel::domain::error::expect(Array<double, 2>::from_vec({0, 0}, {}), "empty shape matches empty vec");
    const auto s = detail::scaling_exponent(detail::infinity_norm(*entries, n));
    if (auto route = detail::structured_route(*entries, n, s ? *s : detail::beyond_halvings))
        if (auto e = detail::settled_exponential(*entries, n, *route)) return std::move(*e);
    if (!s) return std::unexpected(std::move(s.error()));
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
    if (!std::isfinite(norm)) return kavrel::domain::error::storage_error("matrix exponential scaling exponent overflow");
    // Most of the halvings at once (a power of two scales a normal value exactly, as that many
    // single halvings do), the last one or two by the loop.
    int s = norm > 0.5 ? std::min(std::max(0, scaling::exponent::ilogb(norm) - 1), max_halvings) : 0;
    double t = scaling::exponent::scalbn(norm, -s);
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

Result<Array<double, 2>> plain_exponential(const ArrayView<double, 2>& a, int s) { return scale_and_square(a, s); }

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

std::optional<Route> structured_route(std::span<const double> m, std::uint64_t n, int s) {
    const double cut = negligible_below(m, n, s);
    const int saving = required_saving(n);
    if (s - diagonal_need(m, n, cut) < saving) return std::nullopt;
    const std::vector<double> at = transposed(m, n);
    // Isolated eigenvalues moved to the ends: a permuted triangular A becomes triangular, and a
    // quasi-triangular one stays so (its 2×2 blocks are never isolated, and keep their order
    // between the ends).
    std::vector<std::uint64_t> perm = balance::isolate(m, at, n).perm;
    bool moved = false;
    for (std::uint64_t k = 0; k < n; ++k) moved = moved || perm[k] != k;
    std::vector<double> permuted;
    if (moved) {
        permuted.resize(m.size());
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t j = 0; j < n; ++j) permuted[i * n + j] = m[perm[i] * n + perm[j]];
    } else {
        perm.clear();  // A's own order: nothing to permute
    }
    const std::span<const double> ordered = moved ? std::span<const double>(permuted) : m;
    // B in range first: a quasi-triangular one scaled in one pass, a dense one balanced. A
    // quasi-triangular B needs the halvings of its blocks, which no diagonal similarity changes;
    // where the diagonal's scale cut a step of a dense one short, its least norm from there on.
    std::optional<triangular::Structure> structure = triangular::quasi_triangular(ordered, n);
    balance::Balanced work = structure ? triangular::scaled_to_diagonal(m, n, perm, *structure)
                                       : balance::balance(m, at, n, perm, balance::Shrink::to_diagonal);
    int need = 0;
    if (structure) {
        need = halvings(triangular::block_norm(ordered, n, *structure, cut));
    } else {
        const balance::Balanced further =
            work.stopped ? balance::balanced_further(work, balance::Shrink::to_meet) : balance::Balanced{};
        const balance::Balanced& least = work.stopped ? further : work;
        need = halvings(infinity_norm(least.entries, n));
        if (!least.settled && s - need < saving) need = perron_halvings(least.entries, n, need);
    }
    if (s - need < saving) return std::nullopt;
    const int limit = structure ? std::min(s, max_halvings) : s - 1;
    const int first = structure ? std::min(need + scaling::exponent::ceil_log2(n), limit)
                                : std::max(need, halvings(infinity_norm(work.entries, n)) - working_range_halvings);
    if (first > limit) return std::nullopt;
    return Route{std::move(work), std::move(structure), need, first, limit};
}

bool above_perron_root(std::span<const double> b, std::uint64_t n, double sigma) {
    std::vector<double> w(b.size());
    for (std::size_t k = 0; k < b.size(); ++k) w[k] = -std::fabs(b[k]);
    for (std::uint64_t i = 0; i < n; ++i) w[i * n + i] = sigma - std::fabs(b[i * n + i]);
    for (std::uint64_t k = 0; k < n; ++k) {
        if (!(w[k * n + k] > 0.0)) return false;
        lu::eliminate::eliminate_below_pivot(w, n, k, n);
    }
    return true;
}

int perron_halvings(std::span<const double> b, std::uint64_t n, int norm_halvings) {
    double diagonal = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) diagonal = std::max(diagonal, std::fabs(b[k * n + k]));
    int lo = std::min(halvings(diagonal), norm_halvings), hi = norm_halvings;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (above_perron_root(b, n, std::ldexp(0.5, mid))) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

Result<std::vector<Wide>> exponential_entries(std::span<const double> b, std::uint64_t n,
                                              std::span<const triangular::Block> blocks, int s) {
    namespace wide = linalg::wide;
    auto approximant = pade_approximant(dense::scale(square_view(b, n), std::ldexp(1.0, -s)), Solve::in_place);
    if (!approximant) return std::unexpected(std::move(approximant.error()));
    Array<double, 2> f = std::move(*approximant);
    long power = 0;
    std::vector<triangular::Entry> closed;
    const auto place = [&] {
        for (const triangular::Entry& x : closed) f.data()[x.row * n + x.col] = wide::narrow(wide::scaled(x.value, -power));
    };
    // The closed forms of e^(2^-i·B) over f, then f at the scale its next square needs; false
    // where no one scale holds it (f and its power unchanged but for the closed forms).
    const auto settle = [&](int i) {
        closed.clear();
        if (!blocks.empty() && i > 0) triangular::closed_forms(b, n, blocks, i, closed);
        place();
        const Rescale r = rescale_of(std::span<const double>(f.data(), f.len()), n, closed, power, i > 0);
        if (!r.held) return false;
        if (r.shift != 0) {
            scaling::exponent::scale_by_power_of_two(std::span<double>(f.data(), f.len()), static_cast<int>(-r.shift));
            power = std::clamp(power + r.shift, -power_bound, power_bound);
            // Closed forms below the normal range at the old scale get their bits back at the new one.
            place();
        }
        return true;
    };
    int i = s;
    bool held = settle(i);
    while (held && i > 0) {
        auto square = dense::mul(view(f), view(f));
        if (!square) return std::unexpected(std::move(square.error()));
        f = std::move(*square);
        power = std::clamp(2 * power, -power_bound, power_bound);
        --i;
        held = settle(i);
    }
    std::vector<Wide> e(f.len());
    for (std::size_t k = 0; k < e.size(); ++k) e[k] = wide::scaled(wide::of(f.data()[k]), power);
    const auto place_exactly = [&](int at) {
        closed.clear();
        if (!blocks.empty()) triangular::closed_forms(b, n, blocks, at, closed);
        for (const triangular::Entry& x : closed) e[x.row * n + x.col] = x.value;
    };
    // Where one power of two can no longer hold F, the rest of the squares in the unbounded exponent.
    while (i > 0) {
        e = wide_square(e, n);
        --i;
        place_exactly(i);
    }
    place_exactly(0);
    return e;
}

Result<Array<double, 2>> structured_exponential(const Route& route) {
    const std::uint64_t n = route.similar.perm.size();
    const bool lower = route.structure && route.structure->side == triangular::Side::lower;
    // A lower B goes as Bᵀ, upper: e^(Bᵀ) = (e^B)ᵀ.
    const std::vector<double> t = lower ? transposed(std::span<const double>(route.similar.entries), n) : std::vector<double>{};
    const std::span<const double> upper = lower ? std::span<const double>(t) : route.similar.entries;
    const std::span<const triangular::Block> blocks =
        route.structure ? std::span<const triangular::Block>(route.structure->blocks) : std::span<const triangular::Block>{};
    auto e = exponential_entries(upper, n, blocks, route.s);
    if (!e) return std::unexpected(std::move(e.error()));
    if (lower) *e = transposed(std::span<const Wide>(*e), n);
    return kavrel::domain::error::expect(Array<double, 2>::from_vec({n, n}, balance::unbalance(*e, route.similar)),
                                         "invariant: unbalanced exponential storage matches shape");
}

int summed_powers_of(std::uint64_t n) noexcept {
    return static_cast<int>(std::clamp<std::uint64_t>(n + 2, min_summed_powers, max_summed_powers));
}

PowerVectors power_vectors(std::span<const double> m, std::uint64_t n) {
    namespace wide = linalg::wide;
    std::vector<double> as(m.size());
    std::vector<int> ae(m.size());
    for (std::size_t k = 0; k < m.size(); ++k) split(wide::of(std::fabs(m[k])), as[k], ae[k]);
    const int most = summed_powers_of(n);
    PowerVectors out{std::vector<double>(n, 1.0), std::vector<int>(n, 0), 1, most};
    out.significands.reserve(n * (most + 1));
    out.exponents.reserve(n * (most + 1));
    for (int k = 1; k <= most; ++k) {
        const std::size_t last = static_cast<std::size_t>(k - 1) * n;
        bool zero = true;
        // The least and largest ratio to the last power, as significand in [1, 2) and exponent,
        // for the test of a settled shape below.
        Ratio least{std::numeric_limits<int>::max(), 1.0}, largest{std::numeric_limits<int>::min(), 1.0};
        bool ratios = true;
        for (std::uint64_t i = 0; i < n; ++i) {
            const Wide y = magnitude_dot(&as[i * n], &ae[i * n], &out.significands[last], &out.exponents[last], n);
            zero = zero && y.m == 0.0;
            double ys;
            int ye;
            split(y, ys, ye);
            out.significands.push_back(ys);
            out.exponents.push_back(ye);
            if (out.significands[last + i] == 0.0) continue;  // then so is y
            if (ys == 0.0) {
                ratios = false;
                continue;
            }
            Ratio r{ye - out.exponents[last + i], ys / out.significands[last + i]};
            if (r.significand < 1.0) {
                r.significand = 2.0 * r.significand;
                --r.exponent;
            }
            if (largest < r) largest = r;
            if (r < least) least = r;
        }
        if (zero) {
            out.significands.resize(last + n);
            out.exponents.resize(last + n);
            break;
        }
        ++out.count;
        // Every ratio within 2^-8 of the others: the shape has settled and the powers past this
        // one grow by the same factor, which the tail's γ_1 holds to that accuracy.
        if (k >= 2 && ratios &&
            (largest.exponent == least.exponent
                 ? largest.significand <= least.significand * (1.0 + 0x1p-8)
                 : largest.exponent == least.exponent + 1 && 2.0 * largest.significand <= least.significand * (1.0 + 0x1p-8))) {
            out.summed = k;
            break;
        }
    }
    return out;
}

int truncation_halvings(const PowerVectors& powers, std::span<const double> f, std::uint64_t n, int from, int to) {
    namespace wide = linalg::wide;
    constexpr int stride = max_summed_powers + 1;
    const int summed = powers.summed;
    const int count = powers.count;  // |A|^k·1 for k < count
    double largest = 0.0;
    for (double v : f) largest = std::max(largest, std::fabs(v));
    // Nothing to weigh against: an e^A past the range, or one lost below it.
    if (!std::isfinite(largest) || largest == 0.0 || from > to) return from;
    // c = |F|ᵀ·1 over ‖F‖_F, both with F taken to a largest entry of 1, so that log ζ_k below is
    // log2 of cᵀ·|A|^k·1 over ‖F‖_F.
    const double down = 1.0 / largest;
    std::vector<double> column(n, 0.0);
    double squares = 0.0;
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j) {
            const double x = std::fabs(f[i * n + j]) * down;
            column[j] = column[j] + x;
            squares = squares + x * x;
        }
    const double frobenius = std::sqrt(squares);
    std::vector<double> cs(n);
    std::vector<int> ce(n);
    for (std::uint64_t j = 0; j < n; ++j) split(wide::of(column[j] / frobenius), cs[j], ce[j]);
    std::array<double, stride> log_zeta;
    log_zeta.fill(-std::numeric_limits<double>::infinity());
    for (int k = 0; k < count; ++k)
        log_zeta[k] = log2_above(magnitude_dot(cs.data(), ce.data(), &powers.significands[k * n], &powers.exponents[k * n], n));
    // log2 γ_m with |A|^m·x ≤ γ_m·x for x = |A|^(summed − m)·1, bounded above.
    std::array<double, stride> log_gamma;
    log_gamma.fill(std::numeric_limits<double>::infinity());
    if (count == summed + 1)
        for (int m = 1; m <= summed; ++m) {
            double ratio = -std::numeric_limits<double>::infinity();
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::size_t x = (summed - m) * n + i, y = summed * n + i;
                if (powers.significands[x] == 0.0) continue;  // then (|A|^K·1)_i is zero as well
                ratio = std::max(ratio, log2_above(powers.significands[y], powers.exponents[y]) -
                                            log2_below(powers.significands[x], powers.exponents[x]));
            }
            log_gamma[m] = ratio;
        }
    // log2 |h_k| (−infinity where h_k is zero).
    static const std::array<double, stride> log_h = [] {
        const auto h = truncation_coefficients();
        std::array<double, stride> l;
        for (int k = 0; k < stride; ++k) l[k] = std::log2(h[k]);
        return l;
    }();
    static const double log_rho = std::log2(reciprocal_root_moduli[0]);
    static const std::array<double, stride> log_m = [] {
        std::array<double, stride> l{};
        for (int m = 1; m < stride; ++m) l[m] = std::log2(static_cast<double>(m));
        return l;
    }();
    // log2 of C_K with |h_k| ≤ C_K·ρ^k for every k > max(K, 12): S_k sums the k-th powers of
    // three conjugate pairs, so |h_k| = 2·|S_k|/k ≤ (4/k)·Σ ρ_j^k ≤ (4/k1)·(1 + Σ (ρ_j/ρ)^k1)·ρ^k
    // from k1 = max(K, 12) + 1 on.
    static const std::array<double, stride> log_tail_constant = [] {
        std::array<double, stride> l{};
        const auto& w = reciprocal_root_moduli;
        for (int k = 1; k < stride; ++k) {
            const int k1 = std::max(k, 12) + 1;
            l[k] = std::log2(4.0 / k1 * (1.0 + std::pow(w[1] / w[0], k1) + std::pow(w[2] / w[0], k1)));
        }
        return l;
    }();
    const auto within = [&](int s) {
        double head = 0.0;
        for (int k = 13; k < count; k += 2)
            head += std::exp2(log_h[k] - static_cast<double>(s) * (k - 1) + log_zeta[k]);
        if (count <= summed) return head <= accepted_truncation(s);  // |A| nilpotent: no powers past these
        // Past K, k = (K − m) + q·m + r with q ≥ 1 and 1 ≤ r ≤ m, once each: a geometric series
        // in G = (ρ·2^-s)^m·γ_m for each m, the least taken, its m terms in r bounded by m times
        // the largest, and only from k = 13 on (h_k is zero below): from q ≥ ⌈(13 − K)/m⌉. In
        // log2, with 1/(1 − G) ≤ 16/15 where G ≤ 1/16.
        const double step = log_rho - s;
        double log_tail = std::numeric_limits<double>::infinity();
        double largest_term = -std::numeric_limits<double>::infinity();
        for (int m = 1; m <= summed; ++m) {
            largest_term = std::max(largest_term, (summed - m + 1) * step + log_zeta[summed - m + 1]);
            const double g = m * step + log_gamma[m];
            if (!(g < 0.0)) continue;
            const int first_q = std::max(1, (13 - summed + m - 1) / m);
            const double series = first_q * g + (g <= -4.0 ? 0.0931 : -std::log2(1.0 - std::exp2(g)));
            log_tail = std::min(log_tail, log_tail_constant[summed] + s + log_m[m] + largest_term + series);
        }
        return head + std::exp2(log_tail) <= accepted_truncation(s);
    };
    if (within(from)) return from;
    // The bound falls with s: the least that passes, to + 1 where none up to `to` does.
    int lo = from + 1, hi = to + 1;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (within(mid)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

std::optional<Result<Array<double, 2>>> settled_exponential(std::span<const double> m, std::uint64_t n, Route& route) {
    std::optional<PowerVectors> powers;
    for (;;) {
        auto e = structured_exponential(route);
        if (!e) return std::nullopt;
        if (route.structure && route.s >= route.limit) return e;
        if (!powers) powers = power_vectors(m, n);
        int t = truncation_halvings(*powers, std::span<const double>(e->data(), e->len()), n, route.s, route.limit);
        if (t <= route.s) return e;
        if (t > route.limit) {
            if (!route.structure) return std::nullopt;
            t = route.limit;
        }
        route.s = t;
    }
}

}  // namespace detail

}  // namespace kavrel_ops::application::linalg::matrix_function::exponential
