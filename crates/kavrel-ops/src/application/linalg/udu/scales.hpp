// The scales 2^-k at which udu factors a finite matrix whose updates overflow: the input as it
// is first, then ever further scales up to the first that keeps every value in range, narrowed
// down by bisection to the least such scale. One power of two for the whole input commutes with
// dot_slice's CPU-dependent order of summation, where an unbounded exponent would sum in an order
// of its own (linalg/range.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/scaling/exponent.hpp"

namespace kavrel_ops::application::linalg::udu::scales {

using kavrel::domain::error::Result;
namespace exponent = scaling::exponent;

// Increasing scales 2^-k tried in turn, the first of them (k[0]) already tried and failed.
struct RangeSteps {
    std::array<std::int32_t, 12> k;
    std::size_t count;  // 1 to 10: 0, at most 8 scales of the doubling room, the last scale
};

// The scales at which a factorisation of a finite matrix (largest magnitude amax > 0, order n) is
// tried. First k = 0, the matrix as given, so that ordinary input gets exactly its own factors.
// Only where that attempt formed an infinite or NaN value from finite entries and amax is large
// enough for scaling to help, the scales that leave room for ever more growth: the smallest k
// with amax·2^-k ≤ DBL_MAX/2^R for R = c + 4 (2^c ≥ n, the growth of an elimination), then R
// doubled each time, and k = ilogb(amax) (amax·2^-k in [1, 2)) last, each only when it scales
// further than the step before. None beyond `limit`, which is the last where it comes first: a
// scale that rounds an entry would factor another matrix. Multipliers and quotients of these
// factorisations do not change with a power-of-two scale and every other value scales exactly
// unless it becomes subnormal, so the smaller the scale that keeps the intermediates finite, the
// more of the small entries keep all their bits.
[[nodiscard]] RangeSteps range_steps(double amax, std::uint64_t order, std::int32_t limit = exponent::no_scale_limit);

// What one attempt at a scale gives: its outcome (a result, or an error such as a zero pivot or
// the caller's overflow), and whether every value it formed stayed in the range.
template <class T>
struct Attempt {
    Result<T> outcome;
    bool in_range;
};

// attempt(k) runs at the scale 2^-k and returns its Attempt<T>. The scales after steps.k[0], whose
// attempt `first` was made and left the range, are tried in turn up to the first in range. An
// outcome in range above a scale that was not is narrowed down by bisection between the two: the
// result is the outcome at the least scale whose attempt keeps every value in range (a scale
// further than needed could turn small values into zeros and an error of its own). Where none
// does, the outcome of the largest scale stands.
template <class T, class Try>
[[nodiscard]] Result<T> least_in_range(const RangeSteps& steps, Try&& attempt, Attempt<T>&& first) {
    Attempt<T> largest = std::move(first);
    for (std::size_t s = 1; s < steps.count; ++s) {
        Attempt<T> tried = attempt(steps.k[s]);
        if (!tried.in_range) {
            largest = std::move(tried);
            continue;
        }
        Result<T> outcome = std::move(tried.outcome);
        std::int32_t failed = steps.k[s - 1], kept = steps.k[s];
        while (kept - failed > 1) {
            const std::int32_t mid = failed + (kept - failed) / 2;
            if (Attempt<T> narrower = attempt(mid); narrower.in_range) {
                kept = mid;
                outcome = std::move(narrower.outcome);
            } else {
                failed = mid;
            }
        }
        return outcome;
    }
    return std::move(largest.outcome);
}

// A factorisation of a finite matrix through least_in_range over range_steps(amax, order,
// limit()): the input as it is first, before any scale or limit is worked out, so ordinary input
// pays for nothing more. limit() is the largest scale that keeps every entry the factorisation
// reads exact.
template <class T, class Try, class Limit>
[[nodiscard]] Result<T> factor_in_range(double amax, std::uint64_t order, Try&& attempt, Limit&& limit) {
    Attempt<T> unscaled = attempt(0);
    if (unscaled.in_range) return std::move(unscaled.outcome);
    return least_in_range<T>(range_steps(amax, order, limit()), attempt, std::move(unscaled));
}

// The same for a factorisation that keeps every attempt exact itself.
template <class T, class Try>
[[nodiscard]] Result<T> factor_in_range(double amax, std::uint64_t order, Try&& attempt) {
    return factor_in_range<T>(amax, order, std::forward<Try>(attempt),
                              [] { return std::int32_t{exponent::no_scale_limit}; });
}

}  // namespace kavrel_ops::application::linalg::udu::scales
