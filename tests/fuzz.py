"""A fuzzer for the expression object: random signatures, temporaries, constants and
programs, called on small arrays of random types, shapes and layouts with random
keywords. Every outcome must be a result or an ordinary Python exception; a crash, a
sanitizer report, a hang or a SystemError (a C-API misuse) is a fault.

Most programs are well-typed instruction sequences over every opcode family (complex,
byte strings, function calls and reductions included), some are mutated afterwards.
A case is a plain dictionary that can be stored as JSON, so that interesting cases
live on as a corpus (tests/fuzz_corpus.json) that every run replays first.

    python tests/fuzz.py --seconds 600 [--seed 1] [--last-case last.json]

runs for the given time and, with --last-case, writes each case before running it, so
that the case of a crash can be replayed with --replay.
"""

import argparse
import json
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from asm import OPS  # noqa: E402
from tarquil import interpreter  # noqa: E402

TYPES = "bilfdcs"
DTYPES = {"b": "?", "i": "i4", "l": "i8", "f": "f4", "d": "f8", "c": "c16"}
SIGS = {name: name.rsplit("_", 1)[1] for name in OPS if name != "noop"}
SIGS.update({name: name.rsplit("_", 1)[1][0] for name in OPS if name.startswith("ones_like_")})
ELEMENTWISE = sorted(n for n in SIGS if OPS[n] < 124)
REDUCTIONS = sorted(n for n in SIGS if OPS[n] > 124)
MARKERS = [124, 130, 136, 141, 146]
TABLE_SIZES = {"ff": 26, "fff": 7, "dd": 26, "ddd": 7, "cc": 23, "ccc": 1,
               "bd": 4, "bf": 4, "bc": 3, "ii": 3, "ll": 3}
FUNCCODES = getattr(interpreter, "funccodes", None)
if FUNCCODES:
    TABLE_SIZES = {}
    for key in FUNCCODES:
        table = key.decode().rsplit("_", 1)[1]
        TABLE_SIZES[table] = TABLE_SIZES.get(table, 0) + 1
SHAPES = [(), (1,), (7,), (1023,), (1025,), (2100,), (3, 5), (70, 3), (3, 70), (2, 3, 4)]
CASTINGS = ["no", "equiv", "safe", "same_kind", "unsafe"]
ORDERS = ["C", "F", "A", "K"]
OTHER_DTYPES = ["?", "i1", "u1", "i2", "i4", "u4", "i8", "f2", "f4", "f8", "c8", "c16", "S3", "U2", ">f8", "<i4"]


# ---------------------------------------------------------------------------
# generation


def pick(rng, seq):
    return seq[int(rng.integers(len(seq)))]


def random_constant(rng, ch):
    """A constant of type ch as a JSON-able (tag, value) pair."""
    if rng.random() < 0.03:
        return pick(rng, [["int", 3], ["none", None], ["list", [1.0]], ["npbool", True]])
    if ch == "b":
        return ["b", bool(rng.integers(2))]
    if ch == "i":
        return ["i", int(rng.integers(-2**31, 2**31))]
    if ch == "l":
        return ["l", int(rng.integers(-2**63, 2**63 - 1))]
    if ch == "s":
        return ["s", bytes(rng.integers(0, 256, int(rng.integers(0, 9)), dtype=np.uint8)).hex()]
    specials = [0.0, -0.0, 1.5, -3.25, 1e30, 7.0, 2.0, "inf", "-inf", "nan"]
    if ch == "c":
        return ["c", [pick(rng, specials), pick(rng, specials)]]
    return [ch, pick(rng, specials)]


def func_code_limit(name):
    return TABLE_SIZES.get(name[len("func_"):-1]) if name.startswith("func_") else None


