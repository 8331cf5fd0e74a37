#include "kavrel_ops/application/linalg/matrix_function/exponential.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/linalg.hpp"

namespace {

using namespace linalg_test;
namespace exponential = kavrel_ops::application::linalg::matrix_function::exponential;
namespace detail = exponential::detail;
using exponential::matrix_exponential;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(ExponentialTest, PadeCoefficients) {
    const auto c = detail::pade_coefficients();
    const std::array<double, 7> expected = {1, 0.5, 0.11363636363636363, 0.01515151515151515, 0.0012626262626262625,
                                            6.313131313131313e-05, 1.503126503126503e-06};
    EXPECT_EQ(c, expected);
    // c3 and c4 are one ulp below the float64 values nearest 1/66 and 1/792.
    EXPECT_EQ(c[3], std::nextafter(1.0 / 66.0, 0.0));
    EXPECT_EQ(c[4], std::nextafter(1.0 / 792.0, 0.0));
}

TEST(ExponentialTest, ScalingExponent) {
    struct Case {
        double norm;
        int s;
    };
    const Case cases[] = {{0.0, 0}, {0.5, 0}, {0.6, 1}, {1.0, 1}, {1.0000001, 2}, {1e3, 11},
                          {std::ldexp(1.0, 1022), 1023}, {std::nextafter(std::ldexp(1.0, 1022), 0.0), 1023}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.norm);
        auto s = detail::scaling_exponent(c.norm);
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, c.s);
    }
    for (double norm : {std::nextafter(std::ldexp(1.0, 1022), inf), std::ldexp(1.0, 1023), inf}) {
        SCOPED_TRACE(norm);
        auto s = detail::scaling_exponent(norm);
        ASSERT_FALSE(s);
        EXPECT_EQ(kavrel::domain::error::display(s.error()), "Storage error: matrix exponential scaling exponent overflow");
    }
}

TEST(ExponentialTest, InfinityNormIsTheLargestRowSum) {
    EXPECT_EQ(detail::infinity_norm(std::vector<double>{1, -2, 3, -4}, 2), 7.0);
    EXPECT_EQ(detail::infinity_norm(std::vector<double>{}, 0), 0.0);
    // One row sums past the float64 range.
    EXPECT_EQ(detail::infinity_norm(std::vector<double>{1e308, 1e308, 0, 0}, 2), inf);
}

TEST(ExponentialTest, FiniteEntries) {
    std::vector<double> copy;
    const ArrayView<double, 2> unreadable{nullptr, 6, Layout<2>{{2, 3}, {3, 1}, 0}};
    auto shape = detail::finite_entries(unreadable, copy);
    ASSERT_FALSE(shape);
    EXPECT_EQ(kavrel::domain::error::display(shape.error()), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
    for (double bad : {nan, inf, -inf}) {
        const Matrix a(2, 2, {1, 2, bad, 4});
        auto r = detail::finite_entries(view_of(a), copy);
        ASSERT_FALSE(r);
        EXPECT_EQ(kavrel::domain::error::display(r.error()), "Storage error: matrix exponential requires finite entries");
    }
    // Row-major views are read in place, others copied in logical order.
    const Matrix a = random_matrix(3, 3, 1);
    auto in_place = detail::finite_entries(view_of(a), copy);
    ASSERT_TRUE(in_place);
    EXPECT_EQ(in_place->data(), a.data.data());
    for (Placement p : all_placements) {
        SCOPED_TRACE(name_of(p));
        const StridedCopy c = strided_copy(a, p);
        auto r = detail::finite_entries(c.view, copy);
        ASSERT_TRUE(r);
        EXPECT_EQ(std::vector<double>(r->begin(), r->end()), a.data);
    }
}

TEST(ExponentialTest, Identity) {
    const auto i = detail::identity(3);
    EXPECT_EQ(std::vector<double>(i.data(), i.data() + i.len()), identity(3).data);
    EXPECT_EQ(detail::identity(0).len(), 0u);
}

TEST(ExponentialTest, ZerosGiveExactlyTheIdentity) {
    for (std::size_t n : {1, 2, 7, 70}) {
        auto e = matrix_exponential(view_of(Matrix(n, n)));
        ASSERT_TRUE(e);
        EXPECT_EQ(elements(*e), identity(n).data);
    }
    auto empty = matrix_exponential(view_of(Matrix(0, 0)));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->layout.shape, (std::array<std::uint64_t, 2>{0, 0}));
}

// e^A = V·diag(e^w)·Vᵀ for a symmetric A = V·diag(w)·Vᵀ; here V is a Householder reflector
// I − 2·u·uᵀ/(uᵀu), exact in long double.
TEST(ExponentialTest, SymmetricMatrixAgainstItsEigendecomposition) {
    for (std::size_t n : {2, 5, 33, 80}) {
        for (double spread : {0.3, 3.0, 40.0}) {
            SCOPED_TRACE("n=" + std::to_string(n) + " spread=" + std::to_string(spread));
            const Matrix u = random_matrix(n, 1, n), w = random_matrix(n, 1, n + 1);
            long double uu = 0;
            for (double x : u.data) uu += static_cast<long double>(x) * x;
            Matrix a(n, n), expected(n, n);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    long double s = 0, t = 0;
                    for (std::size_t k = 0; k < n; ++k) {
                        const long double vik = (i == k) - 2.0L * u.data[i] * u.data[k] / uu;
                        const long double vjk = (j == k) - 2.0L * u.data[j] * u.data[k] / uu;
                        s += vik * (spread * w.data[k]) * vjk;
                        t += vik * std::exp(static_cast<long double>(spread * w.data[k])) * vjk;
                    }
                    a(i, j) = static_cast<double>(s);
                    expected(i, j) = static_cast<double>(t);
                }
            auto e = matrix_exponential(view_of(a));
            ASSERT_TRUE(e);
            // The input's own rounding is amplified by about ‖A‖ in the result.
            EXPECT_LE(distance(elements(*e), expected.data), 16.0 * n * eps * std::max(1.0, spread) * frobenius(expected));
        }
    }
}

