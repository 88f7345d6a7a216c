"""Fused chains: programs that construction recognises as one small expression tree run
as one loop per block, and give what the instructions give one by one.

Every shape is checked for every combination of its operations against NumPy (which
IEEE 754 fixes for + - * / and comparisons) and against the same object with the fused
kernels switched off; then each shape at the block boundaries, strided and
contiguous, with constants, in place and on several threads; and programs that almost
match run instruction by instruction with the right result. NaN positions must agree;
every other element bit for bit, signed zeros included.
"""

import itertools

import numpy as np
import pytest

from asm import asm, make
from tarquil import interpreter

ARITH = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide}
CMP = {"gt": np.greater, "ge": np.greater_equal, "eq": np.equal, "ne": np.not_equal}
DT = {"d": np.float64, "f": np.float32}
LENGTHS = [1, 1023, 1024, 1025, 2500]

# Values that exercise signed zeros, infinities, NaN, subnormals and ties of the
# comparisons; drawn at random so that every block sees all of them.
POOL = [0.0, -0.0, 1.5, -2.25, 3.0, 0.1, np.inf, -np.inf, np.nan, 7.0]


@pytest.fixture(autouse=True)
def one_thread_fusion_on():
    threads = interpreter._get_num_threads()
    interpreter._set_num_threads(1)
    before = interpreter._set_fusion(True)
    yield
    interpreter._set_fusion(before)
    interpreter._set_num_threads(threads)


def values(n, t, seed):
    rng = np.random.default_rng(seed)
    info = np.finfo(DT[t])
    pool = np.array(POOL + [info.smallest_subnormal, info.max], dtype=DT[t])
    v = np.where(rng.random(n) < 0.5, rng.choice(pool, n), rng.standard_normal(n).astype(DT[t]))
    return v.astype(DT[t])


def same(res, ref):
    res, ref = np.asarray(res), np.asarray(ref)
    assert res.dtype == ref.dtype and res.shape == ref.shape
    nan = np.isnan(ref)
    assert np.array_equal(np.isnan(res), nan)
    raw = np.uint32 if ref.dtype == np.float32 else np.uint64
    bad = (res.view(raw) != ref.view(raw)) & ~nan
    assert not bad.any(), (np.flatnonzero(bad)[:5], res[bad][:5], ref[bad][:5])


def errstate():
    return np.errstate(all="ignore")


# ----------------------------------------------------------------------------
# The shapes: a program and its NumPy reference over the inputs (constants last).
# Each builder takes the element type and the operations and returns
# (signature, tempsig, program, constants, reference(inputs), expected shape).

def left2(t, o1, o2):
    prog = [(f"{o1}_{t * 3}", 4, 1, 2), (f"{o2}_{t * 3}", 0, 4, 3)]
    return t * 3, t, prog, (), lambda a, b, c: ARITH[o2](ARITH[o1](a, b), c), "left2"


def right2(t, o1, o2):
    prog = [(f"{o1}_{t * 3}", 4, 2, 3), (f"{o2}_{t * 3}", 0, 1, 4)]
    return t * 3, t, prog, (), lambda a, b, c: ARITH[o2](a, ARITH[o1](b, c)), "right2"


def constant(t, x):
    return np.float32(x) if t == "f" else float(x)


def pair3(t, o1, o2, o3):
    # k1 o1 a  o3  k2 o2 b, with the constants as registers 3 and 4
    prog = [(f"{o1}_{t * 3}", 5, 3, 1), (f"{o2}_{t * 3}", 6, 4, 2), (f"{o3}_{t * 3}", 0, 5, 6)]
    k1, k2 = constant(t, 2.0), constant(t, -0.0)
    ref = lambda a, b: ARITH[o3](ARITH[o1](DT[t](k1), a), ARITH[o2](DT[t](k2), b))  # noqa: E731
    return t * 2, t * 2, prog, (k1, k2), ref, "pair3"


def left3(t, o1, o2, o3):
    prog = [(f"{o1}_{t * 3}", 5, 1, 2), (f"{o2}_{t * 3}", 5, 5, 3), (f"{o3}_{t * 3}", 0, 5, 4)]
    return t * 4, t, prog, (), lambda a, b, c, d: ARITH[o3](ARITH[o2](ARITH[o1](a, b), c), d), "left3"


