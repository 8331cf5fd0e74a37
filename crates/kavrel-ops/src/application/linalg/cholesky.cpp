#include "kavrel_ops/application/linalg/cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kavrel_ops/application/linalg/range.hpp"
#include "kavrel_ops/application/linalg/wide.hpp"
#include "kavrel_ops/application/linalg/systems.hpp"
#include "kavrel_ops/application/linalg/working.hpp"
#include "kavrel_ops/domain/scalar/slice_kernels.hpp"
#include "kavrel_ops/domain/tuning.hpp"
#include "kavrel_ops/infrastructure/parallel.hpp"

namespace kavrel_ops::application::linalg::cholesky {

namespace {

namespace tuning = kavrel_ops::domain::tuning;
namespace sw = linalg::wide;

using Kernels = kavrel_ops::domain::scalar::slice_kernels::SliceKernels<double>;
using sw::Wide;

std::unexpected<kavrel::domain::error::KavrelError> non_positive_pivot(std::size_t i) {
    return kavrel::domain::error::storage_error("Cholesky pivot " + std::to_string(i) +
                                                " is non-positive: matrix is not positive-definite");
}

// The square test (nothing read yet), then the working copy and its scan for non-finite entries:
// no arithmetic on finite input.
Result<std::vector<double>> checked_copy(const ArrayView<double, 2>& a) {
    const auto rows = working::square_order(a.rows(), a.cols());
    if (!rows) return std::unexpected(std::move(rows.error()));
    return working::finite_working_copy(a, "Cholesky input contains a non-finite value");
}

// The factor's two formulas, written once over the number type (float64, or the unbounded
// exponent of the range fallback); reduced(c, x, y, count) is *c − Σ_{t<count} x[t]·y[t],
// dot_slice's sum and one difference in float64. *c and the divisor are read after the sum, so
// that float64's call of the dot kernel does not keep them across it.
using wide::ops::over;
using wide::ops::positive;
using wide::ops::root;

// L(i, j) = (A(i, j) − Σ_{t<j} L(i, t)·L(j, t)) / L(j, j) in place on the n×n row-major m, the
// row's own entries left of j and row j's already final.
template <class Num, class Reduced>
void off_diagonal(Num* m, std::size_t n, std::size_t i, std::size_t j, const Reduced& reduced) {
    Num* row = m + i * n;
    const Num r = reduced(row + j, row, m + j * n, j);
    row[j] = over(r, m[j * n + j]);
}

// L(i, i) = √(A(i, i) − Σ_{t<i} L(i, t)²), or false where the reduction is not positive: negated,
// so that a NaN reduction (finite but extreme entries overflowing in the inner products) fails
// like a non-positive one instead of becoming a NaN factor.
template <class Num, class Reduced>
bool diagonal(Num* m, std::size_t n, std::size_t i, const Reduced& reduced) {
    Num* row = m + i * n;
    const Num r = reduced(row + i, row, row, i);
    if (!positive(r)) return false;
    row[i] = root(r);
    return true;
}

// The factor in place on the n×n row-major copy, or the non-positive pivot of the first row
// that has one.
Result<void> factor_in_place(std::vector<double>& w, std::size_t n) {
    double* m = w.data();
    const auto dot = kavrel_ops::domain::scalar::slice_kernels::current<double>().dot;
    const auto reduced = [dot](const double* c, const double* x, const double* y, std::size_t count) {
        const double s = dot(x, y, count);
        return *c - s;
    };
    // Row by row as the definition goes, rows in groups: every entry gets exactly its own inner
    // product and division, only entries that do not depend on each other are interleaved.
    constexpr std::size_t group = tuning::cholesky_row_group;
    for (std::size_t first = 0; first < n; first += group) {
        const std::size_t last = std::min(first + group, n);
        for (std::size_t j = 0; j < first; ++j)
            for (std::size_t i = first; i < last; ++i) off_diagonal(m, n, i, j, reduced);
        for (std::size_t i = first; i < last; ++i) {
            for (std::size_t j = first; j < i; ++j) off_diagonal(m, n, i, j, reduced);
            if (!diagonal(m, n, i, reduced)) return non_positive_pivot(i);
            std::fill(m + i * n + i + 1, m + i * n + n, 0.0);
        }
    }
    return {};
}

CholeskyDecomposition wrapped(std::vector<double>&& w, std::size_t n) {
    auto l = kavrel::domain::error::expect(Array<double, 2>::from_vec({n, n}, std::move(w)), "square factor storage");
    return CholeskyDecomposition{std::move(l), n};
}

}  // namespace

Result<CholeskyDecomposition> cholesky_decompose(const ArrayView<double, 2>& a) {
    auto w = checked_copy(a);
    if (!w) return std::unexpected(std::move(w.error()));
    const std::size_t n = a.rows();
    if (auto done = factor_in_place(*w, n); !done) return std::unexpected(std::move(done.error()));
    return wrapped(std::move(*w), n);
}

namespace {

// Lᵀ·x = y for the `count` right-hand sides x, x + n, ...: walks column i of L with stride n, each
// entry read serving up to Lanes right-hand sides, every one still subtracting its terms in the
// order of k. Lanes is a compile-time bound so that the running values stay in registers.
template <std::size_t Lanes>
void back_substitute(const double* f, std::size_t n, double* b, std::size_t count) {
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t first = 0; first < count; first += Lanes) {
            const std::size_t width = std::min(Lanes, count - first);
            double* x = b + first * n;
            double h[Lanes];
            for (std::size_t c = 0; c < width; ++c) h[c] = x[c * n + i];
            for (std::size_t k = i + 1; k < n; ++k) {
                const double l = f[k * n + i];
                for (std::size_t c = 0; c < width; ++c) h[c] = h[c] - x[c * n + k] * l;
            }
            for (std::size_t c = 0; c < width; ++c) x[c * n + i] = h[c] / f[i * n + i];
        }
    }
}

}  // namespace

