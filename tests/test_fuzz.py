"""Randomised programs: whatever the validator accepts runs without touching memory
outside its registers, and gives the same results however the elements are split into
blocks or laid out.

Programs are random words over the bool, int, long, float and double opcodes, with
register operands drawn mostly from the right type (so that many pass validation) and
sometimes from anywhere or out of range. Like a compiler's output they read a
temporary or the result only after writing it: the interpreter does not clear
temporaries, so a program that reads one first sees whatever the block before left.
Each accepted program is evaluated on whole inputs, on the same inputs cut into pieces
of odd sizes, and on strided copies; the results must agree byte for byte. Under the
sanitizer build this also checks that no accepted program reads or writes outside its
buffers.
"""

import numpy as np
import pytest

from asm import OPS, make
from tarquil import interpreter

TYPES = "bilfd"
DTYPES = {"b": np.bool_, "i": np.int32, "l": np.int64, "f": np.float32, "d": np.float64}
SIGS = {name: name.rsplit("_", 1)[1] for name in OPS if name != "noop"}
SIGS.update({name: name.rsplit("_", 1)[1][0] for name in OPS if name.startswith("ones_like_")})
# Opcodes whose operands and result are all bool, int, long, float or double registers.
ELEMENTWISE = sorted(n for n, s in SIGS.items()
                     if OPS[n] < 124 and s and set(s) <= set(TYPES))


def random_constant(rng, ch):
    if ch == "b":
        return bool(rng.integers(2))
    if ch == "i":
        return np.int32(rng.integers(-2**31, 2**31))
    if ch == "l":
        return np.int64(rng.integers(-2**63, 2**63, dtype=np.int64))
    if ch == "f":
        return np.float32(rng.choice([0.0, -0.0, 1.5, -3.25, np.inf, np.nan, 1e30]))
    return float(rng.choice([0.0, -0.0, 2.5, -7.0, np.inf, -np.inf, np.nan, 1e300]))


def random_input(rng, ch, n):
    if ch == "b":
        return rng.integers(0, 3, n).astype(np.uint8).view(np.bool_)
    if ch in "il":
        info = np.iinfo(DTYPES[ch])
        edge = np.array([0, 1, -1, 2, 31, 63, 64, info.min, info.max], dtype=DTYPES[ch])
        vals = rng.integers(-100, 100, n).astype(DTYPES[ch])
        pick = rng.random(n) < 0.3
        vals[pick] = rng.choice(edge, pick.sum())
        return vals
    edge = np.array([0.0, -0.0, 1.0, -1.0, np.inf, -np.inf, np.nan, 1e-40, 3e38],
                    dtype=DTYPES[ch])
    vals = (rng.standard_normal(n) * 10).astype(DTYPES[ch])
    pick = rng.random(n) < 0.3
    vals[pick] = rng.choice(edge, pick.sum())
    return vals