TEST(ExponentialTest, OneElementFollowsTheScalingAndSquaringSteps) {
    // Every matrix is a scalar: each product one rounding, the LU inverse of [q] is 1/q.
    for (double x : {0.5, 0.6, -2.0, 7.25}) {
        SCOPED_TRACE(x);
        const int s = *detail::scaling_exponent(std::fabs(x));
        const auto c = detail::pade_coefficients();
        const double as = x * std::ldexp(1.0, -s), a2 = as * as, a4 = a2 * a2, a6 = a2 * a4;
        const double v = ((c[0] * 1.0 + c[2] * a2) + c[4] * a4) + c[6] * a6;
        const double u = as * ((c[1] * 1.0 + c[3] * a2) + c[5] * a4);
        double e = (1.0 / (v - u)) * (v + u);
        for (int i = 0; i < s; ++i) e = e * e;
        auto got = matrix_exponential(view_of(Matrix(1, 1, {x})));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data()[0], e);
        EXPECT_NEAR(e, std::exp(x), 64 * eps * std::exp(x) * std::max(1.0, std::fabs(x)));
    }
}

TEST(ExponentialTest, Failures) {
    struct Case {
        const char* name;
        Matrix a;
        std::string display;
    };
    const Case cases[] = {
        {"not square", Matrix(2, 3), "Shape mismatch: lhs [2, 3], rhs [2, 2]"},
        {"NaN", Matrix(2, 2, {1, 2, 3, nan}), "Storage error: matrix exponential requires finite entries"},
        {"row sum overflows", Matrix(2, 2, {1e308, 1e308, 0, 0}),
         "Storage error: matrix exponential scaling exponent overflow"},
        {"2^1023", Matrix(1, 1, {std::ldexp(1.0, 1023)}), "Storage error: matrix exponential scaling exponent overflow"},
        // A structured route needs as many halvings as the diagonal: none brings 1e308 down.
        {"triangular, diagonal 1e308", Matrix(2, 2, {1e308, 1.0, 0.0, -1.0}),
         "Storage error: matrix exponential scaling exponent overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = matrix_exponential(view_of(c.a));
        ASSERT_FALSE(e);
        EXPECT_EQ(kavrel::domain::error::display(e.error()), c.display);
    }
    // 1023 halvings are accepted; the squarings overflow without an error.
    auto big = matrix_exponential(view_of(Matrix(1, 1, {std::ldexp(1.0, 1022)})));
    ASSERT_TRUE(big);
    EXPECT_FALSE(std::isfinite(big->data()[0]));
}

TEST(ExponentialTest, StridedViewsGiveTheDenseResult) {
    // An ordinary matrix, and one whose coupling 2^40 sends it down the triangular route.
    Matrix coupled = random_matrix(9, 9, 5);
    for (std::size_t i = 0; i < 9; ++i)
        for (std::size_t j = 0; j < 9; ++j) coupled(i, j) = j < i ? 0.0 : j > i ? std::ldexp(coupled(i, j), 40) : coupled(i, j);
    for (const Matrix& a : {random_matrix(9, 9, 4), coupled}) {
        auto dense = matrix_exponential(view_of(a));
        ASSERT_TRUE(dense);
        for (Placement p : all_placements) {
            SCOPED_TRACE(name_of(p));
            auto e = matrix_exponential(strided_copy(a, p).view);
            ASSERT_TRUE(e);
            EXPECT_EQ(elements(*e), elements(*dense));
        }
    }
}

// --- Structured input ------------------------------------------------------------------------

namespace triangular = kavrel_ops::application::linalg::matrix_function::triangular;
namespace balance = kavrel_ops::application::linalg::matrix_function::balance;
namespace wide = kavrel_ops::application::linalg::wide;

int halvings_of(const Matrix& a) {
    const auto s = detail::scaling_exponent(detail::infinity_norm(a.data, a.rows));
    return s ? *s : detail::beyond_halvings;
}

std::optional<detail::Route> route_of(const Matrix& a) { return detail::structured_route(a.data, a.rows, halvings_of(a)); }

// The halvings the diagonal test finds saved.
int diagonal_saving(const Matrix& a) {
    const int s = halvings_of(a);
    return s - detail::diagonal_need(a.data, a.rows, detail::negligible_below(a.data, a.rows, s));
}

// How the gate routes a matrix: the triangular route on a B upper quasi-triangular (or lower,
// through the transpose), or the dense route.
enum class Route { upper, lower, dense };

Route route_kind(const detail::Route& r) {
    if (!r.structure) return Route::dense;
    return r.structure->side == triangular::Side::upper ? Route::upper : Route::lower;
}

// An n×n matrix from its entries and a reference of long double D·e^(D⁻¹·A·D)·D⁻¹, rounded.
Matrix reference(const Matrix& a, const std::vector<int>& d) {
    const std::vector<long double> e = exp_reference_scaled(a, d);
    Matrix out(a.rows, a.rows);
    for (std::size_t k = 0; k < e.size(); ++k) out.data[k] = static_cast<double>(e[k]);
    return out;
}

TEST(ExponentialTest, RequiredSaving) {
    const std::pair<std::uint64_t, int> cases[] = {{0, 8}, {1, 8}, {2, 8}, {32, 8}, {33, 9}, {200, 11}, {1025, 14}};
    for (const auto& [n, m] : cases) EXPECT_EQ(detail::required_saving(n), m) << n;
}

// Ordinary matrices of orders to 200: none passes the gate, and matrix_exponential gives the bits
// of the plain scaling and squaring.
TEST(ExponentialTest, OrdinaryInputStaysOnThePlainPath) {
    const auto families = [](std::size_t n, std::uint64_t seed) {
        const Matrix g = random_matrix(n, n, seed);
        std::vector<std::pair<const char*, Matrix>> out;
        out.emplace_back("uniform", g);
        out.emplace_back("uniform times 32", Matrix(n, n, times_power_of_two(g.data, 5)));
        out.emplace_back("symmetric", symmetric(n, seed));
        Matrix skew(n, n), integer(n, n), upper(n, n), mild(n, n);
        const Matrix lower_noise = random_matrix(n, n, seed + 1, 1e-3);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                // Zero diagonal: the larger orders pass the diagonal test, and balancing declines.
                skew(i, j) = 30.0 * (g(i, j) - g(j, i));
                integer(i, j) = std::round(100.0 * g(i, j));
                upper(i, j) = j >= i ? g(i, j) : 0.0;
                mild(i, j) = j >= i ? g(i, j) : lower_noise(i, j);
            }
        out.emplace_back("skew", skew);
        out.emplace_back("positive definite", spd(n, seed));
        out.emplace_back("integer", integer);
        out.emplace_back("upper triangular", upper);
        out.emplace_back("mildly triangular", mild);
        return out;
    };
    int checked = 0, compared = 0;
    for (std::size_t n : {1, 2, 3, 5, 8, 16, 33, 64, 100, 200})
        for (std::uint64_t seed : {1, 2, 3}) {
            for (const auto& [name, a] : families(n, seed * 1000 + n)) {
                SCOPED_TRACE(testing::Message() << name << " " << n << " seed " << seed);
                const int s = halvings_of(a);
                EXPECT_FALSE(detail::structured_route(a.data, n, s).has_value());
                ++checked;
                if (n > 64 || seed != 1) continue;
                auto e = matrix_exponential(view_of(a));
                auto plain = detail::plain_exponential(view_of(a), s);
                ASSERT_TRUE(e && plain);
                EXPECT_EQ(elements(*e), elements(*plain));
                ++compared;
            }
        }
    EXPECT_EQ(checked, 240);
    EXPECT_EQ(compared, 64);
}

