// The staging copy of the lanes form in each build of the interpreter (the engine calls
// it through gather_lanes of vm_params.hpp).
#pragma once

#include "vm/isa.hpp"

#include <cstdint>

namespace tarquil {
inline namespace TARQUIL_ISA {

void stage_lanes(char* dst, const char* src, std::int64_t position_step, std::int64_t axis_step,
                 std::int64_t count, std::int64_t itemsize);

}  // namespace TARQUIL_ISA
}  // namespace tarquil
