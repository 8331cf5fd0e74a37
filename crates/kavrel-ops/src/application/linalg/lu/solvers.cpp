#include "kavrel_ops/application/linalg/lu/solvers.hpp"

#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "kavrel_ops/application/linalg/lu/decompose.hpp"
#include "kavrel_ops/application/linalg/lu/eliminate.hpp"
#include "kavrel_ops/application/linalg/lu/systems.hpp"
#include "kavrel_ops/application/linalg/lu/wide.hpp"
#include "kavrel_ops/application/linalg/range.hpp"
#include "kavrel_ops/application/linalg/working.hpp"

namespace kavrel_ops::application::linalg::lu::solvers {

namespace {

using wide::WideLu;

// A's factors for det, solve and inv: the plain ones, or the fallback's where their elimination
// raised a flag.
using Factors = std::variant<LuDecomposition, WideLu>;

Result<Factors> factors_of(const ArrayView<double, 2>& a) {
    const range::FlagWatch watch;
    auto plain = decompose::lu_decompose(a);
    // The shape and the input's finiteness are tested before any arithmetic: those errors stand.
    if (!watch.raised() || (!plain && !eliminate::is_zero_pivot(plain.error()))) {
        if (!plain) return std::unexpected(std::move(plain.error()));
        return Factors(std::move(*plain));
    }
    range::note_fallback();
    const std::vector<double> entries = working::working_copy(a);
    auto w = wide::factor(entries, a.rows(), *working::max_abs_if_finite(entries));
    if (!w) return std::unexpected(std::move(w.error()));
    return Factors(std::move(*w));
}

std::uint64_t order_of(const Factors& f) {
    return std::visit([](const auto& g) -> std::uint64_t { return g.perm.size(); }, f);
}

const std::vector<std::uint64_t>& perm_of(const Factors& f) {
    return std::visit([](const auto& g) -> const std::vector<std::uint64_t>& { return g.perm; }, f);
}

// The systems of solve and inv with A's factors.
auto systems_of(const Factors& f) { return systems::FactorSystems(f, wide::widened, wide::solve_in_place); }

}  // namespace

Result<Array<double, 1>> lu_solve(const ArrayView<double, 2>& a, const ArrayView<double, 1>& b) {
    auto f = factors_of(a);
    if (!f) return std::unexpected(std::move(f.error()));
    const std::vector<std::uint64_t>& perm = perm_of(*f);
    return systems::solve_vector(order_of(*f), b, [&](std::uint64_t i) { return perm[i]; }, systems_of(*f));
}

Result<Array<double, 2>> inv(const ArrayView<double, 2>& a) {
    auto f = factors_of(a);
    if (!f) return std::unexpected(std::move(f.error()));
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
        if (eliminate::is_zero_pivot(f.error())) return 0.0;
        return std::unexpected(std::move(f.error()));
    }
    if (const auto* w = std::get_if<WideLu>(&*f)) {
        const range::FlagWatch watch;  // the narrowed product's own flags stay inside
        return wide::determinant(*w);
    }
    const auto& plain = std::get<LuDecomposition>(*f);
    const std::uint64_t n = plain.perm.size();
    const double sign = plain.sign >= 0 ? 1.0 : -1.0;
    const double* lu = plain.lu.data();
    const range::FlagWatch watch;
    double d = sign;
    for (std::uint64_t i = 0; i < n; ++i) d = d * lu[i * n + i];
    d = range::settled(d);
    if (!watch.raised()) return d;
    // The running product left the range on its way, or its end was rounded below it.
    range::note_fallback();
    return wide::diagonal_product(sign, {lu, n * n}, n, n + 1);
}

}  // namespace kavrel_ops::application::linalg::lu::solvers
