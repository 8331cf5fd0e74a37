// The linear systems solved with a factor, for the LU (lu::solvers) and the Cholesky factor alike:
// the solution vector and the right-hand side read through its view, the unit columns of an
// inverse in groups, the plain substitutions as a range::attempt with their fallback, and the
// triangular solves of that fallback in the unbounded exponent (see linalg/range.hpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kavrel/application/array/types.hpp"
#include "kavrel/application/view/immutable.hpp"
#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/range.hpp"
#include "kavrel_ops/application/linalg/wide.hpp"
#include "kavrel_ops/domain/tuning.hpp"
#include "kavrel_ops/infrastructure/parallel.hpp"

namespace kavrel_ops::application::linalg::systems {

using kavrel::application::array::types::Array;
using kavrel::application::view::immutable::ArrayView;
using kavrel::domain::error::Result;
using linalg::wide::Wide;

// A zero-filled solution vector of order n, then the length test of the right-hand side b:
// ShapeMismatch lhs [len(b)], rhs [n]. No element of b is read.
[[nodiscard]] Result<Array<double, 1>> solution_vector(std::uint64_t n, const ArrayView<double, 1>& b);

// Element i of a one-axis view. Requires: i below its length.
[[nodiscard]] double element(const ArrayView<double, 1>& v, std::uint64_t i);

namespace detail {
// fill(j, x_j), then wide(x_j), for every system j, the systems shared over the executor.
template <class Fill, class WideSolve>
void solve_each(std::span<double> x, std::size_t count, const Fill& fill, const WideSolve& wide) {
    const std::size_t n = x.size() / count;
    infrastructure::parallel::schedule_unit_ranges(count, n * n * sizeof(Wide), [&](std::uint64_t first, std::uint64_t c) {
        for (std::size_t j = first; j < first + c; ++j) {
            fill(j, x.subspan(j * n, n));
            wide(x.subspan(j * n, n));
        }
    });
}

// True where the right-hand side of every one of the `count` systems of order n, filled again,
// has a largest magnitude of at least `floor`.
template <class Fill>
bool right_hand_sides_reach(std::size_t n, std::size_t count, const Fill& fill, double floor) {
    std::vector<double> b(n);
    for (std::size_t j = 0; j < count; ++j) {
        fill(j, std::span<double>(b));
        double top = 0.0;
        for (const double v : b) top = std::max(top, std::fabs(v));
        if (!(top >= floor)) return false;
    }
    return true;
}
}  // namespace detail

// `count` systems stored one after another in x (n entries each), fill(j, x_j) writing the
// right-hand side of system j. solve_watched: all filled, then substituted together by
// plain(x, count) as a range::attempt, whose underflow is harmless where every right-hand side
// reaches floor() (range::substitution_underflow_floor of the factor, called only then); its
// fallback takes make_wide(), the fallback's solver (made on the calling thread), and fills and
// solves each system again with it in the unbounded exponent, which leaves x_j rounded once.
// solve_wide: each system straight by wide(x_j), for factors that are the fallback's own. The
// systems of the fallback run at once on the executor: fill and the solver are called
// concurrently for distinct systems.
template <class Fill, class Plain, class MakeWide, class Floor>
void solve_watched(std::span<double> x, std::size_t count, Fill&& fill, Plain&& plain, MakeWide&& make_wide,
                   Floor&& floor) {
    const std::size_t n = x.size() / count;
    for (std::size_t j = 0; j < count; ++j) fill(j, x.subspan(j * n, n));
    range::attempt([&] { plain(x, count); }, [&] { detail::solve_each(x, count, fill, make_wide()); },
                   [&] { return detail::right_hand_sides_reach(n, count, fill, floor()); });
}

template <class Fill, class WideSolve>
void solve_wide(std::span<double> x, std::size_t count, Fill&& fill, WideSolve&& wide) {
    detail::solve_each(x, count, fill, wide);
}

// The solve(x, count, fill) of solve_vector and solve_unit_columns with A's factor f, the plain
// one (Plain, whose solve_columns_in_place are the plain substitutions) or the fallback's own
// (WideFactor). The plain factor's substitutions run by solve_watched, with floor_of(plain) their
// underflow floor, made on the first group that underflows and kept, and a fallback solving with
// widen(plain), made on the first group that needs it and kept. The fallback's factor runs the
// same way as narrowed(wide), the plain factor holding its values, where every one of them is a
// float64 (its substitutions then raise a flag only where a group needs the unbounded exponent);
// otherwise each system straight by solve_wide. wide_solve(factor, x_j) solves one system in the
// unbounded exponent and rounds it once.
template <class Plain, class WideFactor, class Widen, class Narrowed, class WideSolve, class FloorOf>
class FactorSystems {
public:
    FactorSystems(const std::variant<Plain, WideFactor>& f, Widen widen, Narrowed narrowed, WideSolve wide_solve,
                  FloorOf floor_of)
        : f_(f), widen_(widen), narrowed_of_(narrowed), wide_solve_(wide_solve), floor_of_(floor_of) {}

