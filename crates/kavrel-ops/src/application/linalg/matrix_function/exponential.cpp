#include "kavrel_ops/application/linalg/matrix_function/exponential.hpp"

#include <algorithm>
#include <initializer_list>
#include <cmath>
#include <utility>

#include "kavrel/domain/layout/layout.hpp"
#include "kavrel_ops/application/linalg/lu/solvers.hpp"
#include "kavrel_ops/application/linalg/matrix_function/dense.hpp"
#include "kavrel_ops/application/linalg/scaling/exponent.hpp"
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

std::vector<double> transposed(std::span<const double> m, std::uint64_t n) {
    std::vector<double> t(m.size());
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j) t[j * n + i] = m[i * n + j];
    return t;
}

// The halvings of a norm, one past the most for a norm that no halving count brings down.
int halvings(double norm) {
    const auto s = detail::scaling_exponent(norm);
    return s ? *s : detail::max_halvings + 1;
}

// e^B of the candidate's B, by its route.
Result<Array<double, 2>> similar_exponential(const detail::Candidate& candidate, std::uint64_t n) {
    const std::span<const double> b = candidate.similar.entries;
    if (!candidate.structure) return detail::plain_exponential(square_view(b, n), candidate.s);
    if (candidate.structure->side == triangular::Side::upper)
        return detail::triangular_exponential(b, n, candidate.structure->blocks, candidate.s);
    // e^(Bᵀ) = (e^B)ᵀ, with the halvings of B's own norm.
    auto e = detail::triangular_exponential(transposed(b, n), n, candidate.structure->blocks, candidate.s);
    if (e)
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t j = 0; j < i; ++j) std::swap(e->data()[i * n + j], e->data()[j * n + i]);
    return e;
}

detail::Candidate candidate_of(balance::Balanced similar, std::uint64_t n) {
    auto structure = triangular::quasi_triangular(similar.entries, n);
    const int s = halvings(detail::infinity_norm(similar.entries, n));
    int need = s;
    if (structure) {
        // A lower B's blocks are those of Bᵀ.
        const std::vector<double> t =
            structure->side == triangular::Side::upper ? similar.entries : transposed(similar.entries, n);
        need = halvings(triangular::block_norm(t, n, structure->blocks));
    }
    return {std::move(similar), std::move(structure), s, need};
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

Result<Array<double, 2>> triangular_exponential(std::span<const double> t, std::uint64_t n,
                                                std::span<const triangular::Block> blocks, int s) {
    return scale_and_square(square_view(t, n), s, [&](Array<double, 2>& e, int i) {
        triangular::restore(std::span<double>(e.data(), e.len()), t, n, blocks, i);
    });
}

int required_saving(std::uint64_t n) noexcept { return std::max(8, scaling::exponent::ceil_log2(n) + 3); }

bool diagonal_admits_saving(std::span<const double> m, std::uint64_t n, int s) {
    double diagonal = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) diagonal = std::max(diagonal, std::fabs(m[k * n + k]));
    return s - halvings(diagonal) >= required_saving(n);
}

std::optional<Candidate> structured_route(std::span<const double> m, std::uint64_t n, int s) {
    if (!diagonal_admits_saving(m, n, s)) return std::nullopt;
    std::optional<Candidate> best;
    const auto consider = [&](balance::Balanced similar) {
        Candidate c = candidate_of(std::move(similar), n);
        if (!best || c.need < best->need || (c.need == best->need && c.s < best->s)) best = std::move(c);
    };
    if (triangular::quasi_triangular(m, n)) consider(balance::unchanged(m, n));
    consider(balance::balance(m, n, balance::Isolation::none));
    consider(balance::balance(m, n, balance::Isolation::permute));
    if (s - best->need < required_saving(n)) return std::nullopt;
    return best;
}

Result<Array<double, 2>> structured_exponential(const Candidate& candidate) {
    const std::uint64_t n = candidate.similar.perm.size();
    auto e = similar_exponential(candidate, n);
    if (!e) return e;
    std::vector<double> out = balance::unbalance(std::span<const double>(e->data(), e->len()), candidate.similar);
    return kavrel::domain::error::expect(Array<double, 2>::from_vec({n, n}, std::move(out)),
                                         "invariant: unbalanced exponential storage matches shape");
}

}  // namespace detail

}  // namespace kavrel_ops::application::linalg::matrix_function::exponential