def random_program(rng):
    signature = "".join(pick(rng, TYPES) for _ in range(int(rng.integers(0, 5))))
    tempsig = "".join(pick(rng, TYPES) for _ in range(int(rng.integers(0, 6))))
    constants = [random_constant(rng, pick(rng, TYPES)) for _ in range(int(rng.integers(0, 4)))]
    constsig = "".join(c[0] if c[0] in TYPES else "?" for c in constants)
    first_temp = 1 + len(signature) + len(constsig)
    regtypes = "X" + signature + constsig + tempsig
    written = set(range(1, first_temp))

    def sources(ch):
        return [r for r, t in enumerate(regtypes) if t == ch and r in written]

    def operand(ch):
        same, roll = sources(ch), rng.random()
        if roll < 0.92 and same:
            return int(pick(rng, same))
        if roll < 0.98:
            return int(rng.integers(0, len(regtypes)))
        return int(rng.integers(0, 256))

    def fitting(names, result_types):
        return [n for n in names if SIGS[n] and SIGS[n][0] in result_types and
                all(ch == "n" or sources(ch) for ch in SIGS[n][1:])]

    def instruction(name, result):
        sig = SIGS[name]
        ops = []
        for ch in sig[1:]:
            if ch == "n":
                limit = func_code_limit(name)
                if limit is None:  # a reduction's axis byte
                    ops.append(int(pick(rng, [0, 1, 2, 64, 65, 255, 255, int(rng.integers(256))])))
                else:
                    ops.append(int(rng.integers(0, limit + (rng.random() < 0.05))))
            else:
                ops.append(operand(ch))
        word = [OPS[name], result] + ops[:2]
        word += [0] * (4 - len(word))
        words = [word]
        if len(sig) == 4:
            words.append([0, ops[2], 0, 0])
        return words

    program = []
    for _ in range(int(rng.integers(0, 6))):
        fits = fitting(ELEMENTWISE, tempsig)
        name = pick(rng, fits) if fits and rng.random() < 0.9 else pick(rng, ELEMENTWISE)
        targets = [r for r, t in enumerate(regtypes) if t == SIGS[name][0] and r >= first_temp]
        result = int(pick(rng, targets)) if targets and rng.random() < 0.9 else int(rng.integers(0, len(regtypes)))
        program += instruction(name, result)
        written.add(result)
    roll = rng.random()
    if roll < 0.2:
        fits = fitting(REDUCTIONS, TYPES)
        if fits:
            program += instruction(pick(rng, fits), 0)
    elif roll < 0.23:
        program.append([pick(rng, MARKERS), 0, 0, 0])
    else:
        fits = fitting(ELEMENTWISE, TYPES)
        if fits:
            program += instruction(pick(rng, fits), 0)

    code = bytearray(b for word in program for b in word)
    if rng.random() < 0.1 and code:  # mutations
        kind = rng.integers(3)
        if kind == 0:
            code[int(rng.integers(len(code)))] = int(rng.integers(256))
        elif kind == 1:
            del code[int(rng.integers(len(code))):]
        else:
            at = int(rng.integers(len(code) + 1)) // 4 * 4
            code[at:at] = bytes(rng.integers(0, 256, 4, dtype=np.uint8))
    return {"signature": signature, "tempsig": tempsig, "program": bytes(code).hex(),
            "constants": constants}


# Values of other types that a string register receives cast (a number, a narrower
# string): mostly one value, zero-dimensional, which the axis reductions cast up front.
STRING_SOURCES = ["f8", "f4", ">f8", "i8", "i4", "u1", "?", "c16", "S1", "S2", "S3", "U2"]


def string_source_spec(rng, shape):
    roll = rng.random()
    shape = [] if roll < 0.7 else [1] * len(shape) if roll < 0.85 else list(shape)
    return {"kind": "array", "dtype": pick(rng, STRING_SOURCES), "shape": shape,
            "layout": pick(rng, ["plain", "strided", "swapped"]), "seed": int(rng.integers(1 << 30))}


def casts_to_string(ch, given):
    """Whether an argument for a register of type `ch` is cast to a byte string: a value
    of another type, or a single string."""
    return ch == "s" and given["kind"] == "array" and (not given["dtype"].startswith("S") or not given["shape"])


def random_input_spec(rng, ch, shape):
    """How one argument is made: dtype, shape, layout and seed."""
    if ch == "s" and rng.random() < 0.2:
        return string_source_spec(rng, shape)
    roll = rng.random()
    if roll < 0.05:
        return {"kind": "scalar", "seed": int(rng.integers(1 << 30)), "ch": ch}
    if roll < 0.08:
        return {"kind": "list", "n": int(rng.integers(0, 4)), "ch": ch}
    if ch == "s":
        dtype = f"S{int(rng.integers(1, 13))}"
    else:
        dtype = DTYPES[ch]
    if rng.random() < 0.1:
        dtype = pick(rng, OTHER_DTYPES)
    if shape and rng.random() < 0.3:  # broadcast: drop leading axes or use length 1
        shape = tuple(1 if rng.random() < 0.5 else d for d in shape[int(rng.integers(len(shape))):])
    if rng.random() < 0.03:
        shape = tuple(int(rng.integers(0, 3)) for _ in range(int(rng.integers(1, 3))))
    layout = pick(rng, ["plain", "plain", "strided", "reversed", "fortran", "swapped"])
    return {"kind": "array", "dtype": dtype, "shape": list(shape), "layout": layout,
            "seed": int(rng.integers(1 << 30))}