    template <class Fill>
    void operator()(std::span<double> x, std::size_t count, const Fill& fill) {
        const auto* wide = std::get_if<WideFactor>(&f_);
        if (!wide) {
            watched(std::get<Plain>(f_), x, count, fill, [this](const Plain& plain) -> const WideFactor& {
                if (!widened_) widened_ = widen_(plain);
                return *widened_;
            });
            return;
        }
        if (!narrowed_) narrowed_ = narrowed_of_(*wide);
        if (!*narrowed_) {
            solve_wide(x, count, fill, [&](std::span<double> v) { wide_solve_(*wide, v); });
            return;
        }
        watched(**narrowed_, x, count, fill, [wide](const Plain&) -> const WideFactor& { return *wide; });
    }

private:
    // The plain substitutions with `plain` by solve_watched, the fallback solving with
    // wide_of(plain).
    template <class Fill, class WideOf>
    void watched(const Plain& plain, std::span<double> x, std::size_t count, const Fill& fill, WideOf&& wide_of) {
        solve_watched(
            x, count, fill, [&](std::span<double> v, std::size_t c) { plain.solve_columns_in_place(v, c); },
            [&] { return [this, &w = wide_of(plain)](std::span<double> v) { wide_solve_(w, v); }; },
            [&] {
                if (!floor_) floor_ = floor_of_(plain);
                return *floor_;
            });
    }

    const std::variant<Plain, WideFactor>& f_;
    Widen widen_;
    Narrowed narrowed_of_;
    WideSolve wide_solve_;
    FloorOf floor_of_;
    std::optional<std::optional<Plain>> narrowed_;  // tried once, for a fallback's factor
    std::optional<WideFactor> widened_;
    std::optional<double> floor_;
};

// solution_vector(n, b), then solve(x, 1, fill) with x[i] = b[index(i)]; solve is a
// FactorSystems or the like.
template <class Index, class Solve>
[[nodiscard]] Result<Array<double, 1>> solve_vector(std::uint64_t n, const ArrayView<double, 1>& b, Index&& index,
                                                    Solve&& solve) {
    auto x = solution_vector(n, b);
    if (!x) return x;
    const auto fill = [&](std::size_t, std::span<double> out) {
        for (std::uint64_t i = 0; i < n; ++i) out[i] = element(b, index(i));
    };
    solve(std::span<double>(x->data(), static_cast<std::size_t>(n)), std::size_t{1}, fill);
    return x;
}

// The n×n row-major matrix whose column j solves the right-hand side with entries
// unit(i, j) ? 1.0 : 0.0, by solve(x, count, fill) on groups of tuning::solve_group_columns
// columns: a group whose plain substitutions raise a flag that matters is solved again in the
// unbounded exponent, the others keep their plain results.
template <class Unit, class Solve>
[[nodiscard]] std::vector<double> solve_unit_columns(std::size_t n, Unit&& unit, Solve&& solve) {
    constexpr std::size_t group = kavrel_ops::domain::tuning::solve_group_columns;
    std::vector<double> result(n * n);
    std::vector<double> r(std::min(n, group) * n);
    for (std::size_t first = 0; first < n; first += group) {
        const std::size_t count = std::min(group, n - first);
        const auto fill = [&](std::size_t column, std::span<double> out) {
            for (std::size_t i = 0; i < n; ++i) out[i] = unit(i, first + column) ? 1.0 : 0.0;
        };
        solve(std::span<double>(r.data(), count * n), count, fill);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < count; ++c) result[i * n + first + c] = r[c * n + i];
    }
    return result;
}

// The triangular solves in the unbounded exponent, in place on x, for the n×n row-major factor f:
// with its lower triangle (its diagonal taken as 1 where `unit`), with its upper triangle and
// diagonal, and with the transpose of its lower triangle and diagonal. Each entry subtracts its
// terms in ascending order, one fma each, then divides by the diagonal; out[i] is x[i] rounded
// once to float64 from that division.
void wide_lower_solve(std::span<const Wide> f, std::uint64_t n, bool unit, std::span<Wide> x) noexcept;
void wide_upper_solve(std::span<const Wide> f, std::uint64_t n, std::span<Wide> x, std::span<double> out) noexcept;
void wide_lower_transposed_solve(std::span<const Wide> f, std::uint64_t n, std::span<Wide> x,
                                 std::span<double> out) noexcept;

}  // namespace kavrel_ops::application::linalg::systems
