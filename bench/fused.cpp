// The one-thread reference of the benchmarks: each expression of the fused cases written
// as one loop that computes the whole expression per element in one pass, as a JIT
// emits it. The benchmark runner compiles it with g++ -O3 -march=native
// -ffp-contract=off (so that no multiply-add is fused and the results are those of the
// separate IEEE operations) into a shared library and calls it through ctypes.
//
// Every function takes the output first, then the inputs in the case's order, then the
// number of elements; the arrays are contiguous and of the case's element type.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

template <class T>
void abc(T* out, const T* a, const T* b, const T* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i] + c[i];
}

}  // namespace

extern "C" {

void fused_abc(double* out, const double* a, const double* b, const double* c, std::size_t n) {
    abc(out, a, b, c, n);
}

void fused_abc_f(float* out, const float* a, const float* b, const float* c, std::size_t n) {
    abc(out, a, b, c, n);
}

void fused_2a3b(double* out, const double* a, const double* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = 2.0 * a[i] + 3.0 * b[i];
}

void fused_abcde(double* out, const double* a, const double* b, const double* c, const double* d,
                 const double* e, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i] + c[i] * d[i] - e[i];
}

void fused_where(double* out, const double* a, const double* b, std::size_t n) {
    // Both arms are computed and the result's bits selected by a mask, as a vectorising
    // compiler emits the selection; GCC keeps a plain conditional expression over a
    // floating-point comparison as a branch, which mispredicts on random data.
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], y = 2.0 * b[i];
        const std::uint64_t mask = -std::uint64_t(a[i] > b[i]);
        std::uint64_t xbits, ybits;
        std::memcpy(&xbits, &x, sizeof x);
        std::memcpy(&ybits, &y, sizeof y);
        const std::uint64_t bits = (xbits & mask) | (ybits & ~mask);
        std::memcpy(out + i, &bits, sizeof bits);
    }
}

}  // extern "C"