TEST(ExponentialTest, GateThreshold) {
    // n = 2 must save 8 halvings. The diagonal needs 1; a row sum of 128 takes 8 halvings, one
    // just above it 9.
    struct Case {
        double coupling;
        bool taken;
    };
    for (const Case c : {Case{127.0, false}, Case{127.5, true}, Case{1e6, true}}) {
        for (bool lower : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.coupling << (lower ? " lower" : " upper"));
            Matrix a(2, 2, {-1.0, c.coupling, 0.0, -1.0});
            if (lower) a = transposed(a);
            EXPECT_EQ(diagonal_saving(a) >= detail::required_saving(2), c.taken);
            const auto route = route_of(a);
            ASSERT_EQ(route.has_value(), c.taken);
            if (!route) continue;
            // Isolation orders a lower matrix as an upper one.
            EXPECT_EQ(route_kind(*route), Route::upper);
            EXPECT_EQ(route->structure->blocks.size(), 2u);
            EXPECT_EQ(route->need, 1);
            // Formed with ⌈log2 n⌉ = 1 halving more.
            EXPECT_EQ(route->s, 2);
            EXPECT_EQ(route->limit, halvings_of(a));
        }
    }
    // A 1×1 matrix saves nothing, whatever its value.
    for (double x : {0.0, 0.6, -1e300, 0x1p1022}) EXPECT_FALSE(route_of(Matrix(1, 1, {x})).has_value()) << x;
}

TEST(ExponentialTest, NilpotentTwoByTwoIsExact) {
    // Both routes form I + N exactly; the triangular one is taken.
    const Matrix a(2, 2, {0.0, 1e6, 0.0, 0.0});
    ASSERT_TRUE(route_of(a).has_value());
    auto e = matrix_exponential(view_of(a));
    auto plain = detail::plain_exponential(view_of(a), halvings_of(a));
    ASSERT_TRUE(e && plain);
    EXPECT_EQ(elements(*e), (std::vector<double>{1.0, 1e6, 0.0, 1.0}));
    EXPECT_EQ(elements(*plain), elements(*e));
}

