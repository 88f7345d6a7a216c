"""The native-code compiler (tarquil.compiler.native): kernels made by LLVM for the
covered programs, compared bit for bit, and flag for flag, with the interpreter running
the same program; refusal of the programs it does not cover; its cache."""

import ctypes
import ctypes.util

import numpy as np
import pytest

from asm import asm
from native_programs import BITS, COVERED, DTYPES, nan_mask, random_program, values
from subproc import run_python
from tarquil import interpreter
from tarquil.compiler import native

needs_native = pytest.mark.skipif(not native.available(),
                                  reason=f"no native code here: {native.unavailable_reason()}")

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
FE = {"divide": 0x04, "overflow": 0x08, "underflow": 0x10, "invalid": 0x01}
FE_ALL = sum(FE.values())
# the interpreter's flag report: NumPy's bits
NP_BITS = {"divide": 1, "overflow": 2, "underflow": 4, "invalid": 8}
KERNEL = ctypes.CFUNCTYPE(None, ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p)


def call_native(kernel, out, arrays):
    ptrs = (ctypes.c_void_p * (1 + len(arrays)))(*[a.ctypes.data for a in (out, *arrays)])
    steps = (ctypes.c_int64 * (1 + len(arrays)))(*[a.strides[0] if a.ndim else 0 for a in (out, *arrays)])
    _libm.feclearexcept(FE_ALL)
    KERNEL(kernel._address)(out.shape[0], ptrs, steps)
    raised = _libm.fetestexcept(FE_ALL)
    _libm.feclearexcept(FE_ALL)
    return sum(NP_BITS[k] for k, bit in FE.items() if raised & bit)


def call_interpreter(signature, tempsig, program, constants, arrays):
    fn = interpreter.Tarquil(signature, tempsig, program, constants)
    seen = []
    fn.fp_error_handler = seen.append
    result = fn(*arrays)
    return result, (seen[0] if seen else 0)


def layout(a, strided):
    if not strided:
        return a
    wide = np.empty(2 * a.shape[0], a.dtype)
    wide[::2] = a
    return wide[::2]


def check(signature, tempsig, program, constants, n, rng, strided=False, single=False):
    """The kernel against the interpreter on random values: the same bits, and the same
    flags. Which NaN an operation on two NaNs gives is the processor's and the code's
    choice: where that can happen (an instruction with two NaN operands, or anywhere in
    a random program) NaN results need only be NaN."""
    kernel = native.compile_program(signature, tempsig, program, constants)
    assert kernel is not None, program.hex()
    arrays = [layout(values(ch, n, rng), strided) for ch in signature.decode()]
    ref, ref_flags = call_interpreter(signature, tempsig, program, constants, arrays)
    ref = np.asarray(ref)
    out = layout(np.zeros(n, dtype=DTYPES[kernel.result_char]), strided)
    got_flags = call_native(kernel, out, arrays)
    ch = kernel.result_char
    assert out.dtype == ref.dtype
    if single:
        loose = sum(nan_mask(a).astype(int) for a in arrays) >= 2 if arrays else np.zeros(n, bool)
    else:
        loose = np.ones(n, bool)
    loose = loose & nan_mask(ref) & nan_mask(out)
    np.testing.assert_array_equal(np.where(loose, 0, out.view(BITS[ch])),
                                  np.where(loose, 0, ref.view(BITS[ch])), err_msg=program.hex())
    assert got_flags == ref_flags, (program.hex(), got_flags, ref_flags)


LENGTHS = [0, 1, 7, 1023, 1025]


@needs_native
@pytest.mark.parametrize("name, sig, code", COVERED, ids=lambda v: str(v))
def test_every_covered_instruction_matches_the_interpreter(name, sig, code):
    rng = np.random.default_rng(abs(hash((name, code))) % 2**32)
    inputs = sig[1:]
    regs = [0] + list(range(1, 1 + len(inputs)))
    if code is not None:
        regs.append(code)
    program = asm((name, *regs))
    for n in (1025, 7):
        for strided in (False, True):
            check(inputs.encode(), b"", program, (), n, rng, strided, single=True)


