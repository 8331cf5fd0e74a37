// What the matrix exponential's choice of route costs: the gate alone (detail::structured_route,
// on the calling thread) and the whole matrix_exponential (its products on the executor's
// workers), wall-clock medians after one warm-up, on inputs of order n: upper triangular with
// couplings about 1e6/n (the triangular route), graded by 2^±20 (the dense route on a balanced
// B), block triangular with a coupling block of 1e10 (dense, balanced) and Gaussian (declined at
// the diagonal test).
// Usage: bench_matexp_route [n ...] (default 1000 2000); an order prefixed with "gate:" times the
// gate alone, one prefixed with "parts:" each step of the structured route (gate, formation,
// |A|^k·1, the truncation test, the whole call) in microseconds ("parts:FILE" for each matrix of
// FILE, written as for route:), and "route:FILE" prints, for each
// matrix in FILE (an order as a uint64 then its entries, row-major float64, repeated), A's own
// halvings and the route taken with its halvings (bench/matexp_accuracy.py --routes writes them).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kavrel/domain/layout/layout.hpp"
#include "kavrel_ops/application/linalg/matrix_function/exponential.hpp"

namespace {

namespace exponential = kavrel_ops::application::linalg::matrix_function::exponential;
using kavrel::application::view::immutable::ArrayView;
using kavrel::domain::layout::Layout;

std::vector<double> input(const std::string& kind, std::uint64_t n) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> m(n * n, 0.0);
    const auto grade = [n](std::uint64_t i) { return n < 2 ? 0 : static_cast<int>(std::lround(40.0 * i / (n - 1))) - 20; };
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j) {
            const double g = normal(rng);
            if (kind == "triangular") m[i * n + j] = j > i ? g * 1e6 / n : (i == j ? -unit(rng) : 0.0);
            if (kind == "graded") m[i * n + j] = std::ldexp(g / std::sqrt(static_cast<double>(n)), grade(i) - grade(j));
            if (kind == "block") m[i * n + j] = (2 * i < n) == (2 * j < n) ? g : (2 * i < n ? g * 1e10 : 0.0);
            if (kind == "gaussian") m[i * n + j] = g;
        }
    return m;
}

ArrayView<double, 2> square(const std::vector<double>& m, std::uint64_t n) {
    return *ArrayView<double, 2>::from_parts(m.data(), m.size(), Layout<2>{{n, n}, {static_cast<std::int64_t>(n), 1}, 0});
}

int halvings(const std::vector<double>& m, std::uint64_t n) {
    const auto s = exponential::detail::scaling_exponent(exponential::detail::infinity_norm(m, n));
    return s ? *s : exponential::detail::beyond_halvings;
}

