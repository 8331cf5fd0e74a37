#include "kavrel_ops/application/linalg/lu/solvers.hpp"

#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "kavrel_ops/application/linalg/lu/decompose.hpp"
#include "kavrel_ops/application/linalg/lu/fallback.hpp"
#include "kavrel_ops/application/linalg/range.hpp"
#include "kavrel_ops/application/linalg/systems.hpp"
#include "kavrel_ops/application/linalg/working.hpp"

namespace kavrel_ops::application::linalg::lu::solvers {

namespace {

using fallback::WideLu;

// A's factors for det, solve and inv: the plain ones, or the fallback's where their elimination
// raised a flag (from A's entries again: the plain elimination overwrote its copy).
using Factors = std::variant<LuDecomposition, WideLu>;

Factored<Factors> factors_of(const ArrayView<double, 2>& a) {
    auto input = decompose::checked_input(a);
    if (!input) return std::unexpected(std::move(input.error()));
    const std::uint64_t n = input->n;
    const double amax = input->amax;
    return range::attempt([&]() -> Factored<Factors> { return decompose::factor_checked(std::move(*input)); },
                          [&]() -> Factored<Factors> { return fallback::factor(working::working_copy(a), n, amax); },
                          [&](const Factored<Factors>& plain) {
                              if (!plain) return false;
                              const PivotMagnitudes pivots = pivot_magnitudes(std::get<LuDecomposition>(*plain));
                              return range::lu_factor_underflow_harmless(working::least_row_max_abs(a), pivots.least,
                                                                         pivots.largest);
                          });
}

std::uint64_t order_of(const Factors& f) {
    return std::visit([](const auto& g) -> std::uint64_t { return g.perm.size(); }, f);
}

const std::vector<std::uint64_t>& perm_of(const Factors& f) {
    return std::visit([](const auto& g) -> const std::vector<std::uint64_t>& { return g.perm; }, f);
}

// The systems of solve and inv with A's factors.
auto systems_of(const Factors& f) {
    return systems::FactorSystems(f, fallback::widened, fallback::narrowed, fallback::solve_in_place,
                                  [](const LuDecomposition& plain) { return substitution_underflow_floor(plain); });
}

}  // namespace

Result<Array<double, 1>> lu_solve(const ArrayView<double, 2>& a, const ArrayView<double, 1>& b) {
    auto f = factors_of(a);
    if (!f) return std::unexpected(error_of(f.error()));
    const std::vector<std::uint64_t>& perm = perm_of(*f);
    return systems::solve_vector(order_of(*f), b, [&](std::uint64_t i) { return perm[i]; }, systems_of(*f));
}

Result<Array<double, 2>> inv(const ArrayView<double, 2>& a) {
    auto f = factors_of(a);
    if (!f) return std::unexpected(error_of(f.error()));
    const std::size_t n = order_of(*f);
    const std::vector<std::uint64_t>& perm = perm_of(*f);
    // Column j solves A·x = e_j, that is L·U·x = P·e_j: its right-hand side is 1 where perm[i] = j.
    std::vector<double> result =
        systems::solve_unit_columns(n, [&](std::size_t i, std::size_t j) { return perm[i] == j; }, systems_of(*f));
    return Array<double, 2>::from_vec({n, n}, std::move(result));
}

Result<double> determinant(const ArrayView<double, 2>& a) {
    auto f = factors_of(a);
    if (!f) {
        if (std::holds_alternative<ZeroPivot>(f.error())) return 0.0;
        return std::unexpected(error_of(f.error()));
    }
    if (const auto* w = std::get_if<WideLu>(&*f)) return fallback::determinant(*w);
    const auto& plain = std::get<LuDecomposition>(*f);
    const std::uint64_t n = plain.perm.size();
    const double sign = plain.sign >= 0 ? 1.0 : -1.0;
    const double* lu = plain.lu.data();
    // The running product leaves the range on its way, or its end is rounded below it, only
    // where a flag rises.
    return range::attempt(
        [&] {
            double d = sign;
            for (std::uint64_t i = 0; i < n; ++i) d = d * lu[i * n + i];
            return range::settled(d);
        },
        [&] { return fallback::diagonal_product(sign, {lu, n * n}, n, n + 1); });
}

}  // namespace kavrel_ops::application::linalg::lu::solvers