def random_call(rng, case):
    n = len(case["signature"])
    if rng.random() < 0.02:
        n += pick(rng, [-1, 1])
    shape = pick(rng, SHAPES)
    chars = case["signature"] + "d" * max(0, n - len(case["signature"]))
    call = {"inputs": [random_input_spec(rng, chars[k], shape) for k in range(max(n, 0))], "kwargs": {}}
    if any(casts_to_string(ch, given) for ch, given in zip(chars, call["inputs"])) and rng.random() < 0.7:
        # Under "unsafe" every such cast goes through, to reach the evaluation.
        call["kwargs"] = {"ex_uses_vml": False, "casting": "unsafe"}
        return call
    if rng.random() < 0.5:
        kw = call["kwargs"]
        if rng.random() < 0.95:
            kw["ex_uses_vml"] = False
        if rng.random() < 0.4:
            kw["casting"] = pick(rng, CASTINGS + ["bogus"])
        if rng.random() < 0.3:
            kw["order"] = pick(rng, ORDERS + ["Z"])
        if rng.random() < 0.6:
            roll = rng.random()
            if roll < 0.15 and call["inputs"]:
                kw["out"] = {"alias": int(rng.integers(len(call["inputs"])))}
            else:
                out_shape = shape if roll < 0.7 else pick(rng, SHAPES)
                dtype = pick(rng, list(DTYPES.values()) + ["S8", "i2", ">f8"])
                kw["out"] = {"dtype": dtype, "shape": list(out_shape),
                             "layout": pick(rng, ["plain", "strided", "readonly"])}
    return call


def make_case(rng):
    case = random_program(rng)
    case["calls"] = [random_call(rng, case) for _ in range(int(rng.integers(1, 4)))]
    return case


# ---------------------------------------------------------------------------
# running


def constant_value(c):
    tag, v = c
    floats = {"inf": np.inf, "-inf": -np.inf, "nan": np.nan}

    def f(x):
        return floats.get(x, x)

    return {
        "b": lambda: bool(v), "i": lambda: np.int32(v), "l": lambda: np.int64(v),
        "f": lambda: np.float32(f(v)), "d": lambda: float(f(v)),
        "c": lambda: complex(f(v[0]), f(v[1])), "s": lambda: bytes.fromhex(v),
        "int": lambda: v, "none": lambda: None, "list": lambda: v, "npbool": lambda: np.bool_(v),
    }[tag]()


def random_values(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    n = int(np.prod(shape, dtype=np.int64))
    if dtype.kind == "S":
        raw = rng.integers(0, 256, n * dtype.itemsize, dtype=np.uint8)
        raw[rng.random(raw.size) < 0.3] = 0
        return np.frombuffer(raw.tobytes(), dtype=dtype).reshape(shape).copy()
    if dtype.kind == "U":
        return rng.integers(0, 99, n).astype(dtype).reshape(shape)
    if dtype.kind == "b":
        return (rng.integers(0, 3, n) > 0).reshape(shape)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        v = rng.integers(-100, 100, n)
        v[rng.random(n) < 0.2] = info.max
        return v.astype(dtype).reshape(shape)
    specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1e300, 5e-324, 1.0, -1.0])
    with np.errstate(all="ignore"):
        v = rng.standard_normal(n) * 10
        mask = rng.random(n) < 0.2
        v[mask] = rng.choice(specials, mask.sum())
        if dtype.kind == "c":
            v = v + 1j * rng.standard_normal(n)
        return v.astype(dtype).reshape(shape)


