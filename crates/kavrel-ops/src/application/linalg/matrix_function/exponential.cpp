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

// The power of two taken out of the n×n f where its diagonal has left [2^-16, 2^16], 0 (f
// unchanged) otherwise. The diagonal sets the scale: for a triangular B it is e^(2^-i·λ) itself,
// a balanced B has no entries far from it, and no norm of e^A is below it. The largest entry of a
// matrix far from normal can lie much higher; a scale set by it would push the diagonal, and the
// squares of its entries, below the normal range. Moving up, the largest entry stays at 2^256 or
// below, so no square (n·2^512 at the most) overflows; an all-zero diagonal gives the scale to
// the largest entry.
long rescale(Array<double, 2>& f, std::uint64_t n) {
    namespace exponent = scaling::exponent;
    const std::span<double> x(f.data(), f.len());
    double diagonal = 0.0, largest = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) diagonal = std::max(diagonal, std::fabs(x[k * n + k]));
    for (double v : x) largest = std::max(largest, std::fabs(v));
    if (!std::isfinite(largest) || largest == 0.0) return 0;
    if (diagonal == 0.0) diagonal = largest;
    int k = 0;
    if (diagonal > 0x1p16) k = exponent::ilogb(diagonal);
    else if (diagonal < 0x1p-16) k = std::min(0, std::max(exponent::ilogb(diagonal), exponent::ilogb(largest) - 256));
    if (k != 0) exponent::scale_by_power_of_two(x, -k);
    return k;
}

detail::Candidate candidate_of(balance::Balanced similar, std::optional<triangular::Structure> structure,
                               std::uint64_t n, double cut) {
    const int s = halvings(detail::infinity_norm(similar.entries, n));
    const int need = structure ? halvings(triangular::block_norm(similar.entries, n, *structure, cut)) : s;
    return {std::move(similar), std::move(structure), s, need};
}

// Fewer needed halvings first; on a tie the triangular route, whose closed forms are exact, then
// fewer halvings (fewer squarings).
bool better(const detail::Candidate& a, const detail::Candidate& b) {
    if (a.need != b.need) return a.need < b.need;
    if (a.structure.has_value() != b.structure.has_value()) return a.structure.has_value();
    return a.s < b.s;
}

detail::Candidate candidate_of(balance::Balanced similar, std::uint64_t n, double cut) {
    auto structure = triangular::quasi_triangular(similar.entries, n);
    return candidate_of(std::move(similar), std::move(structure), n, cut);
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
    if (const auto route = detail::structured_route(*entries, n, *s)) return detail::structured_exponential(*route);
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
        if (!blocks.empty() && i > 0) {
            triangular::closed_forms(b, n, blocks, i, closed);
            for (const triangular::Entry& x : closed) f.data()[x.row * n + x.col] = linalg::wide::narrow(linalg::wide::scaled(x.value, -power));
        }
        power = std::clamp(power + rescale(f, n), -power_bound, power_bound);
    });
    if (!e) return std::unexpected(std::move(e.error()));
    return Scaled{std::move(*e), power};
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
        if (best->need == bound) return best;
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
    if (!best || s - best->need < required_saving(n)) return std::nullopt;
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

}  // namespace detail

}  // namespace kavrel_ops::application::linalg::matrix_function::exponential