def chain4(t, o1, o2, q, p):
    prog = [(f"{o1}_{t * 3}", 6, 1, 2), (f"{o2}_{t * 3}", 7, 3, 4), (f"{q}_{t * 3}", 7, 6, 7),
            (f"{p}_{t * 3}", 0, 7, 5)]
    ref = lambda a, b, c, d, e: ARITH[p](ARITH[q](ARITH[o1](a, b), ARITH[o2](c, d)), e)  # noqa: E731
    return t * 5, t * 2, prog, (), ref, "chain4"


def select(t, cmp, arms):
    # where(a cmp b, x, y); arms: None (x = c, y = d), ("x", op) or ("y", op) for an
    # operation of two leaves in that arm.
    w = f"where_{t}b{t}{t}"
    c = f"{cmp}_b{t}{t}"
    if arms is None:
        prog = [(c, 5, 1, 2), (w, 0, 5, 3, 4)]
        return t * 4, "b", prog, (), lambda a, b, x, y: np.where(CMP[cmp](a, b), x, y), "select"
    side, op = arms
    if side == "x":
        prog = [(c, 6, 1, 2), (f"{op}_{t * 3}", 7, 3, 4), (w, 0, 6, 7, 5)]
        ref = lambda a, b, x1, x2, y: np.where(CMP[cmp](a, b), ARITH[op](x1, x2), y)  # noqa: E731
    else:
        prog = [(c, 6, 1, 2), (f"{op}_{t * 3}", 7, 4, 5), (w, 0, 6, 3, 7)]
        ref = lambda a, b, x, y1, y2: np.where(CMP[cmp](a, b), x, ARITH[op](y1, y2))  # noqa: E731
    return t * 5, "b" + t, prog, (), ref, "select"


OPS4 = list(ARITH)
ALL = {
    "left2": [(o1, o2) for o1 in OPS4 for o2 in OPS4],
    "right2": [(o1, o2) for o1 in OPS4 for o2 in OPS4],
    "pair3": list(itertools.product(OPS4, OPS4, OPS4)),
    "left3": list(itertools.product(OPS4, OPS4, OPS4)),
    "chain4": list(itertools.product(OPS4, OPS4, OPS4, ["add", "sub"])),
    "select": [(c, a) for c in CMP for a in [None] + [(s, o) for s in "xy" for o in OPS4]],
}
BUILDERS = {"left2": left2, "right2": right2, "pair3": pair3, "left3": left3, "chain4": chain4,
            "select": select}


def build(shape, t, ops):
    sig, tempsig, prog, consts, ref, expected = BUILDERS[shape](t, *ops)
    expr = make(sig, tempsig, prog, consts)
    return expr, ref, len(sig), expected


def evaluate(expr, ins, fused=True, **kw):
    if kw:
        kw.setdefault("ex_uses_vml", False)
    interpreter._set_fusion(fused)
    try:
        return expr(*ins, **kw)
    finally:
        interpreter._set_fusion(True)


@pytest.mark.parametrize("t", "df")
@pytest.mark.parametrize("shape", list(ALL))
def test_every_operation_of_every_shape(shape, t):
    # Each kernel code picks the right functors, in the right order, with the leaves in
    # the right places.
    n = 1500
    for ops in ALL[shape]:
        expr, ref, count, expected = build(shape, t, ops)
        assert interpreter._fused_shape(expr) == expected, ops
        ins = [values(n, t, seed) for seed in range(count)]
        with errstate():
            want = ref(*ins)
            same(evaluate(expr, ins), want)
            same(evaluate(expr, ins, fused=False), want)


# One representative program per shape for the layouts below.
SAMPLES = [("left2", ("mul", "add")), ("right2", ("div", "sub")), ("pair3", ("mul", "mul", "add")),
           ("left3", ("mul", "add", "sub")),
           ("chain4", ("mul", "mul", "add", "sub")), ("select", ("gt", ("y", "mul"))),
           ("select", ("ne", None))]
SAMPLE_IDS = [f"{s}-{'-'.join(str(o) for o in ops)}" for s, ops in SAMPLES]


@pytest.mark.parametrize("t", "df")
@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("shape,ops", SAMPLES, ids=SAMPLE_IDS)
def test_block_lengths_contiguous_and_strided(shape, ops, n, t):
    expr, ref, count, _ = build(shape, t, ops)
    ins = [values(n, t, 10 + k) for k in range(count)]
    # a[::3] of a larger array: the leaves are not contiguous, the blocks run
    # instruction by instruction; one strided input among contiguous ones too.
    strided = [values(3 * n, t, 20 + k)[::3] for k in range(count)]
    mixed = [strided[0]] + ins[1:]
    with errstate():
        for args in (ins, strided, mixed):
            same(evaluate(expr, args), ref(*args))
            out = np.full(n, 9, DT[t])
            assert evaluate(expr, args, out=out) is out
            same(out, ref(*args))


