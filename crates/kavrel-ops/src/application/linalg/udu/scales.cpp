/*
 * Lists the increasing exponents k at which udu retries a factorisation on the input scaled by
 * 2^-k, after the k = 0 attempt already made.
 */
#include "kavrel_ops/application/linalg/udu/scales.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "kavrel_ops/application/linalg/scaling/gate.hpp"

namespace kavrel_ops::application::linalg::udu::scales {

namespace ex = scaling::exponent;

RangeSteps range_steps(double amax, std::uint64_t order, std::int32_t limit) {
    RangeSteps steps{{}, 1};
    // A zero, infinite or NaN amax leaves only k = 0: there is nothing to scale.
    if (!(amax > 0.0) || !std::isfinite(amax)) return steps;
    const std::int32_t last = std::min(ex::ilogb(amax), limit);
    // Room for 2^R times amax below the largest finite value, R from 16·n's exponent up.
    for (int room = ex::ceil_log2(std::max<std::uint64_t>(order, 1)) + 4; room < 1024 + 1; room *= 2) {
        // For order 16 the room starts at ceil_log2(16) + 4 = 8, then doubles through 16, 32, and
        // on up to 1024.
        const std::optional<std::int32_t> k = scaling::gate::balancing_exponent(amax, 0.0, ex::scalbn(ex::dbl_max, -room));
        // Steps must strictly increase, so a scale no further than the previous one is skipped.
        if (!k || *k <= steps.k[steps.count - 1]) continue;
        if (*k >= last) break;
        steps.k[steps.count++] = *k;
    }
    // The final scale, ilogb(amax) or limit if smaller, is appended only where it goes beyond the
    // previous step.
    if (last > steps.k[steps.count - 1]) steps.k[steps.count++] = last;
    return steps;
}

}  // namespace kavrel_ops::application::linalg::udu::scales
