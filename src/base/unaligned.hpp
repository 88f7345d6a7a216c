// Element reads and writes at any address: operands may be unaligned (NumPy hands
// through unaligned arrays), so values go through memcpy, which compiles to plain loads
// and stores.
#pragma once

#include <cstring>

namespace tarquil {

template <class V> inline V load_unaligned(const char* p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}
template <class V> inline void store_unaligned(char* p, V v) { std::memcpy(p, &v, sizeof(V)); }

}  // namespace tarquil