@pytest.mark.parametrize("n", [1, 1025, 40_000])
@pytest.mark.parametrize("t", "df")
@pytest.mark.parametrize("shape,ops", SAMPLES, ids=SAMPLE_IDS)
def test_constant_leaves(shape, ops, t, n):
    # The last input becomes a constant: the same program bytes then read register
    # `count` as a constant (its block of 1024 copies, reread for every block).
    sig, tempsig, prog, consts, ref, expected = BUILDERS[shape](t, *ops)
    value = constant(t, -0.75)
    expr = make(sig[:-1], tempsig, prog, (value,) + tuple(consts))
    assert interpreter._fused_shape(expr) == expected
    ins = [values(n, t, 80 + k) for k in range(len(sig) - 1)]
    with errstate():
        want = ref(*ins, np.full(n, value, DT[t]))
        same(evaluate(expr, ins), want)
        out = np.empty(n, DT[t])
        evaluate(expr, ins, out=out)
        same(out, want)


@pytest.mark.parametrize("t", "df")
@pytest.mark.parametrize("shape,ops", SAMPLES, ids=SAMPLE_IDS)
def test_in_place(shape, ops, t):
    # The output is one of the inputs (every input in turn), over several blocks.
    expr, ref, count, _ = build(shape, t, ops)
    n = 2500
    for k in range(count):
        ins = [values(n, t, 30 + j) for j in range(count)]
        with errstate():
            want = ref(*[v.copy() for v in ins])
            evaluate(expr, ins, out=ins[k])
        same(ins[k], want)


def test_broadcast_and_scalar_inputs():
    # An input with step 0 (a 0-d array broadcast by the iterator) is not contiguous:
    # those blocks run instruction by instruction.
    expr, ref, _, _ = build("left2", "d", ("mul", "add"))
    a = values(2500, "d", 1)
    c = values(2500, "d", 2)
    b = np.array(-1.5)
    with errstate():
        same(evaluate(expr, [a, b, c]), ref(a, b, c))
        same(evaluate(expr, [a, np.broadcast_to(b, a.shape), c]), ref(a, b, c))


@pytest.mark.parametrize("threads", [2, 4])
@pytest.mark.parametrize("shape,ops", SAMPLES, ids=SAMPLE_IDS)
def test_parallel(shape, ops, threads):
    if interpreter.MAX_THREADS < threads:
        pytest.skip("thread capacity")
    expr, ref, count, _ = build(shape, "d", ops)
    n = 100_003
    ins = [values(n, "d", 40 + k) for k in range(count)]
    with errstate():
        want = ref(*ins)
        serial = evaluate(expr, ins)
        interpreter._set_num_threads(threads)
        got = evaluate(expr, ins)
        out = np.empty(n)
        evaluate(expr, ins, out=out)
    same(got, want)
    same(out, want)
    same(serial, want)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("shape,ops", SAMPLES, ids=SAMPLE_IDS)
def test_iterator_walks(shape, ops, threads):
    # Layouts that take NumPy's iterator: Fortran-ordered 2-D inputs (a contiguous
    # inner loop cut into blocks) and inputs cast on the fly into its buffers.
    if interpreter.MAX_THREADS < threads:
        pytest.skip("thread capacity")
    interpreter._set_num_threads(threads)
    expr, ref, count, _ = build(shape, "d", ops)
    fortran = [np.asfortranarray(values(3 * 2600, "d", 60 + k).reshape(3, 2600)) for k in range(count)]
    single = [values(5000, "f", 70 + k) for k in range(count)]
    with errstate():
        same(evaluate(expr, fortran), ref(*fortran))
        out = np.empty(5000)
        evaluate(expr, single, out=out, casting="safe")
        same(out, ref(*[v.astype(np.float64) for v in single]))