template <class F>
double median_seconds(int runs, F&& f) {
    std::vector<double> t;
    f();  // warm-up
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void bench(std::uint64_t n, bool whole) {
    for (const std::string kind : {"triangular", "graded", "block", "gaussian"}) {
        const std::vector<double> m = input(kind, n);
        const int s = halvings(m, n);
        const auto route = exponential::detail::structured_route(m, n, s);
        const double gate = median_seconds(5, [&] { (void)exponential::detail::structured_route(m, n, s); });
        std::string taken = "plain";
        if (route)
            taken = std::string(route->structure ? "triangular" : "dense") + " on B, s=" + std::to_string(route->s);
        std::printf("%5llu %-10s s=%-3d %-32s gate %9.2f ms", static_cast<unsigned long long>(n), kind.c_str(), s,
                    taken.c_str(), gate * 1e3);
        if (whole) {
            const double all = median_seconds(5, [&] { (void)exponential::matrix_exponential(square(m, n)); });
            std::printf("   matexp %8.3f s", all);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}

// Each step of the structured route on the n×n row-major m, in microseconds.
void time_parts(const std::string& kind, const std::vector<double>& m, std::uint64_t n) {
    constexpr int runs = 2001;
    const int s = halvings(m, n);
    auto route = exponential::detail::structured_route(m, n, s);
    if (!route) {
        std::printf("%5llu %-10s plain\n", static_cast<unsigned long long>(n), kind.c_str());
        return;
    }
    const auto e = exponential::detail::structured_exponential(*route);
    const auto powers = exponential::detail::power_vectors(m, n);
    const std::span<const double> f(e->data(), e->len());
    const double gate = median_seconds(runs, [&] { (void)exponential::detail::structured_route(m, n, s); });
    const double form = median_seconds(runs, [&] { (void)exponential::detail::structured_exponential(*route); });
    const double power = median_seconds(runs, [&] { (void)exponential::detail::power_vectors(m, n); });
    const double test = median_seconds(runs, [&] {
        (void)exponential::detail::truncation_halvings(powers, f, n, route->s, route->limit);
    });
    const double all = median_seconds(runs, [&] { (void)exponential::matrix_exponential(square(m, n)); });
    auto settled = *route;
    const bool kept = exponential::detail::settled_exponential(m, n, settled).has_value();
    std::printf("%5llu %-10s s=%-3d route s=%-3d settled %s%-3d gate %7.2f  formation %7.2f  |A|^k·1 %7.2f  test %7.2f  whole %7.2f us\n",
                static_cast<unsigned long long>(n), kind.c_str(), s, route->s, kept ? "s=" : "plain, s=", settled.s, gate * 1e6,
                form * 1e6, power * 1e6, test * 1e6, all * 1e6);
}

void bench_parts(std::uint64_t n) {
    for (const std::string kind : {"triangular", "graded", "block"}) time_parts(kind, input(kind, n), n);
}

// The matrices of a file: an order as a uint64 then its entries, row-major float64, repeated.
std::vector<std::vector<double>> matrices_of(const char* path) {
    std::vector<std::vector<double>> out;
    std::ifstream in(path, std::ios::binary);
    std::uint64_t n = 0;
    while (in.read(reinterpret_cast<char*>(&n), sizeof n)) {
        out.emplace_back(n * n);
        in.read(reinterpret_cast<char*>(out.back().data()), static_cast<std::streamsize>(n * n * sizeof(double)));
    }
    return out;
}

std::uint64_t order_of(const std::vector<double>& m) {
    return static_cast<std::uint64_t>(std::lround(std::sqrt(static_cast<double>(m.size()))));
}

void print_routes(const char* path) {
    for (const std::vector<double>& m : matrices_of(path)) {
        const std::uint64_t n = order_of(m);
        const int s = halvings(m, n);
        auto route = exponential::detail::structured_route(m, n, s);
        std::string taken = "plain s=" + std::to_string(s);
        if (route) {
            const std::string kind = route->structure ? "triangular" : "dense";
            const int first = route->s;
            if (exponential::detail::settled_exponential(m, n, *route))
                taken = kind + " s=" + std::to_string(route->s) + " (from " + std::to_string(first) + ", A's " +
                        std::to_string(s) + ")";
            else
                taken += " (" + kind + " declined at s=" + std::to_string(route->s) + ")";
        }
        std::printf("%s\n", taken.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        for (std::uint64_t n : {1000, 2000}) bench(n, true);
        return 0;
    }
    for (int k = 1; k < argc; ++k) {
        if (std::strncmp(argv[k], "route:", 6) == 0) {
            print_routes(argv[k] + 6);
            continue;
        }
        if (std::strncmp(argv[k], "parts:", 6) == 0) {
            if (std::isdigit(static_cast<unsigned char>(argv[k][6])) != 0) {
                bench_parts(std::strtoull(argv[k] + 6, nullptr, 10));
            } else {
                for (const std::vector<double>& m : matrices_of(argv[k] + 6)) time_parts("file", m, order_of(m));
            }
            continue;
        }
        const bool gate_only = std::strncmp(argv[k], "gate:", 5) == 0;
        bench(std::strtoull(argv[k] + (gate_only ? 5 : 0), nullptr, 10), !gate_only);
    }
}
