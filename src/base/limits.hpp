// Sizes and the register layout that every layer of the core shares.
#pragma once

#include <cstdint>

namespace tarquil {

inline constexpr std::int64_t block_size = 1024;  // elements per block
inline constexpr int max_registers = 255;         // register numbers fit in one byte
inline constexpr int max_dims = 64;               // dimensions of an array (maxdims)
inline constexpr int max_operands = 64;           // iterator operands with NumPy 2
inline constexpr int max_operands_numpy1 = 32;    // ... and with NumPy 1

// Register layout: 0 the result, then the inputs, the constants and the temporaries.
constexpr int first_constant_register(int input_count) { return 1 + input_count; }
constexpr int first_temp_register(int input_count, int const_count) {
    return 1 + input_count + const_count;
}

}  // namespace tarquil