// Norms beyond 1023 halvings that a structured route brings down: e^A itself, where the plain
// route could only refuse.
TEST(ExponentialTest, CouplingsBeyondTheHalvingsAreFormed) {
    struct Case {
        const char* name;
        Matrix a;
        std::vector<double> expected;
    };
    const double e1 = static_cast<double>(std::exp(-1.0L));
    const Case cases[] = {
        {"[[0, 1e308], [0, 0]]", Matrix(2, 2, {0.0, 1e308, 0.0, 0.0}), {1.0, 1e308, 0.0, 1.0}},
        {"[[0, 0], [1e308, 0]]", Matrix(2, 2, {0.0, 0.0, 1e308, 0.0}), {1.0, 0.0, 1e308, 1.0}},
        {"[[-1, 2^1023], [0, -1]]", Matrix(2, 2, {-1.0, 0x1p1023, 0.0, -1.0}),
         {e1, static_cast<double>(0x1p1023L * std::exp(-1.0L)), 0.0, e1}},
        {"[[0, 1e308, 1e308], [0, 0, 0], [0, 0, 0]]", Matrix(3, 3, {0, 1e308, 1e308, 0, 0, 0, 0, 0, 0}),
         {1, 1e308, 1e308, 0, 1, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(detail::scaling_exponent(detail::infinity_norm(c.a.data, c.a.rows)));
        auto e = matrix_exponential(view_of(c.a));
        ASSERT_TRUE(e);
        for (std::size_t k = 0; k < c.expected.size(); ++k) EXPECT_NEAR(e->data()[k], c.expected[k], 2 * eps * std::fabs(c.expected[k])) << k;
    }
}

// P·D·G·D⁻¹·Pᵀ for a moderate G, D = diag(2^d[i]) and P taking position i to index perm[i], with
// its exponential P·D·e^G·D⁻¹·Pᵀ: exact, since every scale is a power of two.
struct Family {
    std::string name;
    Route route;
    Matrix a;
    Matrix expected;
};

Family similar(std::string name, Route route, const Matrix& g, const std::vector<int>& d,
               std::vector<std::uint64_t> perm = {}) {
    const std::size_t n = g.rows;
    if (perm.empty())
        for (std::uint64_t i = 0; i < n; ++i) perm.push_back(i);
    const Matrix eg = exp_reference(g);
    Family f{std::move(name), route, Matrix(n, n), Matrix(n, n)};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            f.a(perm[i], perm[j]) = std::ldexp(g(i, j), d[i] - d[j]);
            f.expected(perm[i], perm[j]) = std::ldexp(eg(i, j), d[i] - d[j]);
        }
    return f;
}

// m with every entry at least `below` places under the diagonal zero.
Matrix upper_part(Matrix m, std::size_t below = 1) {
    for (std::size_t i = 0; i < m.rows; ++i)
        for (std::size_t j = 0; j + below <= i; ++j) m(i, j) = 0.0;
    return m;
}

std::vector<int> steps(std::size_t n, int step) {
    std::vector<int> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = step * static_cast<int>(i);
    return d;
}

// The plain path is off by 1e-8 to 100 % on each family (its error is shown beside a failure).
TEST(ExponentialTest, StructuredFamiliesToRounding) {
    const std::vector<std::uint64_t> shuffle = {4, 0, 5, 2, 1, 3};
    std::vector<Family> families;
    const long double e1 = std::exp(-1.0L), e11 = std::exp(-1.1L), e13 = std::exp(-1.3L);
    families.push_back({"[[-1, 1e16], [0, -1]]", Route::upper, Matrix(2, 2, {-1.0, 1e16, 0.0, -1.0}),
                        Matrix(2, 2, {double(e1), double(1e16L * e1), 0.0, double(e1)})});
    families.push_back({"[[-1.1, 1e14], [0, -1.3]]", Route::upper, Matrix(2, 2, {-1.1, 1e14, 0.0, -1.3}),
                        Matrix(2, 2, {double(e11), double(1e14L * (e13 - e11) / (-1.3L + 1.1L)), 0.0, double(e13)})});
    const Matrix upper = upper_part(random_matrix(6, 6, 11));
    families.push_back(similar("upper triangular, coupling 2^30 a step", Route::upper, upper, steps(6, -30)));
    // Isolation orders a lower triangular matrix as an upper one.
    families.push_back(similar("lower triangular, coupling 2^30 a step", Route::upper, transposed(upper), steps(6, 30)));
    families.push_back(similar("shuffled upper triangular", Route::upper, upper, steps(6, -30), shuffle));
    const auto jordan = [](double lambda) {
        Matrix j(5, 5);
        for (std::size_t i = 0; i < 5; ++i) {
            j(i, i) = lambda;
            if (i + 1 < 5) j(i, i + 1) = 1.0;
        }
        return j;
    };
    families.push_back(similar("Jordan block -1.5·I + 2^35·N", Route::upper, jordan(-1.5), steps(5, -35)));
    families.push_back(similar("Jordan block 0.7·I + 2^27·N", Route::upper, jordan(0.7), steps(5, -27)));
    // Quasi-triangular matrices with a complex pair and a real pair of eigenvalues in 2×2 blocks.
    const auto quasi = [](std::uint64_t seed, std::uint64_t first, std::uint64_t second) {
        Matrix q = upper_part(random_matrix(6, 6, seed));
        for (auto [i, j, x] : {std::tuple{0u, 0u, 0.3}, {0u, 1u, 1.2}, {1u, 0u, -0.8}, {1u, 1u, 0.3}})
            q(first + i, first + j) = x;
        for (auto [i, j, x] : {std::tuple{0u, 0u, -0.5}, {0u, 1u, 2.0}, {1u, 0u, 1.0}, {1u, 1u, -0.1}})
            q(second + i, second + j) = x;
        return q;
    };
    families.push_back(
        similar("quasi-triangular, growing couplings", Route::upper, quasi(12, 0, 3), {0, 0, -30, -60, -60, -90}));
    families.push_back(similar("quasi-triangular, couplings 2^40 at the ends", Route::upper, quasi(16, 1, 3),
                               {0, -40, -40, -80, -80, -120}));
    Matrix quasi_wide = quasi(16, 1, 3);
    quasi_wide(5, 5) = 3.5;
    families.push_back(
        similar("quasi-triangular, couplings 2^40, a diagonal of 3.5", Route::upper, quasi_wide, {0, -40, -40, -80, -80, -120}));
    // A 2×2 block whose own entries lie 2^60 apart: its need is that of √|b·c|.
    families.push_back(similar("quasi-triangular, a block 2^60 lopsided", Route::upper, quasi(16, 1, 3),
                               {0, -40, -70, -80, -80, -120}));
    // Lower quasi-triangular with its 2×2 blocks coupled below them: nothing to isolate.
    Matrix lower_quasi = transposed(quasi(12, 0, 2));
    lower_quasi(4, 4) = 0.2;
    lower_quasi(5, 5) = -0.4;
    lower_quasi(4, 5) = 0.6;
    lower_quasi(5, 4) = -0.9;
    families.push_back(similar("lower quasi-triangular, three 2×2 blocks", Route::lower, lower_quasi, {0, 0, 30, 30, 60, 60}));
    const Matrix block = upper_part(random_matrix(6, 6, 13), 3);  // dense 3×3 diagonal blocks
    families.push_back(similar("block triangular, coupling 2^34", Route::dense, block, {0, 0, 0, -34, -34, -34}));
    families.push_back(similar("shuffled block triangular", Route::dense, block, {0, 0, 0, -34, -34, -34}, shuffle));
    // Eigenvalues isolated by a permutation (an empty row or column), coupled to each other far
    // above the spectrum's scale: only a scale of the isolated indices themselves brings it down.
    Matrix isolated(5, 5);
    const double dense[3][3] = {{0.5, -1.0, 0.25}, {1.0, -0.5, 0.75}, {-0.25, 0.5, 0.125}};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) isolated(i + 1, j + 1) = dense[i][j];
    isolated(0, 0) = -1.0;
    isolated(4, 4) = 2.0;
    isolated(0, 4) = 1e16 * 0x1p-53;  // 1e16 in A
    families.push_back(similar("isolated pair coupled by 1e16 across a dense block", Route::dense, isolated,
                               {53, 0, 0, 0, 0}));
    families.push_back(similar("the same, shuffled", Route::dense, isolated, {53, 0, 0, 0, 0}, {3, 0, 4, 1, 2}));
    // Two isolated indices at each end (upper triangular among themselves), a dense 3×3 between,
    // every coupling from the ends 2^30 to 2^60 above it.
    Matrix ends = upper_part(random_matrix(7, 7, 17));
    for (std::size_t i = 2; i < 5; ++i)
        for (std::size_t j = 2; j < 5; ++j) ends(i, j) = random_matrix(7, 7, 18)(i, j);
    families.push_back(similar("two isolated at each end, couplings 2^30 to 2^60", Route::dense, ends,
                               {60, 45, 0, 0, 0, -30, -50}, {5, 2, 6, 0, 3, 1, 4}));
    // Graded by about 10^±6, and by 2^±480 (the e·e^A: every entry of the result was e
    // times too large) and 2^±500, in powers of two.
    families.push_back(similar("graded 6×6", Route::dense, random_matrix(6, 6, 14), {-20, -12, -4, 4, 12, 20}));
    families.push_back(
        similar("graded 8×8", Route::dense, random_matrix(8, 8, 15), {20, -20, 7, -13, 0, 13, -7, 17}));
    families.push_back(similar("graded by 2^±480", Route::dense, Matrix(3, 3, {-1, 1, 1, 1, -1, 1, 1, 1, -1}), {-480, 0, 480}));
    std::vector<int> wide_grading(10);
    for (int i = 0; i < 10; ++i) wide_grading[i] = -500 + (1000 * i) / 9;
    families.push_back(similar("Gaussian graded over 2^1000, order 10", Route::dense, random_matrix(10, 10, 19), wide_grading,
                               {3, 7, 0, 9, 4, 1, 8, 2, 6, 5}));
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        const std::size_t n = f.a.rows;
        const auto route = route_of(f.a);
        ASSERT_TRUE(route.has_value());
        EXPECT_EQ(route_kind(*route), f.route);
        auto e = matrix_exponential(view_of(f.a));
        auto plain = detail::plain_exponential(view_of(f.a), halvings_of(f.a));
        ASSERT_TRUE(e && plain);
        const double scale = frobenius(f.expected);
        const double error = distance(elements(*e), f.expected.data) / scale;
        const double plain_error = distance(elements(*plain), f.expected.data) / scale;
        EXPECT_LE(error, 32 * eps) << "plain path: " << plain_error;
        EXPECT_GT(plain_error, 1e-9);
        // Zeros of the input's structure stay exact zeros.
        for (std::size_t k = 0; k < n * n; ++k)
            if (f.expected.data[k] == 0.0) {
                EXPECT_EQ(e->data()[k], 0.0) << k;
            }
    }
}

