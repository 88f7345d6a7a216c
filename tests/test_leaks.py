"""Nothing leaks: every error path of construction, validation, the run entry and the
reductions, and a range of successful calls, repeated 10,000 times, leave the
reference counts of everything involved and the process's resident memory flat."""

import os
import sys

import numpy as np
import pytest

from asm import make
from tarquil import interpreter

REPEATS = 10_000
PAGE = os.sysconf("SC_PAGE_SIZE")
# AddressSanitizer keeps freed blocks in quarantine, so resident memory grows with every
# allocation, leak or not; under it only the reference counts are compared.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def fails(exc, fn):
    def run():
        try:
            fn()
        except exc:
            return
        raise AssertionError("the call did not fail")
    return run


class RaisesOnItem:
    def __len__(self):
        return 2

    def __getitem__(self, j):
        if j == 1:
            raise KeyError(j)
        return 1.0


class NoIndex(np.int32):
    def __index__(self):
        raise ArithmeticError("no value")


a, b, c = (np.linspace(-3, 3, 3000) + k for k in range(3))
out = np.zeros(3000)
strings = np.array([b"abc", b"bcd", b"xbcz"] * 100)
cube = np.arange(24.0).reshape(2, 3, 4)
fma = make("ddd", "d", [("mul_ddd", 4, 1, 2), ("add_ddd", 0, 4, 3)])
fma_i = make("iii", "i", [("mul_iii", 4, 1, 2), ("add_iii", 0, 4, 3)])
const = make("", "", [("copy_dd", 0, 1)], (2.5,))
total = make("d", "", [("sum_ddn", 0, 1, 255)])
along0 = make("d", "", [("sum_ddn", 0, 1, 0)])
along1 = make("d", "", [("min_ddn", 0, 1, 1)])
bad_axis = make("d", "", [("sum_ddn", 0, 1, 65)])
contains = make("ss", "", [("contains_bss", 0, 1, 2)])
csum = make("", "", [("prod_ccn", 0, 1, 255)], (1 + 2j,))
sig_x = interpreter.Tarquil(b"x", b"", b"")
Tarquil = interpreter.Tarquil
ADD = bytes([interpreter.opcodes[b"add_ddd"], 0, 1, 1])

ERRORS = {
    # construction and validation
    "argument types": fails(TypeError, lambda: Tarquil("d", b"", ADD)),
    "constants not a sequence": fails(TypeError, lambda: Tarquil(b"d", b"", ADD, 3.0)),
    "constant item fails": fails(KeyError, lambda: Tarquil(b"d", b"", ADD, RaisesOnItem())),
    "constant type": fails(TypeError, lambda: Tarquil(b"d", b"", ADD, (1.0, 7))),
    "constant conversion": fails(ArithmeticError, lambda: Tarquil(b"d", b"", ADD, (NoIndex(1),))),
    "tempsig character": fails(TypeError, lambda: Tarquil(b"d", b"dx", ADD, (1.0,))),
    "program length": fails(RuntimeError, lambda: Tarquil(b"d", b"", ADD[:3], (b"abc",))),
    "signature mismatch": fails(RuntimeError, lambda: Tarquil(b"f", b"", ADD, (2.0,))),
    "register range": fails(RuntimeError, lambda: Tarquil(b"d", b"", bytes([86, 0, 1, 9]))),
    "reinit refused": fails(RuntimeError, lambda: fma.__init__(b"d", b"", bytes([86, 0, 1, 7]))),
    # the run entry
    "input count": fails(ValueError, lambda: fma(a, b)),
    "missing ex_uses_vml": fails(ValueError, lambda: fma(a, b, c, out=out)),
    "out not an array": fails(ValueError, lambda: fma(a, b, c, out=[0.0], ex_uses_vml=False)),
    "bad casting": fails(ValueError, lambda: fma(a, b, c, casting="bogus")),
    "cast refused": fails(TypeError, lambda: fma_i(a, b, c)),
    "shapes": fails(ValueError, lambda: fma(a, b[:7], c)),
    "out shape": fails(ValueError, lambda: fma(a, b, c, out=out[:5], ex_uses_vml=False)),
    "bad signature": fails(TypeError, lambda: sig_x(a)),
    "bad signature, converted input": fails(TypeError, lambda: sig_x([1.0])),
    "list conversion": fails(ValueError, lambda: fma([[1.0], [1.0, 2.0]], b, c)),
    "constant out size": fails(ValueError, lambda: const(out=out, ex_uses_vml=False)),
    # reductions
    "axis out of bounds": fails(ValueError, lambda: bad_axis(cube)),
    "full reduction out": fails(ValueError, lambda: total(a, out=out, ex_uses_vml=False)),
    "private out shape": fails(ValueError, lambda: along0(cube, out=np.zeros(5, np.float32),
                                                          casting="unsafe", ex_uses_vml=False)),
    "private out casting": fails(TypeError, lambda: along0(cube, out=np.zeros((3, 4), np.float32),
                                                           ex_uses_vml=False)),
}

SUCCESSES = {
    "element-wise": lambda: fma(a, b, c),
    "into out": lambda: fma(a, b, c, out=out, ex_uses_vml=False),
    "out is an input": lambda: fma(out, b, out, out=out, ex_uses_vml=False),
    "lists and scalars": lambda: fma([1.0, 2.0], 3.0, c[:2]),
    "constant": lambda: const(),
    "empty input": lambda: fma(np.empty((0, 2)), 1.0, 2.0),
    "full reduction": lambda: total(a),
    "outer mode": lambda: along0(cube),
    "inner mode": lambda: along1(np.ones((3, 80))),
    "reduction into an input": lambda: total(a, out=out[:1], ex_uses_vml=False),
    "reduction into another type": lambda: along0(cube, out=np.zeros((3, 4), np.float32),
                                                  casting="same_kind", ex_uses_vml=False),
    "strings": lambda: contains(strings, np.array([b"bc"])),
    "complex constant reduction": lambda: csum(),
    "construction": lambda: Tarquil(b"dd", b"d", ADD + bytes([87, 6, 1, 2]), (1.0, b"xy", 3j)),
}


def check_flat(fn, objs):
    for _ in range(200):  # warm-up: caches, arenas
        fn()
    refs = [sys.getrefcount(o) for o in objs]
    rss = resident_bytes()
    for _ in range(REPEATS):
        fn()
    assert [sys.getrefcount(o) for o in objs] == refs
    grown = resident_bytes() - rss
    assert UNDER_ASAN or grown < 8 << 20, f"resident memory grew by {grown >> 10} KiB"


OBJECTS = [a, b, c, out, strings, cube, fma, fma_i, const, total, along0, along1, bad_axis,
           contains, csum, sig_x]


@pytest.mark.parametrize("name", sorted(ERRORS))
def test_error_paths_do_not_leak(name):
    check_flat(ERRORS[name], OBJECTS)


@pytest.mark.parametrize("name", sorted(SUCCESSES))
def test_successful_calls_do_not_leak(name):
    check_flat(SUCCESSES[name], OBJECTS)
