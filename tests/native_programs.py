"""Random programs of the instructions that native code covers, and the values they
run on: edge values of every type, mostly, with random ones among them."""

import numpy as np

from asm import OPS, asm
from tarquil import interpreter
from tarquil.compiler.native import lowering

DTYPES = {"b": np.dtype("?"), "i": np.dtype("i4"), "l": np.dtype("i8"),
          "f": np.dtype("f4"), "d": np.dtype("f8")}
BITS = {"b": np.uint8, "i": np.uint32, "l": np.uint64, "f": np.uint32, "d": np.uint64}
FUNCNAMES = {}
for _key, _code in interpreter.funccodes.items():
    _name, _table = _key.decode().rsplit("_", 1)
    FUNCNAMES.setdefault(_table, {})[_code] = _name

def split(name):
    if name.startswith("ones_like_"):
        return "ones_like", name[-1]
    return tuple(name.rsplit("_", 1))


def covered_instructions():
    """(opcode name, signature, function code or None) of every covered instruction."""
    out = []
    for name in sorted(OPS):
        if name == "noop" or OPS[name] >= 124:
            continue
        base, sig = split(name)
        if base == "func":
            table = sig[:-1]
            if any(ch not in DTYPES for ch in table):
                continue
            for code, fname in sorted(FUNCNAMES.get(table, {}).items()):
                if fname in lowering._FUNCTIONS:
                    out.append((name, table, code))
        elif base in lowering._ELEMENTWISE and all(ch in DTYPES for ch in sig):
            if base == "pow" and sig[0] in "fd":
                continue
            out.append((name, sig, None))
    return out


COVERED = covered_instructions()

EDGES = {
    "d": [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 2.5, 3.0, 1e308,
          -1e308, 5e-324, -1e-310, 2.2250738585072014e-308, 1e-200, 7.0, -7.0],
    "f": [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 2.5, 3.0, 3e38,
          -3e38, 1e-45, -1e-40, 1.1754944e-38, 1e-20, 7.0, -7.0],
    "i": [0, 1, -1, 2, -2, 3, -7, 31, 32, 33, 100, -(2**31), 2**31 - 1, 65536, -65536],
    "l": [0, 1, -1, 2, -2, 3, -7, 63, 64, 65, 100, -(2**63), 2**63 - 1, 2**32, -(2**40)],
    "b": [0, 1],
}


def values(ch, n, rng):
    """n values of type ch: mostly edge values, some random ones; bools as raw bytes,
    a few of them neither 0 nor 1."""
    if ch == "b":
        raw = rng.choice(np.array([0, 1, 0, 1, 2, 255], dtype=np.uint8), n)
        return raw.view(np.bool_)
    edges = np.array(EDGES[ch], dtype=DTYPES[ch])
    out = rng.choice(edges, n)
    if ch in "fd":
        extra = (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)).astype(DTYPES[ch])
    else:
        info = np.iinfo(DTYPES[ch])
        extra = rng.integers(-1000, 1000, n).astype(DTYPES[ch])
        big = rng.integers(info.min, info.max, n, dtype=DTYPES[ch], endpoint=True)
        extra = np.where(rng.random(n) < 0.5, extra, big)
    return np.where(rng.random(n) < 0.6, out, extra).astype(DTYPES[ch])


def constant(ch, rng):
    v = values(ch, 1, rng)[0]
    if ch == "b":
        return bool(v)
    if ch == "d":
        return float(v)
    return DTYPES[ch].type(v)


def random_program(rng, n_inputs=2, depth=4):
    """A random covered program as a tree: every value computed is used, the root
    writes the result register. Returns (signature, tempsig, program, constants)."""
    signature = "".join(rng.permutation(list("bilfd"))) + "".join(rng.choice(list("bilfd"), n_inputs))
    n_constants = int(rng.integers(0, 3))
    constants = [constant(ch, rng) for ch in rng.choice(list("bilfd"), n_constants)]
    constsig = "".join({bool: "b", float: "d"}.get(type(c), None) or
                       {np.int32: "i", np.int64: "l", np.float32: "f"}[type(c)] for c in constants)
    leaves = {}
    for reg, ch in enumerate(signature + constsig, start=1):
        leaves.setdefault(ch, []).append(reg)
    by_result = {}
    for entry in COVERED:
        # Which of two NaN operands an operation passes on is the code's choice: not
        # the functions that would carry its sign into a number.
        if entry[2] is not None and FUNCNAMES[entry[1]][entry[2]] in ("copysign", "signbit"):
            continue
        by_result.setdefault(entry[1][0], []).append(entry)
    tempsig, words = [], []
    first_temp = 1 + len(signature) + len(constsig)

    def gen(ch, level, target=None):
        if level == 0 or len(tempsig) > 120 or (level < depth and rng.random() < 0.25):
            return int(rng.choice(leaves[ch]))
        options = by_result[ch]
        name, sig, code = options[int(rng.integers(len(options)))]
        operands = [gen(c, level - 1) if c in "bilfd" else None for c in sig[1:]]
        if target is None:
            target = first_temp + len(tempsig)
            tempsig.append(ch)
        regs = [target] + operands
        if code is not None:
            regs.append(code)
        words.append(asm((name, *regs)))
        return target

    result = str(rng.choice(list("bilfd")))
    gen(result, depth, target=0)
    return signature.encode(), "".join(tempsig).encode(), b"".join(words), constants


def nan_mask(a):
    return np.isnan(a) if a.dtype.kind == "f" else np.zeros(a.shape, bool)