@needs_native
# 1454: a program whose straight-line code, once packed into vector registers, divided
# in lanes that held no element
@pytest.mark.parametrize("seed", [*range(40), 1454])
def test_random_programs_match_the_interpreter(seed):
    rng = np.random.default_rng(seed)
    signature, tempsig, program, constants = random_program(rng, depth=int(rng.integers(1, 6)))
    for n in LENGTHS:
        check(signature, tempsig, program, constants, n, rng, strided=bool(seed % 2))


@needs_native
@pytest.mark.parametrize("program, sig, flags", [
    (asm(("div_iii", 0, 1, 2)), "ii", {"divide"}),
    (asm(("mod_lll", 0, 1, 2)), "ll", {"divide"}),
    (asm(("floordiv_iii", 0, 1, 2)), "ii", {"divide"}),
    (asm(("div_ddd", 0, 1, 2)), "dd", {"divide", "invalid"}),
    (asm(("gt_bdd", 0, 1, 2)), "dd", set()),
    (asm(("func_dddn", 0, 1, 2, 5)), "dd", set()),
])
def test_flags_of_zero_divisors_and_nans(program, sig, flags):
    # every element a zero divisor over zero or a NaN: the flags of one element
    arrays = [np.zeros(9, DTYPES[ch]) for ch in sig]
    if sig[0] in "fd":
        arrays[0][:] = np.nan
        arrays[0][0], arrays[0][1] = 0.0, 1.0
    kernel = native.compile_program(sig.encode(), b"", program)
    out = np.empty(9, DTYPES[kernel.result_char])
    got = call_native(kernel, out, arrays)
    assert got == sum(NP_BITS[f] for f in flags)
    _, ref = call_interpreter(sig.encode(), b"", program, (), arrays)
    assert got == ref


ISNAN = interpreter.funccodes[b"isnan_bd"]


@needs_native
@pytest.mark.parametrize("signature, tempsig, program, constants, arrays, flags", [
    # an alternative that an outer where on the same condition never takes
    ("bdd", "dd", asm(("div_ddd", 4, 2, 3), ("where_dbdd", 5, 1, 2, 4), ("where_dbdd", 0, 1, 5, 2)), (),
     [[True, True], [1.0, 1.0], [0.0, 0.0]], {"divide"}),
    # an operation on constants alone
    ("d", "d", asm(("div_ddd", 3, 2, 2), ("add_ddd", 0, 1, 3)), (0.0,), [[1.0, 2.0]], {"invalid"}),
    # a value never read
    ("d", "d", asm(("div_ddd", 2, 1, 1), ("copy_dd", 0, 1)), (), [[0.0, 1.0]], {"invalid"}),
    # the NaN test of a square root: of -1 it raises invalid, of a NaN nothing
    ("d", "d", asm(("sqrt_dd", 2, 1), ("func_bdn", 0, 2, ISNAN)), (), [[-1.0, 4.0]], {"invalid"}),
    ("d", "d", asm(("sqrt_dd", 2, 1), ("func_bdn", 0, 2, ISNAN)), (), [[np.nan, 4.0]], set()),
    # comparisons and extrema with NaN operands are quiet
    ("dd", "", asm(("ge_bdd", 0, 1, 2)), (), [[np.nan, 1.0], [1.0, np.nan]], set()),
    ("ff", "", asm(("func_fffn", 0, 1, 2, interpreter.funccodes[b"minimum_fff"])), (),
     [[np.nan, 1.0], [1.0, np.nan]], set()),
])
def test_every_instruction_raises_its_flags_on_every_element(signature, tempsig, program, constants,
                                                             arrays, flags):
    # LLVM knows nothing of flags: it drops values whose bits nobody needs and folds
    # operations on constants; the kernel must raise what the interpreter raises
    arrays = [np.array(a, DTYPES[ch]) for a, ch in zip(arrays, signature)]
    for n in (1, 2):
        for arrays_n in ([a[:n] for a in arrays], [np.repeat(a[:n], 600) for a in arrays]):
            kernel = native.compile_program(signature.encode(), tempsig.encode(), program, constants)
            out = np.empty(arrays_n[0].shape[0], DTYPES[kernel.result_char])
            got = call_native(kernel, out, arrays_n)
            _, ref = call_interpreter(signature.encode(), tempsig.encode(), program, constants, arrays_n)
            assert got == ref
    assert got == sum(NP_BITS[f] for f in flags)


