// Speed of the candidate vector kernels of every vectorised function, AVX2 width:
// glibc's libmvec against SLEEF's u10, u05 and u35 variants, each timed over a block of
// 1024 elements that stays in the cache, in ns per element. The accurate vector-math
// tier takes, per function and type, the fastest candidate whose error bound meets
// the function's bound (bench/vector_accuracy.py measures the errors).
//
//     g++ -O2 -mavx2 bench/vector_kernels.cpp -lmvec -ldl -o vector_kernels
//     ./vector_kernels [rounds]
//
// Each figure is the median of `rounds` (default 9) interleaved timings.
#include <immintrin.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

// name, C name, operand range
#define UNARY(X)                                                                         \
    X(sin, sin, -10, 10) X(cos, cos, -10, 10) X(tan, tan, -10, 10) X(arcsin, asin, -1, 1)   \
    X(arccos, acos, -1, 1) X(arctan, atan, -10, 10) X(sinh, sinh, -20, 20)               \
    X(cosh, cosh, -20, 20) X(tanh, tanh, -5, 5) X(arcsinh, asinh, -100, 100)             \
    X(arccosh, acosh, 1, 100) X(arctanh, atanh, -1, 1) X(log, log, 0.01, 100)            \
    X(log1p, log1p, -0.9, 100) X(log10, log10, 0.01, 100) X(log2, log2, 0.01, 100)       \
    X(exp, exp, -50, 50) X(expm1, expm1, -5, 5)
#define BINARY(X) X(arctan2, atan2, -10, 10) X(hypot, hypot, -10, 10) X(power, pow, 0.01, 10)

extern "C" {
#define DECLARE1(name, c, lo, hi) __m256d _ZGVdN4v_##c(__m256d); __m256 _ZGVdN8v_##c##f(__m256);
#define DECLARE2(name, c, lo, hi) \
    __m256d _ZGVdN4vv_##c(__m256d, __m256d); __m256 _ZGVdN8vv_##c##f(__m256, __m256);
UNARY(DECLARE1)
BINARY(DECLARE2)
}

namespace {

constexpr int block = 1024;
constexpr int repeats = 400;

struct Candidate {
    const char* label;
    void* f;  // null: the library has no such variant
};

template <class E> struct V;
template <> struct V<double> {
    using T = __m256d;
    static constexpr int lanes = 4;
    static T load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, T v) { _mm256_storeu_pd(p, v); }
};
template <> struct V<float> {
    using T = __m256;
    static constexpr int lanes = 8;
    static T load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
};

template <class E, int Arity> double time_one(void* fp, const E* a, const E* b, E* out) {
    using T = typename V<E>::T;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) {
        if constexpr (Arity == 1) {
            auto f = reinterpret_cast<T (*)(T)>(fp);
            for (int j = 0; j < block; j += V<E>::lanes) V<E>::store(out + j, f(V<E>::load(a + j)));
        } else {
            auto f = reinterpret_cast<T (*)(T, T)>(fp);
            for (int j = 0; j < block; j += V<E>::lanes)
                V<E>::store(out + j, f(V<E>::load(a + j), V<E>::load(b + j)));
        }
    }
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return d.count() / repeats / block * 1e9;
}

template <class E, int Arity>
void row(const char* name, double lo, double hi, std::vector<Candidate> cands, int rounds) {
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<E> a(block), b(block), out(block);
    for (auto& x : a) x = static_cast<E>(u(gen));
    for (auto& x : b) x = static_cast<E>(u(gen));
    std::vector<std::vector<double>> t(cands.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < cands.size(); ++k)
            if (cands[k].f) t[k].push_back(time_one<E, Arity>(cands[k].f, a.data(), b.data(), out.data()));
    std::printf("%-9s %-7s", name, sizeof(E) == 8 ? "float64" : "float32");
    for (std::size_t k = 0; k < cands.size(); ++k) {
        if (!cands[k].f) {
            std::printf(" %8s", "-");
            continue;
        }
        std::sort(t[k].begin(), t[k].end());
        std::printf(" %8.2f", t[k][t[k].size() / 2]);
    }
    std::printf("\n");
}

// SLEEF's AVX2 variant of a function, or null where SLEEF has no such variant.
void* sleef(const char* c, char type, const char* accuracy) {
    static void* library = dlopen("libsleef.so.3", RTLD_NOW);
    if (!library) return nullptr;
    char symbol[64];
    std::snprintf(symbol, sizeof symbol, "Sleef_%s%c%d_%savx2", c, type, type == 'd' ? 4 : 8, accuracy);
    return dlsym(library, symbol);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    std::printf("ns per element, AVX2, median of %d\n%-9s %-7s %8s %8s %8s %8s\n", rounds, "function",
                "type", "libmvec", "u10", "u05", "u35");
#define V_(p) reinterpret_cast<void*>(p)
#define ROW1(name, c, lo, hi)                                                                 \
    row<double, 1>(#name, lo, hi, {{"libmvec", V_(_ZGVdN4v_##c)}, {"u10", sleef(#c, 'd', "u10")},    \
                                   {"u05", sleef(#c, 'd', "u05")}, {"u35", sleef(#c, 'd', "u35")}}, rounds); \
    row<float, 1>(#name, lo, hi, {{"libmvec", V_(_ZGVdN8v_##c##f)}, {"u10", sleef(#c, 'f', "u10")},  \
                                  {"u05", sleef(#c, 'f', "u05")}, {"u35", sleef(#c, 'f', "u35")}}, rounds);
#define ROW2(name, c, lo, hi)                                                                  \
    row<double, 2>(#name, lo, hi, {{"libmvec", V_(_ZGVdN4vv_##c)}, {"u10", sleef(#c, 'd', "u10")},    \
                                   {"u05", sleef(#c, 'd', "u05")}, {"u35", sleef(#c, 'd', "u35")}}, rounds); \
    row<float, 2>(#name, lo, hi, {{"libmvec", V_(_ZGVdN8vv_##c##f)}, {"u10", sleef(#c, 'f', "u10")},  \
                                  {"u05", sleef(#c, 'f', "u05")}, {"u35", sleef(#c, 'f', "u35")}}, rounds);
    UNARY(ROW1)
    BINARY(ROW2)
}
