#include "kavrel_ops/application/linalg/matrix_function/balance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "support/linalg.hpp"

namespace {

using namespace linalg_test;
namespace balance = kavrel_ops::application::linalg::matrix_function::balance;
using balance::Isolation;
using balance::Shrink;
namespace wide = kavrel_ops::application::linalg::wide;

// The entries of B as values with an exponent of their own, as balance::unbalance takes them.
std::vector<wide::Wide> wides(const std::vector<double>& x) {
    std::vector<wide::Wide> out;
    for (double v : x) out.push_back(wide::of(v));
    return out;
}

// Pᵀ·A·P for P taking position i to index perm[i]: (i, j) ← A(perm[i], perm[j]).
Matrix permuted(const Matrix& a, const std::vector<std::uint64_t>& perm) {
    Matrix b(a.rows, a.cols);
    for (std::uint64_t i = 0; i < a.rows; ++i)
        for (std::uint64_t j = 0; j < a.cols; ++j) b(i, j) = a(perm[i], perm[j]);
    return b;
}

double row_sum_norm(const Matrix& a) {
    double norm = 0.0;
    for (std::uint64_t i = 0; i < a.rows; ++i) {
        double row = 0.0;
        for (std::uint64_t j = 0; j < a.cols; ++j) row += std::fabs(a(i, j));
        norm = std::max(norm, row);
    }
    return norm;
}

const std::vector<std::uint64_t> shuffle6 = {4, 0, 5, 2, 1, 3};

// A·2^(k·(j − i)): couplings above the diagonal k binary orders larger per step, below smaller.
Matrix graded_by(const Matrix& a, int k) {
    Matrix g = a;
    for (std::uint64_t i = 0; i < a.rows; ++i)
        for (std::uint64_t j = 0; j < a.cols; ++j)
            g(i, j) = std::ldexp(a(i, j), k * (static_cast<int>(j) - static_cast<int>(i)));
    return g;
}

TEST(BalanceTest, IsolateLeavesABlockUpperTriangularMatrix) {
    struct Case {
        const char* name;
        Matrix a;
        std::uint64_t lo, hi;
    };
    Matrix upper = random_matrix(6, 6, 1);
    for (std::uint64_t i = 0; i < 6; ++i)
        for (std::uint64_t j = 0; j < i; ++j) upper(i, j) = 0.0;
    // One isolated column at the top, one isolated row at the bottom, a dense 4×4 between.
    Matrix middle = random_matrix(6, 6, 2);
    for (std::uint64_t i = 1; i < 6; ++i) middle(i, 0) = 0.0;
    for (std::uint64_t j = 0; j < 5; ++j) middle(5, j) = 0.0;
    const Case cases[] = {
        {"dense", random_matrix(6, 6, 3), 0, 6},
        {"upper triangular", upper, 0, 0},
        {"shuffled upper triangular", permuted(upper, shuffle6), 0, 0},
        {"lower triangular", transposed(upper), 0, 0},
        {"shuffled dense middle", permuted(middle, shuffle6), 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const balance::Isolated iso = balance::isolate(c.a.data, transposed(c.a).data, 6);
        std::vector<std::uint64_t> sorted = iso.perm;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(iso.lo, c.lo);
        EXPECT_EQ(iso.hi, c.hi);
        const Matrix b = permuted(c.a, iso.perm);
        for (std::uint64_t i = 0; i < 6; ++i)
            for (std::uint64_t j = 0; j < i; ++j)
                if (i < iso.lo || i >= iso.hi || j < iso.lo || j >= iso.hi) {
                    EXPECT_EQ(b(i, j), 0.0) << i << ", " << j;
                }
    }
    // The indices between the isolated ones keep their order.
    const Matrix dense = random_matrix(6, 6, 3);
    EXPECT_EQ(balance::isolate(dense.data, transposed(dense).data, 6).perm, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

TEST(BalanceTest, ExactSimilarityThatShrinksTheNorm) {
    struct Case {
        const char* name;
        Matrix a;
        double shrink;  // ‖B‖∞ ≤ shrink·‖A‖∞
    };
    Matrix block = random_matrix(6, 6, 5);
    for (std::uint64_t i = 3; i < 6; ++i)
        for (std::uint64_t j = 0; j < 3; ++j) block(i, j) = 0.0;
    for (std::uint64_t i = 0; i < 3; ++i)
        for (std::uint64_t j = 3; j < 6; ++j) block(i, j) = std::ldexp(block(i, j), 50);
    const Case cases[] = {
        {"graded 2^20 a step", graded_by(random_matrix(6, 6, 4), 20), 0x1p-80},
        {"graded 2^-33 a step", graded_by(random_matrix(5, 5, 6), -33), 0x1p-120},
        {"block triangular, coupling 2^50", block, 0x1p-40},
        {"shuffled block triangular", permuted(block, shuffle6), 0x1p-40},
    };
    for (const Case& c : cases) {
        for (Isolation isolation : {Isolation::none, Isolation::permute})
        for (Shrink shrink : {Shrink::to_meet, Shrink::to_diagonal}) {
            SCOPED_TRACE(testing::Message() << c.name << (isolation == Isolation::none ? "" : ", isolated")
                                            << (shrink == Shrink::to_meet ? ", to meet" : ", to the diagonal"));
            const std::uint64_t n = c.a.rows;
            const balance::Balanced b = balance::balance(c.a.data, transposed(c.a).data, n, isolation, shrink);
            for (std::uint64_t i = 0; i < n; ++i)
                for (std::uint64_t j = 0; j < n; ++j)
                    ASSERT_EQ(b.entries[i * n + j],
                              std::ldexp(c.a(b.perm[i], b.perm[j]), b.exponents[j] - b.exponents[i]))
                        << i << ", " << j;
            EXPECT_LE(row_sum_norm(Matrix(n, n, b.entries)), c.shrink * row_sum_norm(c.a));
            // Undoing it on B itself gives A back, bit for bit.
            EXPECT_EQ(balance::unbalance(wides(b.entries), b), c.a.data);
        }
    }
}

// B = D⁻¹·A·D entry by entry, and nothing rounded: scaling back recovers every entry of A.
void expect_exact(const Matrix& a, const balance::Balanced& b) {
    const std::uint64_t n = a.rows;
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j) {
            const double x = b.entries[i * n + j];
            ASSERT_TRUE(std::isfinite(x));
            EXPECT_EQ(std::ldexp(x, b.exponents[i] - b.exponents[j]), a(b.perm[i], b.perm[j])) << i << ", " << j;
        }
}

TEST(BalanceTest, ScalesStopWhereAnEntryWouldRoundOrPassTheTop) {
    struct Case {
        const char* name;
        Matrix a;
        Isolation isolation;
        std::vector<int> exponents;
    };
    // Row 0, led by 2^40, would come down 41 binary orders to the diagonal's scale, but only 22
    // before the last bit of its other entry 2^-1000·(1 + 2^-52) would fall below 2^-1074; column
    // 1 then comes down the other 18.
    const double fine_bits = std::ldexp(1.0 + 0x1p-52, -1000), least = std::numeric_limits<double>::denorm_min();
    // Row 0 would go up two binary orders to balance 2^1022 against 2^1019, but no entry of a 2×2
    // B passes 2^1020 (a row sum then stays within 1023 halvings): one.
    // The coupling between the two isolated eigenvalues comes down to the diagonal's scale, 2.
    const Case cases[] = {
        {"exactness", Matrix(3, 3, {1.0, 0x1p40, fine_bits, least, 1.0, 0.0, 0.0, 0.0, 1.0}), Isolation::none, {22, -18, 0}},
        {"top of the range", Matrix(2, 2, {1.0, 0x1p1019, 0x1p1022, 1.0}), Isolation::none, {-1, 0}},
        {"isolated coupling", Matrix(2, 2, {-1.0, 0x1p60, 0.0, 2.0}), Isolation::permute, {59, 0}},
        {"isolated coupling, not permuted", Matrix(2, 2, {-1.0, 0x1p60, 0.0, 2.0}), Isolation::none, {59, 0}},
    };
    EXPECT_EQ(balance::top_entry_exponent(2), 1020);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const balance::Balanced b = balance::balance(c.a.data, transposed(c.a).data, c.a.rows, c.isolation, Shrink::to_diagonal);
        EXPECT_EQ(b.exponents, c.exponents);
        expect_exact(c.a, b);
    }
    // Entries from 2^-960 to 2^202 that balancing used to carry up to 2^1023 (where e^B overflows):
    // every entry of B stays at 2^top_entry_exponent(4) or below.
    const Matrix spread(4, 4, {2.1, 3.8e-239, 0.0, -3.9e202, 1.5e51, -0.73, 3.7e47, 1.6e-288, 0.0, 0.0, -1.4, 0.0, 0.0, 0.0, 0.0, -0.07});
    for (Isolation isolation : {Isolation::none, Isolation::permute}) {
        for (Shrink shrink : {Shrink::to_meet, Shrink::to_diagonal}) {
            const balance::Balanced b = balance::balance(spread.data, transposed(spread).data, 4, isolation, shrink);
            expect_exact(spread, b);
            for (double x : b.entries) EXPECT_LT(std::fabs(x), std::ldexp(1.0, balance::top_entry_exponent(4) + 1));
        }
    }
}

// Couplings met by far smaller ones on the other side come down only to the diagonal's scale with
// Shrink::to_diagonal, as they would against a zero: meeting in the middle (Shrink::to_meet), 1e10
// and 1e-300 are both 1e-145, and e^B's far entries (products of them) lie far below the range.
// Couplings both below that scale are left alone by either.
TEST(BalanceTest, ShrinkingStopsAtTheDiagonalsScale) {
    struct Case {
        const char* name;
        double above, below;
        double floor;  // the diagonal's scale, near which the larger side of each pair settles
    };
    for (const Case c : {Case{"1e10 above 1e-300", 1e10, 1e-300, 1.5}, Case{"1e-300 above 1e10", 1e-300, 1e10, 1.5},
                         Case{"1e3 above 1e-20", 1e3, 1e-20, 1.5}}) {
        SCOPED_TRACE(c.name);
        Matrix a(5, 5);
        for (std::uint64_t k = 0; k < 5; ++k) {
            a(k, k) = -1.5;
            if (k + 1 < 5) {
                a(k, k + 1) = c.above;
                a(k + 1, k) = c.below;
            }
        }
        const double middle = std::sqrt(c.above) * std::sqrt(c.below);
        for (Isolation isolation : {Isolation::none, Isolation::permute}) {
            const balance::Balanced b = balance::balance(a.data, transposed(a).data, 5, isolation, Shrink::to_diagonal);
            expect_exact(a, b);
            EXPECT_TRUE(b.stopped);
            const balance::Balanced met = balance::balance(a.data, transposed(a).data, 5, isolation, Shrink::to_meet);
            expect_exact(a, met);
            EXPECT_FALSE(met.stopped);
            // From where the diagonal's scale stopped it, balancing on meets in the middle too.
            const balance::Balanced further = balance::balanced_further(b, Shrink::to_meet);
            expect_exact(a, further);
            for (std::uint64_t k = 0; k + 1 < 5; ++k) {
                SCOPED_TRACE(k);
                const auto larger = [k](const balance::Balanced& x) {
                    return std::max(std::fabs(x.entries[k * 5 + k + 1]), std::fabs(x.entries[(k + 1) * 5 + k]));
                };
                EXPECT_LE(larger(b), 4 * c.floor);
                EXPECT_GE(larger(b), c.floor / 4);
                for (const balance::Balanced* x : {&met, &further}) {
                    EXPECT_LE(larger(*x), 4 * middle);
                    EXPECT_GE(larger(*x), middle / 4);
                }
            }
        }
    }
    const Matrix small(2, 2, {1.0, 1e-3, 1e-200, 1.0});
    const balance::Balanced b = balance::balance(small.data, transposed(small).data, 2, Isolation::none, Shrink::to_diagonal);
    EXPECT_EQ(b.exponents, (std::vector<int>{0, 0}));
    EXPECT_TRUE(b.settled);
}

// A bidiagonal chain: each sweep carries the scale of its last position one place back, so the
// sweeps run out with steps still taken (40 places, max_sweeps sweeps) and the rows catch up
// with the last sweep's steps at the end. B is still D⁻¹·A·D exactly, its end couplings brought
// down (its inner ones, as large on both sides, stay).
TEST(BalanceTest, SweepsThatRunOutLeaveAnExactSimilarity) {
    Matrix chain(40, 40);
    for (std::uint64_t k = 0; k < 40; ++k) {
        chain(k, k) = -1.0;
        if (k + 1 < 40) chain(k, k + 1) = 0x1p20;
    }
    for (Isolation isolation : {Isolation::none, Isolation::permute}) {
        const balance::Balanced b = balance::balance(chain.data, transposed(chain).data, 40, isolation, Shrink::to_diagonal);
        expect_exact(chain, b);
        EXPECT_FALSE(b.settled);
        EXPECT_LT(std::fabs(b.entries[0 * 40 + 1]), 0x1p10);
        EXPECT_LT(std::fabs(b.entries[38 * 40 + 39]), 0x1p10);
        // Further sweeps carry the scale on, and B stays exact.
        const balance::Balanced further = balance::balanced_further(b, Shrink::to_diagonal);
        expect_exact(chain, further);
        double before = 0.0, after = 0.0;
        for (std::uint64_t k = 0; k + 1 < 40; ++k) {
            before += std::log2(std::fabs(b.entries[k * 40 + k + 1]));
            after += std::log2(std::fabs(further.entries[k * 40 + k + 1]));
        }
        EXPECT_LT(after, before);
    }
}

}  // namespace