// Results whose closed-form factors lie beyond the float64 range while the entries themselves are
// normal: e^λ below it meets a coupling far above it, or D scales an entry of e^B back up from
// below it. Against D·e^(D⁻¹·A·D)·D⁻¹ in long double; every normal entry to its last few units,
// every entry below the normal range to its last place there.
TEST(ExponentialTest, FactorsBeyondTheRangeGiveNormalEntriesWhole) {
    struct Case {
        const char* name;
        Matrix a;
        std::vector<int> d;  // brings A to a moderate norm for the reference
    };
    const double lambda = -728.9211149059136, b = -794939.1087695347;
    Matrix jordan(4, 4);
    for (std::size_t i = 0; i < 4; ++i) {
        jordan(i, i) = -729.0;
        if (i + 1 < 4) jordan(i, i + 1) = -7.9e5;
    }
    const Case cases[] = {
        {"e^-745 and e^-743, coupling 1e300", Matrix(2, 2, {-745.0, 1e300, 0.0, -743.0}), {0, -996}},
        {"the same, lower", Matrix(2, 2, {-745.0, 0.0, 1e300, -743.0}), {-996, 0}},
        {"e^-720 and e^-718, coupling 1e300", Matrix(2, 2, {-720.0, 1e300, 0.0, -718.0}), {0, -996}},
        {"rotation at e^-740, couplings 1e±300", Matrix(2, 2, {-740.0, 1e300, -1e-300, -740.0}), {0, -997}},
        {"real pair at e^-740, couplings 1e±300", Matrix(2, 2, {-740.0, 1e300, 4e-300, -740.0}), {0, -997}},
        {"balanced block at e^-740 beside e^-1", Matrix(3, 3, {-740.0, 0x1p600, 0.0, -0x1p-600, -740.0, 0.0, 0.0, 0.0, -1.0}),
         {0, -600, 0}},
        {"Jordan block at e^-729", Matrix(2, 2, {lambda, b, 0.0, lambda}), {0, -20}},
        {"Jordan block at e^-729, order 4", jordan, {0, -20, -40, -60}},
        {"entries from 2^-960 to 2^673", Matrix(4, 4, {2.1, 3.8e-239, 0.0, -3.9e202, 1.5e51, -0.73, 3.7e47, 1.6e-288, 0.0, 0.0, -1.4,
                                                      0.0, 0.0, 0.0, 0.0, -0.07}),
         {0, 170, 12, -673}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.a.rows;
        ASSERT_TRUE(route_of(c.a).has_value());
        auto e = matrix_exponential(view_of(c.a));
        ASSERT_TRUE(e);
        const std::vector<long double> want = exp_reference_scaled(c.a, c.d);
        for (std::size_t k = 0; k < n * n; ++k) {
            SCOPED_TRACE(k);
            const long double got = e->data()[k];
            if (std::fabs(want[k]) >= 0x1p-1022L) {
                EXPECT_LE(std::fabs(got / want[k] - 1.0L), 32 * eps);
            } else {
                EXPECT_LE(std::fabs(got - want[k]), 0x1p-1074L);
            }
        }
    }
}

// A strongly negative eigenvalue sets no scale: its exponential is restored in closed form, and
// beside e^0.5 it is negligible, so the triangular route is taken from the halvings of 0.5.
TEST(ExponentialTest, StiffEigenvaluesSetNoScale) {
    struct Case {
        const char* name;
        Matrix a;
        int need;  // of the route taken, -1 for none
    };
    const auto chain = [](double coupling) {
        Matrix a(300, 300);
        for (std::size_t k = 0; k < 300; ++k) {
            a(k, k) = 0.5;
            if (k + 1 < 300) a(k, k + 1) = 0.01;
        }
        a(299, 299) = -700.0;
        a(0, 299) = coupling;
        return a;
    };
    const Case cases[] = {
        {"2x2, coupling 1e5", Matrix(2, 2, {0.5, 1e5, 0.0, -700.0}), 0},
        {"2x2 lower, coupling 1e4", Matrix(2, 2, {-700.0, 0.0, 1e4, 0.5}), 0},
        // -5 is not negligible beside e^0.5 at 18 halvings (e^-5 > 2^-18·e^0.5): it counts.
        {"2x2, -5 counts", Matrix(2, 2, {0.5, 1e5, 0.0, -5.0}), 4},
        // The norm is -700's own: 11 halvings, all of them lost on e^0.5 by the plain route.
        {"2x2, norm set by -700", Matrix(2, 2, {0.5, 50.0, 0.0, -700.0}), 0},
        // 7 halvings: nothing to save.
        {"2x2, coupling 50", Matrix(2, 2, {0.5, 50.0, 0.0, -5.0}), -1},
        {"order 300, coupling 1e6", chain(1e6), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto route = route_of(c.a);
        ASSERT_EQ(route.has_value(), c.need >= 0);
        if (!route) continue;
        EXPECT_EQ(route->need, c.need);
        EXPECT_TRUE(route->structure.has_value());
    }
    // The routed 2×2 cases to rounding (the plain route errs by up to 2^18·u on e^0.5).
    for (const Case& c : cases) {
        if (c.a.rows != 2 || c.need < 0) continue;
        SCOPED_TRACE(c.name);
        auto e = matrix_exponential(view_of(c.a));
        ASSERT_TRUE(e);
        const int grade = -std::ilogb(std::fabs(c.a(0, 1)) + std::fabs(c.a(1, 0)));
        const std::vector<long double> want = exp_reference_scaled(c.a, c.a(0, 1) != 0.0 ? std::vector<int>{0, grade} : std::vector<int>{grade, 0});
        for (std::size_t k = 0; k < 4; ++k)
            if (want[k] != 0) {
                EXPECT_LE(std::fabs(e->data()[k] / want[k] - 1.0L), 8 * eps) << k;
            }
    }
    // The cut itself: 2^-s·e^top.
    const Matrix stiff(3, 3, {0.5, 1.0, 1.0, 0.0, -11.9, 1.0, 0.0, 0.0, -40.0});
    const double cut = detail::negligible_below(stiff.data, 3, 18);
    EXPECT_EQ(cut, 0.5 - 18 * std::numbers::ln2);  // -11.98
    EXPECT_EQ(detail::diagonal_need(stiff.data, 3, cut), 5);  // -11.9 counts, -40 does not
    EXPECT_EQ(detail::diagonal_need(stiff.data, 3, -std::numeric_limits<double>::infinity()), 7);
}

// A shuffled Jordan block -I + 2048·N of order 201: e^A(i, i + m) = e^-1·2048^m/m! spans 1e-1 to
// 1e287, every entry formed by the squarings of the permuted chain.
TEST(ExponentialTest, LongShuffledChainKeepsItsFarEntries) {
    const std::size_t n = 201;
    std::vector<std::uint64_t> perm(n);
    for (std::size_t k = 0; k < n; ++k) perm[k] = (k * 89) % n;  // 89 is prime to 201
    Matrix a(n, n), want(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        a(perm[i], perm[i]) = -1.0;
        if (i + 1 < n) a(perm[i], perm[i + 1]) = 2048.0;
        for (std::size_t j = i; j < n; ++j) {
            const long double m = static_cast<long double>(j - i);
            want(perm[i], perm[j]) = static_cast<double>(std::exp(-1.0L + m * std::log(2048.0L) - std::lgamma(m + 1)));
        }
    }
    const auto route = route_of(a);
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route_kind(*route), Route::upper);
    auto e = matrix_exponential(view_of(a));
    ASSERT_TRUE(e);
    // Each entry is a product of up to 200 couplings: relative changes move it up to 200 times as much.
    EXPECT_LE(distance(elements(*e), want.data), 4.0 * n * eps * frobenius(want));
    const double corner = want(perm[0], perm[n - 1]);
    EXPECT_NEAR(e->data()[perm[0] * n + perm[n - 1]], corner, 4.0 * n * eps * corner);
}

// Input only nearly structured: balancing takes each to a B of small norm, but scales up far
// entries of B^k (k ≥ 13, where the approximant's coefficients are no longer 1/k!) by up to 2^600,
// or (balanced to 1e-145 on both sides of the diagonal) far entries of e^B from below the range.
// Whatever route is taken must be as accurate as the plain one, which is here.
TEST(ExponentialTest, NearlyStructuredInputKeepsItsFarEntries) {
    struct Case {
        std::string name;
        Matrix a;
        std::vector<int> d;  // brings A to a moderate norm for the reference (none: A itself)
        double bound;        // normwise, relative
    };
    Matrix corner(20, 20), bidiagonal(20, 20), graded(14, 14), jordan(5, 5), chain(4, 4), long_chain(24, 24);
    for (std::size_t i = 0; i + 1 < 20; ++i) {
        corner(i, i + 1) = 1e6;
        bidiagonal(i, i + 1) = 1e3;
        bidiagonal(i + 1, i) = 1e-20;
    }
    corner(19, 0) = 1e-200;
    for (std::size_t i = 0; i + 1 < 14; ++i) {
        graded(i, i + 1) = std::ldexp(0.01, -20);
        graded(i + 1, i) = std::ldexp(0.01, 20);
    }
    for (std::size_t i = 0; i < 5; ++i) {
        jordan(i, i) = -1.5;
        if (i + 1 < 5) {
            jordan(i, i + 1) = 1e10;
            jordan(i + 1, i) = 1e-300;
        }
    }
    // The issue's −30·I + 1e4·N and 1e8·N closed by 1e-300: 2e-12 and 1.5e-8 before.
    for (std::size_t i = 0; i < 24; ++i) {
        long_chain(i, i) = -30.0;
        if (i + 1 < 24) long_chain(i, i + 1) = 1e8;
        if (i < 4) chain(i, i) = -30.0;
        if (i + 1 < 4) chain(i, i + 1) = 1e4;
    }
    chain(3, 0) = 1e-300;
    long_chain(23, 0) = 1e-300;
    Matrix upper = upper_part(random_matrix(18, 18, 42, 1e3));
    for (std::size_t i = 0; i < 18; ++i) {
        upper(i, i) = random_matrix(18, 1, 43)(i, 0);
        if (i + 1 < 18) upper(i + 1, i) = 1e-12;
    }
    const Case cases[] = {
        {"chain 1e6 closed by 1e-200", corner, {}, 16 * eps},
        {"bidiagonal 1e3 beside 1e-20", bidiagonal, {}, 16 * eps},
        {"triangular 1e3 above a subdiagonal of 1e-12", upper, {}, 1e-13},
        {"tridiagonal graded by 2^20 a step", graded, steps(14, 20), 1e-13},
        {"Jordan block 1e10 above a subdiagonal of 1e-300", jordan, steps(5, -33), 16 * eps},
        {"-30·I + 1e4·N closed by 1e-300", chain, steps(4, -8), 64 * eps},
        {"-30·I + 1e8·N (24) closed by 1e-300", long_chain, steps(24, -21), 256 * eps},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.a.rows;
        const Matrix want = reference(c.a, c.d.empty() ? std::vector<int>(n, 0) : c.d);
        // P·A·Pᵀ and its exponential P·e^A·Pᵀ; 11 is prime to 4, 5, 14, 18, 20 and 24.
        const auto shuffled = [n](const Matrix& m) {
            Matrix out(n, n);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) out((i * 11) % n, (j * 11) % n) = m(i, j);
            return out;
        };
        for (const auto& [variant, a, expected] : {std::tuple{"as given", c.a, want},
                                                   {"transposed", transposed(c.a), transposed(want)},
                                                   {"shuffled", shuffled(c.a), shuffled(want)}}) {
            SCOPED_TRACE(c.name + ", " + variant);
            auto got = matrix_exponential(view_of(a));
            ASSERT_TRUE(got);
            EXPECT_LE(distance(elements(*got), expected.data), c.bound * frobenius(expected));
        }
    }
}