@needs_native
def test_most_negative_by_minus_one_wraps_and_raises_overflow():
    program = asm(("div_lll", 0, 1, 2))
    kernel = native.compile_program(b"ll", b"", program)
    a = np.array([-(2**63), 7, -(2**63)], "i8")
    b = np.array([-1, -1, 2], "i8")
    out = np.empty(3, "i8")
    assert call_native(kernel, out, [a, b]) == NP_BITS["overflow"]
    assert out.tolist() == [-(2**63), -7, -(2**62)]


@needs_native
def test_a_result_that_is_an_input_reads_each_element_before_writing_it():
    program = asm(("mul_ddd", 2, 1, 1), ("add_ddd", 0, 2, 1))
    kernel = native.compile_program(b"d", b"d", program)
    x = np.arange(1025, dtype="f8")
    expected = x * x + x
    call_native(kernel, x, [x])
    np.testing.assert_array_equal(x, expected)


@needs_native
def test_no_fused_multiply_add_in_the_code():
    program = asm(("mul_ddd", 4, 1, 2), ("add_ddd", 0, 4, 3))
    text = native.assembly(b"ddd", b"d", program)
    assert "vmulpd" in text or "mulpd" in text    # vectorised
    assert "fmadd" not in text and "fmsub" not in text


@needs_native
@pytest.mark.parametrize("signature, tempsig, program, constants", [
    (b"d", b"", asm(("func_ddn", 0, 1, 1, 0)), ()),                # sin
    (b"dd", b"", asm(("pow_ddd", 0, 1, 2)), ()),                   # real power
    (b"c", b"", asm(("copy_cc", 0, 1)), ()),                       # complex
    (b"ss", b"", asm(("eq_bss", 0, 1, 2)), ()),                    # byte strings
    (b"d", b"", asm(("sum_ddn", 0, 1, 0)), ()),                    # reduction
    (b"d", b"d", asm(("add_ddd", 2, 1, 1)), ()),                   # never writes the result
    (b"d", b"dd", asm(("add_ddd", 0, 1, 3)), ()),                  # reads an unwritten temporary
    (b"d", b"", b"", ()),                                          # empty
])
def test_uncovered_programs_are_refused(signature, tempsig, program, constants):
    assert native.compile_program(signature, tempsig, program, constants) is None


@needs_native
def test_a_bad_program_raises_as_the_interpreter_does():
    with pytest.raises(RuntimeError, match="signature doesn't match"):
        native.compile_program(b"f", b"", asm(("add_ddd", 0, 1, 1)))


@needs_native
def test_the_cache_reuses_kernels_and_keeps_its_bound():
    previous = native.set_cache_size(3)
    try:
        native.clear_cache()
        programs = [(b"d", b"", asm(("add_ddd", 0, 1, 2)), (float(k),)) for k in range(5)]
        first = native.compile_program(*programs[0])
        assert native.compile_program(*programs[0]) is first
        for p in programs[1:]:
            native.compile_program(*p)
        assert native.cache_info() == (3, 3)
        again = native.compile_program(*programs[0])            # evicted: made anew
        assert again is not first and native.cache_info() == (3, 3)
        out = np.empty(2)
        call_native(again, out, [np.array([1.0, 2.0])])
        assert out.tolist() == [1.0, 2.0]
        call_native(first, out, [np.array([1.0, 2.0])])          # the old one still runs
        assert out.tolist() == [1.0, 2.0]
    finally:
        native.set_cache_size(previous)


FALLBACK = """
import sys, warnings
warnings.simplefilter("error")
sys.modules["llvmlite"] = None
from tarquil.compiler import native
from tarquil import interpreter
assert not native.available() and native.unavailable_reason() == "llvmlite is not installed"
add = bytes([interpreter.opcodes[b"add_ddd"], 0, 1, 1])
assert native.compile_program(b"d", b"", add) is None
print("ok")
"""


def test_without_llvmlite_nothing_is_compiled_and_nothing_warns(tmp_path):
    res = run_python(FALLBACK, tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ok" and res.stderr == ""