def test_through_the_compiler():
    import tarquil
    rng = np.random.default_rng(7)
    a, b, c, d, e = (rng.standard_normal(3000) for _ in range(5))
    f32 = {k: v.astype(np.float32) for k, v in zip("abc", (a, b, c))}
    with errstate():
        for text, want, env in [
            ("a*b+c", a * b + c, None), ("c-a/b", c - a / b, None), ("2*a+3*b", 2 * a + 3 * b, None),
            ("a*b+c*d-e", a * b + c * d - e, None), ("where(a>b, a, 2*b)", np.where(a > b, a, 2 * b), None),
            ("a*b+c", f32["a"] * f32["b"] + f32["c"], f32),
        ]:
            env = env or {"a": a, "b": b, "c": c, "d": d, "e": e}
            same(tarquil.evaluate(text, env), want)


# ----------------------------------------------------------------------------
# Programs that do not match run instruction by instruction.

ALMOST = [
    # an intermediate read twice: t = a*b; r = t + t
    ("read twice", "dd", "d", [("mul_ddd", 3, 1, 2), ("add_ddd", 0, 3, 3)],
     lambda a, b: a * b + a * b),
    # the intermediate read once more after the result
    ("read after result", "dd", "dd", [("mul_ddd", 3, 1, 2), ("add_ddd", 0, 3, 2), ("mul_ddd", 4, 3, 3)],
     lambda a, b: a * b + b),
    # a temporary overwritten before it was read
    ("dead temporary", "dd", "d", [("mul_ddd", 3, 1, 2), ("sub_ddd", 3, 1, 2), ("add_ddd", 0, 3, 1)],
     lambda a, b: (a - b) + a),
    # the result read as an operand
    ("reads the result", "dd", "d", [("mul_ddd", 3, 1, 2), ("add_ddd", 0, 3, 1), ("add_ddd", 0, 0, 3)],
     None),
    # a single instruction: nothing to fuse
    ("one instruction", "dd", "", [("add_ddd", 0, 1, 2)], lambda a, b: a + b),
    # an operation without a fused kernel inside the tree
    ("square root inside", "dd", "dd", [("mul_ddd", 3, 1, 2), ("sqrt_dd", 4, 3), ("add_ddd", 0, 4, 1)],
     lambda a, b: np.sqrt(a * b) + a),
    # where with both arms computed
    ("two computed arms", "dd", "bdd",
     [("gt_bdd", 3, 1, 2), ("mul_ddd", 4, 1, 2), ("add_ddd", 5, 1, 2), ("where_dbdd", 0, 3, 4, 5)],
     lambda a, b: np.where(a > b, a * b, a + b)),
    # four operations whose last one multiplies
    ("multiplied last", "ddd", "dd",
     [("add_ddd", 4, 1, 2), ("sub_ddd", 5, 2, 3), ("add_ddd", 5, 4, 5), ("mul_ddd", 0, 5, 1)],
     lambda a, b, c: ((a + b) + (b - c)) * a),
]


@pytest.mark.parametrize("name,sig,tempsig,prog,ref", ALMOST, ids=[r[0] for r in ALMOST])
def test_almost_matching_programs(name, sig, tempsig, prog, ref):
    expr = make(sig, tempsig, prog)
    assert interpreter._fused_shape(expr) is None
    ins = [values(2500, "d", 50 + k) for k in range(len(sig))]
    with errstate():
        if ref is None:
            a, b = ins
            t = a * b
            out = np.zeros(2500)
            expr(a, b, out=out, ex_uses_vml=False)
            same(out, (t + a) + t)
        else:
            same(expr(*ins), ref(*ins))


def test_reinitialisation_replaces_the_plan():
    expr = make("ddd", "d", [("mul_ddd", 4, 1, 2), ("add_ddd", 0, 4, 3)])
    assert interpreter._fused_shape(expr) == "left2"
    expr.__init__(b"dd", b"d", asm(("mul_ddd", 3, 1, 2), ("add_ddd", 0, 3, 3)))
    assert interpreter._fused_shape(expr) is None
    a, b = values(1100, "d", 1), values(1100, "d", 2)
    with errstate():
        same(expr(a, b), a * b + a * b)
    with pytest.raises(RuntimeError):
        expr.__init__(b"ddd", b"d", b"\xff\x00\x01\x02")
    assert interpreter._fused_shape(expr) is None


# ----------------------------------------------------------------------------
# Reduction programs: the tree of a shape writes a temporary that the last
# instruction folds. The fused loop fills the temporary, the fold runs as it is, so
# every form of the fold (along the axis, across it, lanes side by side, over every
# element) gives what the instructions give one by one.

