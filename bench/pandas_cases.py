"""A table of DataFrame.eval and DataFrame.query cases, each answered by
`df.tarquil.eval`/`df.tarquil.query` and by pandas' own with `engine="python"`, over
frames on several kinds of index; the differential tests and bench_pandas_drop_in.py
share it.

Two answers agree when they are the same value (values, dtype, index and name, for
frames and Series) or exceptions of the same type. A case is numeric when it involves
only numeric and bool columns of NumPy dtypes and scalars.
"""

import numpy as np
import pandas as pd

import tarquil  # noqa: F401  (the DataFrame.tarquil accessor)

N = 12
INDEXES = ("range", "int", "string", "datetime", "multi")


def frame(index="range"):
    """Columns of most kinds pandas has, on an index of the kind `index`."""
    rng = np.random.default_rng(7)
    d = {
        "a": rng.integers(-5, 6, N),
        "b": rng.integers(1, 6, N),
        "x": rng.standard_normal(N).round(2),
        "y": np.where(rng.random(N) < 0.2, np.nan, rng.random(N).round(2)),
        "f": rng.random(N).astype(np.float32),
        "i": rng.integers(0, 9, N).astype(np.int32),
        "t": rng.random(N) < 0.5,
        "i8": rng.integers(-100, 100, N).astype(np.int8),
        "u8": rng.integers(0, 250, N).astype(np.uint8),
        "h": rng.integers(-300, 300, N).astype(np.int16),
        "u4": rng.integers(0, 9, N).astype(np.uint32),
        "my col": rng.random(N).round(2),
        1: rng.integers(0, 9, N),
        "a`b": rng.integers(0, 9, N),
        "n": pd.array([None if k % 5 == 0 else k - 4 for k in range(N)], dtype="Int64"),
        "g": pd.array([None if k % 4 == 1 else k / 4 for k in range(N)], dtype="Float64"),
        "m": pd.array([None if k % 6 == 2 else k % 2 == 0 for k in range(N)],
                      dtype="boolean"),
        "s": pd.array(list("abcabcxyzxy") + [None], dtype="str"),
        "o": pd.Series(["Bob", "Al", "Cy", "Bob"] * (N // 4), dtype=object).to_numpy(),
        "c": pd.Categorical(list("pqr") * (N // 3)),
        "d": pd.date_range("2020-01-01", periods=N, freq="D"),
        "z": pd.date_range("2020-01-01", periods=N, freq="h", tz="UTC"),
        "e": pd.to_timedelta(np.arange(N), unit="h"),
        "ai": pd.array(rng.integers(-3, 4, N), dtype="int64[pyarrow]"),
        "af": pd.array(rng.random(N).round(2), dtype="double[pyarrow]"),
        "ab": pd.array(rng.random(N) < 0.5, dtype="bool[pyarrow]"),
        "u": rng.integers(0, 9, N).astype(np.uint64),
        "U": pd.array(rng.integers(0, 9, N), dtype="UInt64"),
    }
    if index == "range":
        ix = pd.RangeIndex(N)
    elif index == "int":
        ix = pd.Index(rng.permutation(N) * 10 + 3, name="key")
    elif index == "string":
        ix = pd.Index([f"r{k}" for k in range(N)], name="label")
    elif index == "datetime":
        ix = pd.date_range("2021-06-01", periods=N, freq="12h", name="when")
    else:
        ix = pd.MultiIndex.from_arrays([np.arange(N) % 3, np.arange(N)], names=["k", None])
    return pd.DataFrame(d, index=ix)


# Expressions over numeric and bool columns of NumPy dtypes only (and scalars).
NUMERIC = [
    "a > 1 & b > 1", "a < 2 | b < 2", "a > 1 and b > 1", "a < 2 or b < 2", "not a > 1",
    "~t", "~(a > 1)", "~a > 1", "a + b * 2", "a - b", "a * x", "x / y", "a / b",
    "a // b", "a % b", "b ** 2", "x ** 2", "-a", "+x", "f * 2.0", "f + x", "f > 0.5",
    "i + a", "i * 3", "t & (a > 0)", "t | (x < 0)", "a & b", "a | b", "(a > 0) & t",
    "a == b", "a != b", "x >= y", "x <= 0.5", "1 < a < 4", "a < b < 5 < 6",
    "x > inf", "x < Inf", "x > -inf", "t == True", "t != False", "a == 2.0",
    "sin(x) + cos(x)", "sqrt(b)", "abs(a)", "exp(x) > 1", "log(b)", "log10(b)",
    "floor(x)", "ceil(x)", "arctan2(x, b)", "tanh(x)", "expm1(x)", "log1p(b)",
    "`my col` * 2", "`1` + a", "`a``b` - a", "a > 1 & 2", "t & True", "2 & a",
    "a + 1 > 2 | x < 0", "(a + b) * (x - y)", "a * 1e300 * 1e300", "x / 0", "a / 0",
    "a // 0", "a % 0", "0 / 0 + x", "b ** -1", "a ** 2 > 4 & t", "x > y & t", "t",
    "x", "a + @k", "@k * x", "@arr + a", "x > @lim",
    "a > 1 & b > 1 & x > 0", "(a < 0) | (b > 3) & t", "a != a", "x != x",
    "3 + 4", "a + b + i + x + f", "t + t", "t * 2", "t - t", "-t", "a ** b", "x ** 0.5",
    "i8 * 2", "i8 * 200", "u8 + 250", "u8 + u8", "h * h", "i8 + u8", "u4 - 10", "u4 * a",
    "x % 1.5", "f // 0.3", "f ** 2", "x > a", "i == a", "abs(f)", "a * 1.5", "i8 / 0",
    "-u8", "~u8", "~i8", "u8 > -1", "i8 == 300", "u4 + u4", "f * @lim", "i8 * @k",
    "2 ** 62 * a", "a * 2 ** 63", "x + True", "a & t", "t | (i8 > 0)", "sqrt(i8)",
    "log(u8)", "arctan2(i8, u8)", "floor(a)", "abs(i8)", "exp(f)", "b // b", "b % 3",
]

# Everything else: strings, object and categorical columns, dates and times, nullable,
# Arrow-backed and unsigned 64-bit columns, membership, attributes and their calls,
# subscripts, lists, frames as operands, names pandas resolves, what pandas refuses.
OTHER = [
    "s == 'a'", "s != 'a'", "'a' == s", "s < 'm'", "s >= 'b'", "s == s", "o == 'Bob'",
    "o != 'Bob'", "o == 'Bob' & a > 0", "s == 'a' | s == 'x'", "s in ['a', 'b']",
    "s not in ['a', 'b']", "a in [1, 2, 3]", "a not in [1, 2]", "a in (1, 2)",
    "a in @vals", "a in b", "o in ['Bob', 'Cy']", "c == 'p'", "c in ['p', 'q']",
    "s == ['a', 'b']", "a == [1, 2]", "d > '2020-01-05'", "d <= '2020-01-03' & a > 0",
    "'2020-01-05' < d", "d > @when", "d == d", "z > '2020-01-01 05:00'", "e > @delta",
    "d - d", "d + e", "e * 2", "index > @ixmid", "s.str.len() > 0",
    "s.str.contains('a')", "s.str.upper() == 'A'", "o.str.startswith('B')",
    "o.str.len() * a", "a.abs()", "x.fillna(0) > 0", "y.fillna(0) + x", "x.round(1)",
    "d.dt.day > 3", "d.dt.year", "a.between(0, 2)", "a.isin([1, 2]) & t", "a[0]",
    "index[0]", "a.values", "n + 1", "n + a", "n > 0", "n * g", "g / 2", "m & t",
    "m | (n > 0)", "~m", "n ** 2", "n == n", "ai + 1", "ai * a", "af > 0.5", "ab & t",
    "ai > 0 & af < 0.5", "u + 1", "u * a", "u > 3", "U + 1", "U > 3", "@other + a",
    "@frame2 * 2", "@frame2 > 0", "@ser + a", "@ser > a", "@ser2 + a", "`no such` + a",
    "zz + a", "@zz", "nan + a", "a +", "a b", "a if t else b", "a ^ b", "lambda: a",
    "{'a': 1}", "foo(a)", "sum(a)", "a.__class__", "a = b", "c2 = a + b\nc3 = c2 * 2",
    "c2 = a + b\nc2 + 1", "x = x * 2", "Timestamp('2020-01-02') < d", "[1, 2]",
    "(1, 2)", "k > 0", "a > 1 & o == 'Bob' | s == 'x'", "d.dt.month == 1 & x > 0",
    "a.astype('float32') * x", "a + b * c", "c.cat.codes + 1", "ilevel_1 + a",
    "level > 0", "label > 'r3'", "key > 50", "when > '2021-06-03'", "columns",
    "index", "ilevel_0 + a", "index > 2 & a > 0", "k + a", "s == 'a' and not t",
    "not s == 'a'", "s > 'a' > 'b'", "'a' < s < 'y'", "a in @ser", "x in @arr",
    "(s == 'a') == t", "(o == 'Bob') * x", "(s == 'x') + 1", "o.str.len() > a",
    "s.str.len() + s.str.len()", "d.dt.day + a * 2", "m & (a > 0)", "n + x * 2 > 0",
    "g > 0.5 | t", "ai + b > 2", "af * x", "U + a", "u + u", "u // 2", "a > @ser2",
    "@other > 0 & @other < 3", "@ser * @frame2", "sin(ai)", "sqrt(n)", "abs(g)",
    "x.where(t, 0)", "a.clip(0, 3) + x", "s.str.cat(s)", "s + s", "o + o", "d - @when",
    "e / @delta", "c.astype('str') == 'p'", "a.mean()", "x.sum() > 0", "(a + b).abs()",
    "a[1:3]", "x[t]", "d > 5", "s == 1", "o > 1", "e == 0", "z > @when",
    "e > @td64", "d < @dt64", "e + @td64", "a * @big", "x + @cplx", "a > @np_u64",
]


def scope(df):
    """The @ variables of the table."""
    other = df[["a", "x"]] * 2
    return {
        "k": 3, "lim": 0.25, "arr": np.arange(len(df)), "vals": [1, 2, 3],
        "when": pd.Timestamp("2020-01-04"), "delta": pd.Timedelta(hours=3),
        "ixmid": df.index[len(df) // 2] if df.index.nlevels == 1 else 0,
        "other": other, "frame2": other, "ser": pd.Series(np.arange(len(df)), index=df.index),
        "ser2": pd.Series([1.0, 2.0], index=df.index[:2]),
        "td64": np.timedelta64(2, "h"), "dt64": np.datetime64("2020-01-06"),
        "big": 2**70, "cplx": 1 + 2j, "np_u64": np.uint64(3),
    }


def cases():
    """(kind, how, parser, index, text): every expression under both parsers, with
    `eval` and, for expressions that can select rows, `query`."""
    for kind, texts in (("numeric", NUMERIC), ("other", OTHER)):
        for index in INDEXES:
            for parser in ("pandas", "python"):
                for text in texts:
                    yield kind, "eval", parser, index, text
                    yield kind, "query", parser, index, text


def outcome(how, *args, **kwargs):
    """("value", result) or ("error", exception type)."""
    import warnings
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return "value", how(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the type is what is compared
        return "error", type(e)


def same(ours, theirs):
    """Whether two outcomes agree: the same value (dtype, index and name included) or
    exceptions of the same type."""
    if ours[0] != theirs[0]:
        return False
    a, b = ours[1], theirs[1]
    if ours[0] == "error":
        return a is b
    try:
        if isinstance(b, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b)
        elif isinstance(b, pd.Series):
            pd.testing.assert_series_equal(a, b)
        elif isinstance(b, pd.Index):
            pd.testing.assert_index_equal(a, b)
        elif isinstance(b, np.ndarray):
            return type(a) is type(b) and a.dtype == b.dtype and \
                np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
        else:
            return type(a) is type(b) and (a == b or (a != a and b != b))
    except (AssertionError, TypeError, ValueError):
        return False
    return True


_FRAMES = {}


def run(how, parser, index, text):
    """Both outcomes of one case: (Tarquil's, pandas')."""
    df = _FRAMES.get(index)
    if df is None:
        df = _FRAMES[index] = frame(index)
    names = scope(df)
    ours = outcome(getattr(df.tarquil, how), text, parser=parser, local_dict=names)
    theirs = outcome(getattr(df, how), text, parser=parser, engine="python",
                     local_dict=names)
    return ours, theirs


def share():
    """(agreeing, total) over the whole table and over its numeric cases, and the
    cases that disagree."""
    counts = {"all": [0, 0], "numeric": [0, 0]}
    differ = []
    for kind, how, parser, index, text in cases():
        ours, theirs = run(how, parser, index, text)
        ok = same(ours, theirs)
        for key in ("all", kind) if kind == "numeric" else ("all",):
            counts[key][0] += ok
            counts[key][1] += 1
        if not ok:
            differ.append((kind, how, parser, index, text, ours, theirs))
    return counts, differ