// Neighbours of exactly triangular input, closed or underlaid by entries far below the couplings:
// balancing leaves B of a few halvings, and those already keep the truncation error of the far
// entries below a rounding of e^A. More halvings would only add the squarings' own rounding.
TEST(ExponentialTest, NeighboursOfTriangularInputToRounding) {
    struct Case {
        std::string name;
        Matrix a;
    };
    Matrix upper = upper_part(random_matrix(6, 6, 44, 1e10));
    for (std::size_t i = 0; i < 6; ++i) upper(i, i) = random_matrix(6, 1, 45, 2.0)(i, 0);
    Matrix jordan(5, 5);
    for (std::size_t i = 0; i < 5; ++i) {
        jordan(i, i) = -1.5;
        if (i + 1 < 5) jordan(i, i + 1) = 1e10;
    }
    std::vector<Case> cases;
    // Closed by 1e-30 the chain's eigenvalues lie near 100 in modulus, and e^A's own condition
    // sets its error; by 1e-12, e^A overflows.
    for (const auto& [label, below] : {std::pair{"1e-300", 1e-300}, {"1e-100", 1e-100}}) {
        Matrix closed = jordan;
        closed(4, 0) = below;
        cases.push_back({std::string("Jordan block closed by ") + label, closed});
        Matrix under = jordan;
        for (std::size_t i = 0; i + 1 < 5; ++i) under(i + 1, i) = below;
        cases.push_back({std::string("Jordan block above a subdiagonal of ") + label, under});
    }
    for (const auto& [label, below] : {std::pair{"1e-300", 1e-300}, {"1e-100", 1e-100}, {"1e-20", 1e-20}, {"1e-12", 1e-12}}) {
        Matrix a = upper;
        for (std::size_t i = 0; i + 1 < 6; ++i) a(i + 1, i) = below;
        cases.push_back({std::string("upper 6×6 above a subdiagonal of ") + label, a});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix want = reference(c.a, steps(c.a.rows, -33));
        auto got = matrix_exponential(view_of(c.a));
        ASSERT_TRUE(got);
        EXPECT_LE(distance(elements(*got), want.data), 16 * eps * frobenius(want));
    }
}