void CholeskyDecomposition::solve_in_place(std::span<double> b) const { solve_columns_in_place(b, 1); }

void CholeskyDecomposition::solve_columns_in_place(std::span<double> b, std::size_t count) const {
    if (count == 0 || b.size() % count != 0 || b.size() / count != n)
        kavrel::domain::error::fail_invariant("invariant: Cholesky right-hand side has the factor's order");
    if (n == 0) return;
    const double* f = l.data();
    const Kernels& k = kavrel_ops::domain::scalar::slice_kernels::current<double>();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < count; ++c) {
            double* x = b.data() + c * n;
            x[i] = (x[i] - k.dot(f + i * n, x, i)) / f[i * n + i];
        }
    }
    // One right-hand side gets a bound of one, which keeps its running value in a register.
    if (count == 1)
        back_substitute<1>(f, n, b.data(), 1);
    else
        back_substitute<tuning::cholesky_back_substitution_columns>(f, n, b.data(), count);
}

namespace {

// L in the unbounded exponent, n×n row-major (zero above the diagonal).
struct WideFactor {
    std::vector<Wide> l;
    std::size_t n;
};

// cholesky_decompose's factorisation in the unbounded exponent on the n×n row-major entries,
// column by column: the pivot L(j, j), then every entry below it, by the same formulas, each
// difference over t < j by wide::sub_dot's eight lanes (the plain inner products' order depends
// on the CPU path, which this one does not repeat). The entries of a column depend only on
// earlier columns: their rows share the executor as the LU fallback's do. A pivot that is not
// positive there is A's own; the first one fails, as in the plain factorisation (pivot j depends
// only on the rows above it).
Result<WideFactor> wide_factor(std::span<const double> a, std::size_t n) {
    WideFactor f{std::vector<Wide>(n * n, sw::of(0.0)), n};
    Wide* l = f.l.data();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) l[i * n + j] = sw::of(a[i * n + j]);
    const auto reduced = [](const Wide* c, const Wide* x, const Wide* y, std::size_t count) {
        return sw::sub_dot(*c, x, y, count);
    };
    for (std::size_t j = 0; j < n; ++j) {
        if (!diagonal(l, n, j, reduced)) return non_positive_pivot(j);
        const auto below = [&](std::uint64_t first, std::uint64_t count) {
            for (std::size_t i = j + 1 + first; i < j + 1 + first + count; ++i) off_diagonal(l, n, i, j, reduced);
        };
        infrastructure::parallel::schedule_unit_ranges(n - j - 1, 2 * (j + 1) * sizeof(Wide), below);
    }
    return f;
}

WideFactor widened(const CholeskyDecomposition& f) {
    WideFactor w{std::vector<Wide>(f.n * f.n), f.n};
    std::transform(f.l.data(), f.l.data() + f.n * f.n, w.l.begin(), sw::of);
    return w;
}

// L as float64 values, where each of its entries is one.
std::optional<CholeskyDecomposition> narrowed(const WideFactor& f) {
    std::vector<double> l(f.l.size());
    if (!sw::narrow_exactly(f.l, l)) return std::nullopt;
    return wrapped(std::move(l), f.n);
}

