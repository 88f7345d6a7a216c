"""Element-wise programs compiled to machine code through LLVM (llvmlite).

`compile_program(signature, tempsig, program, constants)` takes what the core module's
`Tarquil` takes and gives a `NativeKernel` that owns the machine code of one function

    void kernel(int64 n, char **ptrs, int64 *steps)

which evaluates the program over n elements: ptrs[0] is the result, ptrs[1..k] the
inputs in the order of the signature, steps their steps in bytes. Constants are part of
the code. Intermediate values stay in registers: every element goes through the whole
program before the next one, so the kernel reads each input element before it writes
the result element of the same position (the semantics of the interpreter with staged
output). A contiguous loop (every step equal to its item size, and a result that
overlaps no input), which LLVM vectorises for the host processor, and a strided loop.

The semantics of every opcode are those of the interpreter, bit for bit: integer
arithmetic wraps, integer division and remainder by zero give 0 and raise the divide
flag, the most negative value divided by -1 raises overflow, comparisons are quiet,
`where` computes both alternatives (so both raise their flags, as in the interpreter,
which computes both over the block), minimum and maximum propagate NaN as the produced
NaN. Floating-point operations run in program order, with no fast-math flag and no
contraction into fused multiply-adds. Every float the program computes is computed on
every element, as in the interpreter, so that the flags raised are the interpreter's:
LLVM, which knows nothing of the flags, is kept from dropping, folding or rewriting
operations across instructions (see `_Element.barrier`). Which of two NaN operands an
operation passes on is left to the code, here as in the interpreter.

Programs with other instructions (transcendental functions, real powers, whose results
depend on the call's vector math, complex numbers, byte strings, reductions) are not
compiled: `compile_program` returns None, and the caller keeps the interpreter. So are
programs that leave the result unwritten or read a temporary before writing it, and so
it does without llvmlite, or on a processor other than x86-64.

The opcode list of the core module is the source of truth: an opcode is lowered by its
base name and the type letters of its signature, through the tables of `lowering`;
`jit` makes and caches the machine code.
"""

from .jit import (NOT_CACHED, NativeKernel, assembly, available, cache_info, clear_cache, compile_program,
                  covers, set_cache_size, unavailable_reason)

__all__ = ["NOT_CACHED", "NativeKernel", "assembly", "available", "cache_info", "clear_cache",
           "compile_program", "covers", "set_cache_size", "unavailable_reason"]