def random_program(rng):
    signature = "".join(rng.choice(list(TYPES), rng.integers(1, 4)))
    tempsig = "".join(rng.choice(list(TYPES), rng.integers(0, 4)))
    constsig = "".join(rng.choice(list(TYPES), rng.integers(0, 3)))
    constants = [random_constant(rng, ch) for ch in constsig]
    first_temp = 1 + len(signature) + len(constsig)
    written = set(range(1, first_temp))  # inputs and constants hold values from the start

    def readable(fullsig, ch):
        return [r for r, t in enumerate(fullsig) if t == ch and r in written]

    def pick_opcode(result_types):
        # Mostly an opcode whose result fits the wanted registers and whose operands
        # have readable registers of their types; sometimes any opcode.
        fits = [n for n in ELEMENTWISE if SIGS[n][0] in result_types and all(
            readable(SIGS[n][0] + signature + constsig + tempsig, ch) for ch in SIGS[n][1:])]
        return str(rng.choice(fits if fits and rng.random() < 0.9 else ELEMENTWISE))

    words = []
    for _ in range(rng.integers(1, 7)):
        name = pick_opcode(tempsig)
        sig = SIGS[name]
        fullsig = sig[0] + signature + constsig + tempsig  # result type guessed
        regs = []
        for ch in sig[1:]:
            same, roll = readable(fullsig, ch), rng.random()
            if roll < 0.9 and same:
                regs.append(int(rng.choice(same)))
            elif roll < 0.97:
                regs.append(int(rng.choice(sorted(written))) if written else 0)
            else:
                regs.append(int(rng.integers(0, 256)))
        roll = rng.random()
        writable = [r for r, t in enumerate(fullsig) if t == sig[0] and r >= first_temp]
        if roll < 0.85 and writable:
            result = int(rng.choice(writable))
        elif roll < 0.95:
            result = int(rng.integers(0, len(fullsig)))
        else:
            result = int(rng.integers(0, 256))
        words.append((name, result, *regs))
        written.add(result)
    # End with a write of register 0, which gives the program its result.
    name = pick_opcode(TYPES)
    sig = SIGS[name]
    fullsig = sig[0] + signature + constsig + tempsig
    regs = [int(rng.choice(readable(fullsig, ch) or [1])) for ch in sig[1:]]
    words.append((name, 0, *regs))
    return signature, tempsig, words, constants


def evaluate(expr, args):
    try:
        return expr(*args)
    except RuntimeError as exc:  # an opcode this build does not run
        assert "bad opcode" in str(exc)
        return None


def same_bytes(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("seed", range(40))
def test_accepted_programs_agree_across_block_splits(seed):
    rng = np.random.default_rng(seed)
    accepted = 0
    for _ in range(25):
        signature, tempsig, words, constants = random_program(rng)
        try:
            expr = make(signature, tempsig, words, constants)
        except RuntimeError as exc:
            assert str(exc).startswith("invalid")
            continue
        except TypeError:  # no result type: the program writes no register 0
            continue
        accepted += 1
        n = int(rng.choice([1, 1023, 1024, 1025, 3001]))
        args = [random_input(rng, ch, n) for ch in signature]
        try:
            whole = evaluate(expr, args)
        except TypeError as exc:
            assert str(exc) == "signature value not in 'bilfdcs'"
            continue
        if whole is None:
            continue
        assert whole.shape == (n,)

        # The same elements in pieces of odd sizes.
        cuts = np.unique(np.concatenate(([0, n], rng.integers(0, n, 3))))
        pieces = [evaluate(expr, [a[lo:hi] for a in args]) for lo, hi in zip(cuts, cuts[1:])]
        assert same_bytes(np.concatenate(pieces), whole)

        # Strided and reversed views of the same values.
        strided = []
        for a in args:
            big = np.empty(3 * n, dtype=a.dtype)
            big[::3] = a
            strided.append(big[::3])
        assert same_bytes(evaluate(expr, strided), whole)
        assert same_bytes(evaluate(expr, [a[::-1] for a in args])[::-1], whole)
    # The generator must produce runnable programs, or this test checks nothing.
    assert accepted > 0


@pytest.mark.parametrize("seed", range(20))
def test_random_bytes_are_refused_or_run(seed):
    rng = np.random.default_rng(1000 + seed)
    for _ in range(50):
        signature = "".join(rng.choice(list(TYPES), rng.integers(0, 3)))
        tempsig = "".join(rng.choice(list(TYPES), rng.integers(0, 3)))
        length = int(rng.integers(0, 6)) * 4 + int(rng.random() < 0.1)
        program = rng.integers(0, 256, length, dtype=np.uint8).tobytes()
        try:
            expr = interpreter.Tarquil(signature.encode(), tempsig.encode(), program)
        except RuntimeError:
            continue
        args = [random_input(rng, ch, 1500) for ch in signature]
        try:
            expr(*args)
        except (RuntimeError, TypeError, ValueError):
            pass