// L·Lᵀ·x = b in the unbounded exponent, b overwritten with x, each entry rounded once.
void wide_solve_in_place(const WideFactor& f, std::span<double> b) {
    std::vector<Wide> x(b.size());
    std::transform(b.begin(), b.end(), x.begin(), sw::of);
    systems::wide_lower_solve(f.l, f.n, false, x);
    systems::wide_lower_transposed_solve(f.l, f.n, x, b);
}

// The least diagonal entry of A (+inf for n = 0).
double least_diagonal(const ArrayView<double, 2>& a) {
    const auto step = a.layout.strides[0] + a.layout.strides[1];
    double least = std::numeric_limits<double>::infinity();
    for (std::uint64_t i = 0; i < a.rows(); ++i)
        least = std::min(least, a.ptr[static_cast<std::int64_t>(a.layout.offset) + static_cast<std::int64_t>(i) * step]);
    return least;
}

// range::substitution_underflow_floor of the substitutions with L and Lᵀ: the largest row sums
// of magnitudes of L and of Lᵀ (L's column sums).
double substitution_underflow_floor(const CholeskyDecomposition& f) {
    const std::size_t n = f.n;
    const double* l = f.l.data();
    double row_sum = 0.0;
    std::vector<double> column_sums(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t k = 0; k <= i; ++k) {
            s += std::fabs(l[i * n + k]);
            column_sums[k] += std::fabs(l[i * n + k]);
        }
        row_sum = std::max(row_sum, s);
    }
    const double column_sum = n == 0 ? 0.0 : *std::max_element(column_sums.begin(), column_sums.end());
    return range::substitution_underflow_floor(n, row_sum, column_sum);
}

// A's factor for cholesky, cholesky_solve and cholesky_inv: the plain one, or the fallback's
// where the plain factorisation raised a flag that is not a harmless underflow.
using Factor = std::variant<CholeskyDecomposition, WideFactor>;

// That stage with its result as Out: the plain factor, or from_wide of the fallback's.
template <class Out, class FromWide>
Result<Out> factor_as(const ArrayView<double, 2>& a, FromWide&& from_wide) {
    auto w = checked_copy(a);
    if (!w) return std::unexpected(std::move(w.error()));
    const std::size_t n = a.rows();
    return range::attempt(
        [&]() -> Result<Out> {
            if (auto done = factor_in_place(*w, n); !done) return std::unexpected(std::move(done.error()));
            return wrapped(std::move(*w), n);
        },
        [&]() -> Result<Out> {
            auto f = wide_factor(working::working_copy(a), n);
            if (!f) return std::unexpected(std::move(f.error()));
            return from_wide(std::move(*f));
        },
        [&](const Result<Out>&) { return range::cholesky_factor_underflow_harmless(least_diagonal(a)); });
}

Result<Factor> factor_of(const ArrayView<double, 2>& a) {
    return factor_as<Factor>(a, [](WideFactor&& f) { return Factor(std::move(f)); });
}

// The systems of cholesky_solve and cholesky_inv with A's factor.
auto systems_of(const Factor& f) {
    return systems::FactorSystems(f, widened, narrowed, wide_solve_in_place,
                                  [](const CholeskyDecomposition& plain) { return substitution_underflow_floor(plain); });
}

std::size_t order_of(const Factor& f) {
    return std::visit([](const auto& g) { return static_cast<std::size_t>(g.n); }, f);
}

}  // namespace

Result<CholeskyDecomposition> cholesky_factor(const ArrayView<double, 2>& a) {
    return factor_as<CholeskyDecomposition>(a, [](WideFactor&& w) {
        std::vector<double> l(w.l.size());
        std::transform(w.l.begin(), w.l.end(), l.begin(), sw::narrow);
        return wrapped(std::move(l), w.n);
    });
}

Result<Array<double, 1>> cholesky_solution(const ArrayView<double, 2>& a, const ArrayView<double, 1>& b) {
    auto f = factor_of(a);
    if (!f) return std::unexpected(std::move(f.error()));
    return systems::solve_vector(order_of(*f), b, [](std::uint64_t i) { return i; }, systems_of(*f));
}

Result<Array<double, 2>> cholesky_inverse(const ArrayView<double, 2>& a) {
    auto f = factor_of(a);
    if (!f) return std::unexpected(std::move(f.error()));
    const std::size_t n = order_of(*f);
    std::vector<double> result =
        systems::solve_unit_columns(n, [](std::size_t i, std::size_t j) { return i == j; }, systems_of(*f));
    return Array<double, 2>::from_vec({n, n}, std::move(result));
}

}  // namespace kavrel_ops::application::linalg::cholesky