def as_reduction(shape, t, ops, fam, axis):
    sig, tempsig, prog, consts, ref, expected = BUILDERS[shape](t, *ops)
    target = 1 + len(sig) + len(consts) + len(tempsig)
    prog = [(ins[0], target, *ins[2:]) if ins[1] == 0 else ins for ins in prog]
    prog.append((f"{fam}_{t}{t}n", 0, target, axis))
    return make(sig, tempsig + t, prog, consts), len(sig), expected


REDUCED = [((3000, 70), 1), ((3000, 30), 1), ((70, 3000), 0), ((7, 5), 0), ((5000,), 255), ((1025,), 255)]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("dims, axis", REDUCED)
@pytest.mark.parametrize("fam", ["sum", "prod", "min", "max"])
@pytest.mark.parametrize("t", "df")
@pytest.mark.parametrize("shape,ops", SAMPLES, ids=SAMPLE_IDS)
def test_reductions_of_a_fused_tree(shape, ops, t, fam, dims, axis, threads):
    if interpreter.MAX_THREADS < threads:
        pytest.skip("thread capacity")
    interpreter._set_num_threads(threads)
    expr, count, expected = as_reduction(shape, t, ops, fam, axis)
    assert interpreter._fused_shape(expr) == expected
    n = int(np.prod(dims))
    ins = [values(n, t, 80 + k).reshape(dims) for k in range(count)]
    if fam == "prod":  # products of values near 1 stay finite
        ins = [1 + np.where(np.isfinite(v), v, 0) * np.asarray(1e-3, v.dtype) for v in ins]
    with errstate():
        same(evaluate(expr, ins), evaluate(expr, ins, fused=False))
        # strided inputs run instruction by instruction
        strided = [np.repeat(v, 2, axis=-1)[..., ::2] for v in ins]
        same(evaluate(expr, strided), evaluate(expr, ins, fused=False))


def flagged(expr, ins, fused):
    """The result and the floating-point exception bits of one call."""
    raised = []
    expr.fp_error_handler = raised.append
    try:
        r = evaluate(expr, ins, fused=fused)
    finally:
        expr.fp_error_handler = None
    return r, sum(raised)


# Minima and maxima of every select tree, folded as they go in the outer and the lanes
# form where the build has such kernels: the same values and the same exceptions as the
# instructions one by one, a few elements past a whole block and past whole vectors.
# Narrow results over axis 0 fold whole rows per block (several rows of 40 or 3
# positions in a block of 1024).
MIN_MAX_DIMS = [((50, 1030), 0), ((1030, 40), 1), ((37, 1030), 1), ((5000,), 255), ((300, 40), 0), ((2000, 3), 0)]


@pytest.mark.parametrize("dims, axis", MIN_MAX_DIMS)
@pytest.mark.parametrize("fam", ["min", "max"])
@pytest.mark.parametrize("t", "df")
def test_min_max_of_every_select_tree(t, fam, dims, axis):
    n = int(np.prod(dims))
    for ops in ALL["select"]:
        expr, count, expected = as_reduction("select", t, ops, fam, axis)
        assert interpreter._fused_shape(expr) == expected
        ins = [values(n, t, 100 + k).reshape(dims) for k in range(count)]
        r, flags = flagged(expr, ins, True)
        ref, ref_flags = flagged(expr, ins, False)
        same(r, ref)
        assert flags == ref_flags, ops