def lay_out(a, layout):
    if layout == "strided":
        big = np.zeros((2,) + a.shape if a.ndim else (2,), dtype=a.dtype)
        big[0] = a
        return big[0] if a.ndim else a
    if layout == "reversed" and a.ndim:
        return a[::-1].copy()[::-1]
    if layout == "fortran":
        return np.asfortranarray(a)
    if layout == "swapped" and a.dtype.kind in "iufc" and a.dtype.itemsize > 1:
        return a.astype(a.dtype.newbyteorder())
    return a


def make_argument(plan):
    if plan["kind"] == "scalar":
        return {"b": True, "i": 3, "l": -5, "f": 0.5, "d": 2.5, "c": 1 - 1j, "s": b"xy"}[plan["ch"]]
    if plan["kind"] == "list":
        return [1.0] * plan["n"]
    return lay_out(random_values(plan["dtype"], tuple(plan["shape"]), plan["seed"]), plan["layout"])


def make_out(plan, args):
    if "alias" in plan:
        a = args[plan["alias"]]
        return a if isinstance(a, np.ndarray) else None
    out = np.zeros(tuple(plan["shape"]), dtype=plan["dtype"])
    if plan["layout"] == "strided" and out.ndim:
        out = np.zeros((out.shape[0] * 2,) + out.shape[1:], dtype=out.dtype)[::2]
    elif plan["layout"] == "readonly":
        out.flags.writeable = False
    return out


class Fault(AssertionError):
    pass


def run_case(case):
    """Construct and call as the case says; returns the outcomes (for reporting).
    Raises Fault for an outcome that is not a result or an ordinary exception."""
    outcomes = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            constants = [constant_value(c) for c in case["constants"]]
            expr = interpreter.Tarquil(case["signature"].encode(), case["tempsig"].encode(),
                                       bytes.fromhex(case["program"]), constants)
        except SystemError as e:
            raise Fault(f"construction: {e!r}") from e
        except Exception as e:
            return [f"refused: {type(e).__name__}"]
        for call in case["calls"]:
            try:
                args = [make_argument(s) for s in call["inputs"]]
                kwargs = dict(call["kwargs"])
                if "out" in kwargs:
                    kwargs["out"] = make_out(kwargs["out"], args)
            except Exception as e:  # arguments NumPy cannot make (odd dtype casts)
                outcomes.append(f"no arguments: {type(e).__name__}")
                continue
            try:
                r = expr(*args, **kwargs)
            except SystemError as e:
                raise Fault(f"call: {e!r}") from e
            except Exception as e:
                outcomes.append(f"raised {type(e).__name__}")
                continue
            if not isinstance(r, np.ndarray):
                raise Fault(f"call returned {type(r).__name__}")
            if "out" in kwargs and kwargs["out"] is not None and r is not kwargs["out"]:
                # A result into out is out itself, except the converted copy that a
                # constant program writes back into an out of another type.
                if args:
                    raise Fault("out given but another array returned")
            outcomes.append("result")
    return outcomes


CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_corpus.json")


def load_corpus(path=CORPUS):
    with open(path) as f:
        return json.load(f)


def fuzz(seconds, seed=0, last_case=None, on_case=None):
    """Random cases until `seconds` have passed; returns how many ran."""
    rng = np.random.default_rng(seed)
    end = time.monotonic() + seconds
    count = 0
    while time.monotonic() < end:
        case = make_case(rng)
        if last_case:
            with open(last_case, "w") as f:
                json.dump(case, f)
        if on_case:
            on_case(case)
        run_case(case)
        count += 1
    return count


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--last-case", help="file that holds the case being run")
    ap.add_argument("--replay", help="run the case stored in this file")
    ap.add_argument("--save-corpus", type=int, metavar="N",
                    help="write N generated cases as a new corpus to stdout")
    args = ap.parse_args()
    if args.replay:
        with open(args.replay) as f:
            print(run_case(json.load(f)))
        return
    if args.save_corpus:
        rng = np.random.default_rng(args.seed)
        json.dump([make_case(rng) for _ in range(args.save_corpus)], sys.stdout, indent=0)
        return
    for case in load_corpus():
        run_case(case)
    print(f"seed {args.seed}: ", end="", flush=True)
    started = [0]

    def note(case):
        started[0] += 1

    try:
        count = fuzz(args.seconds, args.seed, args.last_case, on_case=note)
    except Fault:
        print(f"fault in case {started[0]}", flush=True)
        raise
    print(f"{count} cases, no fault")


if __name__ == "__main__":
    main()