// A balanced B given too few halvings for the far entries of a chain 1e6 closed by 1e-200 (the
// approximant's x^19 coefficient is off by a factor 48, and D scales that entry up to e^A's
// largest): the halvings are raised until the result that they give passes, or, where they would
// pass the route's limit, the plain route is left to the caller.
TEST(ExponentialTest, TooFewHalvingsAreRaised) {
    const std::size_t n = 20;
    Matrix a(n, n);
    for (std::size_t i = 0; i + 1 < n; ++i) a(i, i + 1) = 1e6;
    a(n - 1, 0) = 1e-200;
    const Matrix want = reference(a, steps(n, -20));
    const Matrix at = transposed(a);
    struct Case {
        int limit;
        bool settled;
    };
    for (const Case c : {Case{20, true}, Case{3, false}}) {
        SCOPED_TRACE(c.limit);
        detail::Route route{balance::balance(a.data, at.data, n, balance::Isolation::none, balance::Shrink::to_diagonal),
                            std::nullopt, 0, 0, c.limit};
        auto forced = detail::structured_exponential(route);
        ASSERT_TRUE(forced);
        // Without the raise: the corner wrong by the coefficient's error.
        EXPECT_GT(distance(elements(*forced), want.data), 1.0 * frobenius(want));
        auto got = detail::settled_exponential(a.data, n, route);
        ASSERT_EQ(got.has_value(), c.settled);
        if (!got) continue;
        ASSERT_TRUE(*got);
        EXPECT_GE(route.s, 4);
        EXPECT_LE(route.s, c.limit);
        EXPECT_LE(distance(elements(**got), want.data), 16 * eps * frobenius(want));
    }
}

// λ·I + c·N whose e^A is finite while e^(t·A) is not near t = 2/|λ|: its entry c^m·t^m/m!·e^(λ·t)
// passes 1e308 there, and the squarings pass through it. With c = 1e101 and order 7, e^A spans
// e^-700 = 1e-304 to 1.4e299, more than one power of two holds: the order 6 to 8 cases
// were O(1) off (7.0e287 for 1.37e299, and 0 for 4.9e-103). Every entry to about the last place.
TEST(ExponentialTest, ChainsWhoseSquaresLeaveTheRange) {
    struct Case {
        double lambda;
        double coupling;
        std::size_t n;
    };
    for (const Case c : {Case{-700.0, 1e160, 3}, Case{-300.0, 1e158, 3}, Case{-700.0, 1e81, 5}, Case{-700.0, 1e101, 7},
                         Case{-700.0, 1.648e121, 6}, Case{-700.0, 1e85, 8}, Case{-500.0, 1e40, 12}}) {
        SCOPED_TRACE(testing::Message() << c.lambda << " " << c.coupling << " order " << c.n);
        Matrix a(c.n, c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            a(i, i) = c.lambda;
            if (i + 1 < c.n) a(i, i + 1) = c.coupling;
        }
        auto e = matrix_exponential(view_of(a));
        ASSERT_TRUE(e);
        for (std::size_t i = 0; i < c.n; ++i)
            for (std::size_t j = 0; j < c.n; ++j) {
                SCOPED_TRACE(testing::Message() << i << ", " << j);
                const double got = e->data()[i * c.n + j];
                if (j < i) {
                    EXPECT_EQ(got, 0.0);
                    continue;
                }
                const long double m = static_cast<long double>(j - i);
                const long double want = std::exp(c.lambda + m * std::log(static_cast<long double>(c.coupling)) - std::lgamma(m + 1));
                EXPECT_LE(std::fabs(got / want - 1.0L), 16 * eps);
            }
    }
}

