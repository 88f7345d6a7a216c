// Folds that read their rows in place, of the lanes form and of the outer form, in each
// build of the interpreter (the engine finds them through choose_row_folds of
// vm_params.hpp).
#pragma once

#include "vm/isa.hpp"

#include "vm/vm_params.hpp"

namespace tarquil {
inline namespace TARQUIL_ISA {

// The kernels of a reduction opcode, of the lanes form and of the outer form, that fold
// an input (value_opcode 0) or the values of an arithmetic opcode of two leaves; null
// where this build has none for the pair.
lanes_rows_kernel find_lanes_rows(int fold_opcode, int value_opcode);
rows_outer_kernel find_rows_outer(int fold_opcode, int value_opcode);

}  // namespace TARQUIL_ISA
}  // namespace tarquil
