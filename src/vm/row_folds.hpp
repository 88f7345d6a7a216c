// Folds of the lanes form that read their rows in place, in each build of the
// interpreter (the engine finds them through rows_fold_kernel_for of vm_params.hpp).
#pragma once

#include "vm/isa.hpp"

#include "vm/vm_params.hpp"

namespace tarquil {
inline namespace TARQUIL_ISA {

// The kernels of a reduction opcode, of the lanes form and of the outer form, or null
// where this build has none for it.
lanes_rows_kernel find_lanes_rows(int opcode);
rows_outer_kernel find_rows_outer(int opcode);

}  // namespace TARQUIL_ISA
}  // namespace tarquil