// Where one power of two cannot hold F (the chain −700·I + 1e101·N of order 7 formed as it
// stands, its far entries beyond the range long before its diagonal falls below it), the squares
// go on in the unbounded exponent: every entry of e^B to the last few places.
TEST(ExponentialTest, SquaresThatOneScaleCannotHoldRunInTheUnboundedExponent) {
    const std::size_t n = 7;
    Matrix b(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        b(i, i) = -700.0;
        if (i + 1 < n) b(i, i + 1) = 1e101;
    }
    const auto blocks = triangular::upper_blocks(b.data, n);
    ASSERT_TRUE(blocks);
    auto e = detail::exponential_entries(b.data, n, *blocks, halvings_of(b));
    ASSERT_TRUE(e);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            SCOPED_TRACE(testing::Message() << i << ", " << j);
            const wide::Wide x = (*e)[i * n + j];
            if (j < i) {
                EXPECT_EQ(x.m, 0.0);
                continue;
            }
            // log of the entry: −700 + m·ln 1e101 − ln m!
            const long double m = static_cast<long double>(j - i);
            const long double want = -700.0L + m * std::log(1e101L) - std::lgamma(m + 1);
            const long double got = std::log(static_cast<long double>(x.m)) + x.e * std::log(2.0L);
            EXPECT_LE(std::fabs(got - want), 16 * eps);
        }
}

// Every step of the formation but the range is exactly covariant under a power-of-two diagonal
// similarity (products, sums and the elimination without interchanges each round D⁻¹·X·D as
// D⁻¹·(the rounding of X)·D): e^B's entries from D⁻¹·B·D are D⁻¹·e^B·D, bit for bit, whatever
// D, at the same halvings.
TEST(ExponentialTest, FormationIsCovariantUnderDiagonalPowersOfTwo) {
    for (std::size_t n : {2, 5, 9, 16})
        for (std::uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << n << " seed " << seed);
            const Matrix g = random_matrix(n, n, seed * 100 + n);
            const Matrix d = random_matrix(n, 1, seed * 100 + n + 1);
            std::vector<int> exponents(n);
            for (std::size_t i = 0; i < n; ++i) exponents[i] = static_cast<int>(std::lround(60.0 * d(i, 0)));
            Matrix scaled(n, n);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) scaled(i, j) = std::ldexp(g(i, j), exponents[j] - exponents[i]);
            for (int s : {0, 3, 6}) {
                auto plain = detail::exponential_entries(g.data, n, {}, s);
                auto moved = detail::exponential_entries(scaled.data, n, {}, s);
                ASSERT_TRUE(plain && moved);
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t j = 0; j < n; ++j) {
                        const wide::Wide x = wide::scaled((*plain)[i * n + j], exponents[j] - exponents[i]);
                        const wide::Wide y = (*moved)[i * n + j];
                        EXPECT_TRUE(x.m == y.m && (x.e == y.e || x.m == 0.0)) << i << ", " << j << " s " << s;
                    }
            }
        }
}

// The measure of a dense B whose balancing sweeps run out before its norm comes down: a
// Hessenberg matrix of order 50 with couplings near 2e5 above a subdiagonal of 1e-20 settles after
// about 400 sweeps, its norm at 2^18 when they run out. ρ(|B|), which no D gets below and
// D = diag(Perron vector) reaches, is about its diagonal's: the route saves 20 halvings
// (test_linalg_matrix_functions.py has its accuracy, where the plain route errs by 5e-11).
TEST(ExponentialTest, UnsettledBalancingNeedsThePerronRoot) {
    const std::size_t n = 50;
    Matrix a = upper_part(random_matrix(n, n, 46, 2e5));
    for (std::size_t i = 0; i < n; ++i) {
        a(i, i) = random_matrix(n, 1, 47)(i, 0);
        if (i + 1 < n) a(i + 1, i) = 1e-20;
    }
    const Matrix at = transposed(a);
    const auto b = balance::balance(a.data, at.data, n, balance::Isolation::none, balance::Shrink::to_meet);
    ASSERT_FALSE(b.settled);
    const int norm_halvings = halvings_of(Matrix(n, n, b.entries));
    const int perron = detail::perron_halvings(b.entries, n, norm_halvings);
    EXPECT_LE(perron, 3);
    EXPECT_GE(norm_halvings, perron + 8);
    // Just above and below ρ(|B|), which lies between the largest diagonal entry and 0.5·2^perron.
    EXPECT_TRUE(detail::above_perron_root(b.entries, n, std::ldexp(0.5, perron)));
    double diagonal = 0.0;
    for (std::size_t k = 0; k < n; ++k) diagonal = std::max(diagonal, std::fabs(a(k, k)));
    EXPECT_FALSE(detail::above_perron_root(b.entries, n, diagonal));
    const auto route = route_of(a);
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->need, perron);
}

// |A|^k·1 keeps entries far below the largest (graded by 2^±480, each vector spans 2^960 and
// more, past the floor of 2^-900 that once inflated the truncation bound to 66 halvings): the
// truncation test leaves the route's own halvings.
TEST(ExponentialTest, PowerVectorsHaveNoFloor) {
    const Matrix a(3, 3, {-1.0, 0x1p-480, 0x1p-960, 0x1p480, -1.0, 0x1p-480, 0x1p960, 0x1p480, -1.0});
    const auto powers = detail::power_vectors(a.data, 3);
    // Its shape settles at once (every row grows by 3 a power): the powers stop there.
    ASSERT_EQ(powers.count, 3);
    EXPECT_EQ(powers.summed, 2);
    for (int k = 1; k < powers.count; ++k) {
        // (|A|^k·1)_0 is about 3^k (row 0's terms all near 1), (|A|^k·1)_2 about 2^960 times that.
        const int e0 = powers.exponents[k * 3], e2 = powers.exponents[k * 3 + 2];
        EXPECT_GE(e2 - e0, 955) << k;
        EXPECT_LE(e2 - e0, 965) << k;
    }
    auto route = route_of(a);
    ASSERT_TRUE(route.has_value());
    const int first = route->s;
    EXPECT_LE(first, 3);
    auto e = detail::settled_exponential(a.data, 3, *route);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ(route->s, first);
    const Matrix want = reference(a, {-480, 0, 480});
    EXPECT_LE(distance(elements(**e), want.data), 8 * eps * frobenius(want));
}

TEST(ExponentialTest, LargestAcceptedCouplingIsExact) {
    // 1022 halvings of A's norm; the route needs one.
    const double b = 0x1p1021;
    auto e = matrix_exponential(view_of(Matrix(2, 2, {-1.0, b, 0.0, -1.0})));
    ASSERT_TRUE(e);
    const double e1 = static_cast<double>(std::exp(-1.0L)), corner = static_cast<double>(b * std::exp(-1.0L));
    EXPECT_NEAR(e->data()[0], e1, 2 * eps * e1);
    EXPECT_NEAR(e->data()[1], corner, 2 * eps * corner);
    EXPECT_EQ(e->data()[2], 0.0);
    EXPECT_NEAR(e->data()[3], e1, 2 * eps * e1);
}

}  // namespace