# A select whose compared operands and second choice are one register, as in the
# NaN mapping where(x != x, c, x) (c a constant): that register is read once per
# element. The same values and exceptions as the instructions one by one, including
# when the choice c is a register of its own or the one register again, and for a
# constant c on either side, zero, or NaN (the mapping then gives NaNs).
@pytest.mark.parametrize("dims, axis", MIN_MAX_DIMS)
@pytest.mark.parametrize("fam", ["min", "max"])
@pytest.mark.parametrize("t", "df")
@pytest.mark.parametrize("cmp", list(CMP))
@pytest.mark.parametrize("choice", ["far", "near", "zero", "nan"])
def test_min_max_of_a_select_of_one_register(cmp, t, fam, dims, axis, choice):
    n = int(np.prod(dims))
    x = values(n, t, 7).reshape(dims)
    far = np.inf if fam == "max" else -np.inf
    c = constant(t, {"far": far, "near": -far, "zero": -0.0, "nan": np.nan}[choice])
    programs = [
        # x, c: the constant a register of its own
        ("dd", (c,), [(f"{cmp}_b{t}{t}", 3, 1, 1), (f"where_{t}b{t}{t}", 4, 3, 2, 1)], [x]),
        # x, c as an input
        ("dd", (), [(f"{cmp}_b{t}{t}", 3, 1, 1), (f"where_{t}b{t}{t}", 4, 3, 2, 1)],
         [x, values(n, t, 8).reshape(dims)]),
        # every leaf the one register
        ("d", (), [(f"{cmp}_b{t}{t}", 2, 1, 1), (f"where_{t}b{t}{t}", 3, 2, 1, 1)], [x]),
    ]
    for sig, consts, prog, ins in programs:
        sig = sig.replace("d", t)[: len(ins)]
        target = prog[-1][1]
        prog = prog + [(f"{fam}_{t}{t}n", 0, target, axis)]
        expr = make(sig, "b" + t, prog, consts)
        assert interpreter._fused_shape(expr) == "select"
        r, flags = flagged(expr, ins, True)
        ref, ref_flags = flagged(expr, ins, False)
        same(r, ref)
        assert flags == ref_flags


ALMOST_REDUCTIONS = [
    # a reduction of an input: nothing to fuse
    ("reduction alone", "d", "", [("sum_ddn", 0, 1, 255)]),
    # the tree's value read by the tree as well as by the fold
    ("folded value read twice", "dd", "dd",
     [("mul_ddd", 3, 1, 2), ("add_ddd", 4, 3, 1), ("add_ddd", 3, 4, 4), ("sum_ddn", 0, 3, 255)]),
    # a fold that is not the last instruction
    ("fold not last", "dd", "dd", [("mul_ddd", 3, 1, 2), ("add_ddd", 4, 3, 1), ("sum_ddn", 0, 4, 255),
                                   ("copy_dd", 3, 1)]),
    # a tree that writes the accumulator
    ("tree into the result", "dd", "d", [("mul_ddd", 3, 1, 2), ("add_ddd", 0, 3, 1), ("sum_ddn", 0, 3, 255)]),
]


@pytest.mark.parametrize("name,sig,tempsig,prog", ALMOST_REDUCTIONS, ids=[r[0] for r in ALMOST_REDUCTIONS])
def test_reduction_programs_that_do_not_fuse(name, sig, tempsig, prog):
    try:
        expr = make(sig, tempsig, prog)
    except (RuntimeError, ValueError):
        return  # refused by construction: nothing runs
    assert interpreter._fused_shape(expr) is None
    ins = [values(3000, "d", 90 + k) for k in range(len(sig))]
    with errstate():
        same(evaluate(expr, ins), evaluate(expr, ins, fused=False))


def test_switch():
    assert interpreter._set_fusion(False) is True
    assert interpreter._set_fusion(True) is False
    with pytest.raises(TypeError):
        interpreter._fused_shape(object())


# ----------------------------------------------------------------------------
# clip(x, lo, hi): the compiler's maximum then minimum as one loop.

CLIP_FORMS = [("clip(x, -1.0, 1.0)", "x"), ("clip(x, lo, hi)", "x lo hi"), ("clip(x, lo, 0.0)", "x lo"),
              ("clip(x, -0.0, hi)", "x hi")]


@pytest.mark.parametrize("t", "df")
@pytest.mark.parametrize("n", [1, 1023, 1025, 40_000])
@pytest.mark.parametrize("text, names", CLIP_FORMS, ids=[f[0] for f in CLIP_FORMS])
def test_clip_runs_as_one_loop_with_the_instructions_results(text, names, n, t):
    import tarquil
    dt = DT[t]
    env = {k: values(n, t, seed=len(k) + n) for k in names.split()}
    e = tarquil.compile(text, {k: dt for k in env})
    assert interpreter._fused_shape(e._fn) == "clip"
    args = [env[k] for k in e.input_names]
    with np.errstate(all="raise"):  # maximum and minimum raise nothing, NaN included
        fused = evaluate(e._fn, args)
        plain = evaluate(e._fn, args, fused=False)
        strided = evaluate(e._fn, [np.repeat(a, 2)[::2] for a in args])
    assert fused.dtype == dt
    for res in (fused, strided):
        assert res.view(np.uint8).tobytes() == plain.view(np.uint8).tobytes()
    interpreter._set_num_threads(4)
    assert evaluate(e._fn, args).tobytes() == plain.tobytes()
