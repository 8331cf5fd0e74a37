/*
 * Solves with a packed partial-pivoting LU factor, turns a factorisation failure into a library
 * error, and reads the factor for the range checks. The solve runs forward substitution through
 * L's unstored unit diagonal, then back substitution through U, each row's inner product taken by
 * one slice kernel fetched once per call. The two scans only read lu: one takes the diagonal's
 * magnitudes, the other the row sums that range::substitution_underflow_floor turns into a floor.
 */
#include "kavrel_ops/application/linalg/lu.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/range.hpp"
#include "kavrel_ops/domain/scalar/slice_kernels.hpp"

namespace kavrel_ops::application::linalg::lu {

void LuDecomposition::solve_in_place(std::span<double> b) const { solve_columns_in_place(b, 1); }

void LuDecomposition::solve_columns_in_place(std::span<double> b, std::size_t count) const {
    const std::size_t n = perm.size();
    // count is tested first so the division and modulo are defined: 6 entries with count 2 pass
    // for n = 3, while 7 entries fail the modulo.
    if (count == 0 || b.size() % count != 0 || b.size() / count != n)
        kavrel::domain::error::fail_invariant("invariant: LU right-hand side has the factor's order");
    if (n == 0) return;
    const double* f = lu.data();
    // dot_slice's kernel, taken once: every inner product below is of two runs of equal length.
    const auto& k = domain::scalar::slice_kernels::current<double>();
    // L·y = b with L's unit diagonal: b[0] stays.
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t c = 0; c < count; ++c) {
            double* x = b.data() + c * n;
            x[i] = x[i] - k.dot(f + i * n, x, i);
        }
    }
    // U·x = y from the last row up.
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t c = 0; c < count; ++c) {
            double* x = b.data() + c * n;
            // U's row right of the diagonal starts at f[i·n + i + 1]; for i = n − 1 that run is
            // empty, so the last unknown is y[n − 1] divided by U's last diagonal entry.
            x[i] = (x[i] - k.dot(f + i * n + i + 1, x + i + 1, n - i - 1)) / f[i * n + i];
        }
    }
}

KavrelError error_of(const FactorError& e) {
    if (const auto* zero = std::get_if<ZeroPivot>(&e))
        return kavrel::domain::error::storage_error("LU pivot column " + std::to_string(zero->column) +
                                                    " is exactly zero: matrix is singular")
            .error();
    // Reached only when e does not hold a ZeroPivot, so the KavrelError alternative is the one
    // held.
    return std::get<KavrelError>(e);
}

PivotMagnitudes pivot_magnitudes(const LuDecomposition& f) noexcept {
    const std::size_t n = f.perm.size();
    const double* lu = f.lu.data();
    PivotMagnitudes m{std::numeric_limits<double>::infinity(), 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        // std::min and std::max return their first argument when the comparison with a NaN is
        // false, so a NaN diagonal entry changes neither bound.
        m.least = std::min(m.least, std::fabs(lu[i * n + i]));
        m.largest = std::max(m.largest, std::fabs(lu[i * n + i]));
    }
    return m;
}

double substitution_underflow_floor(const LuDecomposition& f) noexcept {
    const std::size_t n = f.perm.size();
    const double* lu = f.lu.data();
    double lower = 0.0, upper = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // s starts at 1.0 for L's unit diagonal, and t sums U from the diagonal on. For lu = [[4,
        // 1], [0.5, 3]], row 0 gives s = 1 and t = 5, and row 1 gives s = 1.5 and t = 3, so lower
        // = 1.5 and upper = 5.
        double s = 1.0, t = 0.0;
        for (std::size_t k = 0; k < i; ++k) s += std::fabs(lu[i * n + k]);
        for (std::size_t k = i; k < n; ++k) t += std::fabs(lu[i * n + k]);
        lower = std::max(lower, s);
        upper = std::max(upper, t);
    }
    return range::substitution_underflow_floor(n, lower, upper);
}

}  // namespace kavrel_ops::application::linalg::lu
