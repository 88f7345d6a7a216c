// The kernel in every slot of the function tables, generated from kernels/functions.def:
// Slot<table, code>::fn is the kernel, Slot<table, code>::key its function's name.
//
// Names resolve in this namespace first, so the kernels of real.hpp and complex.hpp take
// precedence over the C library's functions; the slot's pointer type picks the one
// overload of the table's kernel type.
#pragma once

#include <cmath>
#include <string_view>

#include "kernels/complex.hpp"
#include "kernels/functions.hpp"
#include "kernels/real.hpp"

namespace tarquil::kernels {

template <Table T, int Code> struct Slot;
#define TABLE(name, ...)
#define FUNCTION(table, code, name, kernel)                   \
    template <> struct Slot<Table::table, code> {             \
        static constexpr kernel_t<Table::table>* fn = kernel; \
        static constexpr std::string_view key = #name;        \
    };
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION

}  // namespace tarquil::kernels
