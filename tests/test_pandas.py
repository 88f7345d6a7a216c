"""pandas objects in and out: results against pandas' own arithmetic (index, name and
dtype included) for columns, Series and nullable dtypes; alignment; refused dtypes; the
DataFrame.tarquil accessor (eval, assignment, @names, backticks, query); Dask
DataFrames through map_partitions."""

import ast
import functools
import os
import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas", reason="pandas is not installed "
                         "(pip install 'tarquil[pandas]' brings it)")
import tarquil  # noqa: E402
from pandas.errors import UndefinedVariableError  # noqa: E402
from tarquil.adapters import frames as _frames, rows as _rows  # noqa: E402
from subproc import LIMIT_MEMORY, run_python  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "bench"))
import pandas_cases  # noqa: E402

assert_series = pd.testing.assert_series_equal
assert_frame = pd.testing.assert_frame_equal


# Outcomes and their agreement as the table of cases compares them.
outcome, same = pandas_cases.outcome, pandas_cases.same


def assert_same(ours, theirs, *args):
    a, b = outcome(ours, *args), outcome(theirs, *args)
    assert same(a, b), (a, b)


def test_and_or_bind_below_comparisons_under_pandas_parser():
    # `&` and `|` are `and` and `or` (below comparisons) as pandas reads them; Python's
    # precedence with parser="python"
    df = pd.DataFrame({"a": [1, 2, 3, 4], "b": [4, 3, 2, 1]})
    assert df.tarquil.query("a > 1 & b > 1").index.tolist() == [1, 2]
    assert df.tarquil.eval("a < 2 | b < 2").tolist() == [True, False, False, True]
    f = df.astype(float)
    assert f.tarquil.eval("a < 2 | b < 2").tolist() == [True, False, False, True]
    for how, text in [("query", "a > 1 & b > 1"), ("eval", "a < 2 | b < 2"),
                      ("eval", "(a < 2) | (b < 2)"), ("eval", "a > 1 & b > 1 | a == 4")]:
        for parser in ("pandas", "python"):
            for d in (df, f):
                assert_same(lambda d: getattr(d.tarquil, how)(text, parser=parser),
                            lambda d: getattr(d, how)(text, parser=parser, engine="python"),
                            d)


@pytest.fixture(scope="module")
def frame():
    """Columns of several NumPy dtypes on an index of shuffled labels."""
    rng = np.random.default_rng(1)
    n = 101
    return pd.DataFrame({
        "a": rng.random(n) * 4 - 2,
        "b": rng.random(n) + 0.5,
        "c": rng.standard_normal(n),
        "i": rng.integers(-50, 50, n),
        "j": rng.integers(1, 9, n).astype(np.int32),
        "u": rng.integers(0, 200, n).astype(np.uint8),
        "f": rng.random(n).astype(np.float32),
        "t": rng.random(n) < 0.5,
    }, index=rng.permutation(n) * 3 + 7)


# Operations that IEEE 754 fixes bit for bit, against pandas' arithmetic on the columns.
CASES = {
    "a*b + c": lambda d: d.a * d.b + d.c,
    "a - i": lambda d: d.a - d.i,
    "i * j + 3": lambda d: d.i * d.j + 3,
    "i // j": lambda d: d.i // d.j,
    "i % j": lambda d: d.i % d.j,
    "u + u": lambda d: d.u + d.u,
    "f * 2.0": lambda d: d.f * 2.0,
    "f + a": lambda d: d.f + d.a,
    "i / j": lambda d: d.i / d.j,
    "a > b": lambda d: d.a > d.b,
    "(a > b) & t": lambda d: (d.a > d.b) & d.t,
    "~t": lambda d: ~d.t,
    "-a": lambda d: -d.a,
    "sqrt(b)": lambda d: np.sqrt(d.b),
    "abs(i)": lambda d: d.i.abs(),
    "a * 3": lambda d: d.a * 3,
}


@pytest.mark.parametrize("text", CASES)
@pytest.mark.parametrize("how", ["evaluate", "accessor"])
def test_columns_as_pandas_computes_them(frame, text, how):
    r = tarquil.evaluate(text, frame) if how == "evaluate" else frame.tarquil.eval(text)
    assert_series(r, CASES[text](frame))


def test_reduction_gives_a_scalar(frame):
    r = tarquil.evaluate("max(a*b)", frame)
    assert np.ndim(r) == 0 and not isinstance(r, (pd.Series, np.ndarray))
    assert r == (frame.a * frame.b).max()
    assert frame.tarquil.eval("sum(i)") == frame.i.sum()
    assert frame.tarquil.eval("sum(a)") == pytest.approx(frame.a.sum(), rel=1e-12)


def test_series_from_the_callers_frame_and_in_expression_calls(frame):
    s, x, arr = frame.a, 2.5, np.arange(len(frame))
    assert_series(tarquil.evaluate("s * x + arr"), s * x + arr)
    e = tarquil.compile("p * q", {"q": np.int64})
    assert_series(e(frame.a, frame.i), frame.a * frame.i)
    assert_series(e(q=frame.i, p=frame.b), frame.b * frame.i)
    # NumPy arrays only: the result stays an array
    assert type(e(frame.a.to_numpy(), 2)) is np.ndarray


def test_empty_frame():
    df = pd.DataFrame({"a": np.array([], float), "b": np.array([], np.int32)})
    assert_series(df.tarquil.eval("a * b"), df.a * df.b)
    assert_frame(df.tarquil.query("a > b"), df[df.a > df.b])


# ---------------------------------------------------------------------------------------
# Alignment

ALIGN = {
    "shifted": ([1, 2, 3, 4], [3, 4, 5, 6]),
    "unsorted": ([5, 1, 3, 2], [2, 9, 1, 0]),
    "strings": (list("dbca"), list("abxy")),
    "same labels, other order": ([1, 2, 3], [3, 1, 2]),
}


@pytest.mark.parametrize("labels", ALIGN.values(), ids=ALIGN.keys())
@pytest.mark.parametrize("dtype", ["f8", "i8"])
def test_series_align_as_pandas_aligns_them(labels, dtype):
    left, right = labels
    p = pd.Series(np.arange(len(left), dtype=dtype) + 1, index=left)
    q = pd.Series(np.arange(len(right), dtype=dtype) * 10, index=right)
    assert_series(tarquil.evaluate("p + q * 2"), p + q * 2)
    assert_series(tarquil.evaluate("p - q", {"p": p, "q": q}), p - q)


def test_nullable_series_align_as_pandas_aligns_them():
    p = pd.Series(pd.array([1, None, 3], dtype="Int64"), index=[1, 2, 3])
    q = pd.Series([0.5, 1.5, 2.5], index=[2, 3, 4])
    k = pd.Series(pd.array([4, 5], dtype="Int64"), index=[3, 1])
    assert_series(tarquil.evaluate("p + q"), p + q)
    assert_series(tarquil.evaluate("p * k"), p * k)


def test_equal_indexes_with_repeated_labels_combine_by_position():
    p = pd.Series([1.0, 2.0, 3.0], index=[1, 1, 2])
    q = pd.Series([10.0, 20.0, 30.0], index=[1, 1, 2])
    assert_series(tarquil.evaluate("p + q"), p + q)


@pytest.mark.parametrize("p, q, error, match", [
    (pd.Series([1.0, 2.0], index=[1, 1]), pd.Series([1.0, 2.0], index=[1, 2]),
     ValueError, "repeated labels.*'p'"),
    (pd.Series([True, False], index=[1, 2]), pd.Series([True, True], index=[2, 3]),
     TypeError, "'p'"),
], ids=["repeated labels", "bool needing missing values"])
def test_series_that_cannot_be_aligned_are_refused(p, q, error, match):
    with pytest.raises(error, match=match):
        tarquil.evaluate("p & q" if p.dtype == bool else "p + q")


# ---------------------------------------------------------------------------------------
# Dtypes

@pytest.fixture(scope="module")
def nullable():
    return pd.DataFrame({
        "x": pd.array([1, None, 3, -4, 5], dtype="Int64"),
        "y": pd.array([2, 7, None, 1, 3], dtype="Int64"),
        "s": pd.array([1, 2, 3, None, 5], dtype="Int8"),
        "g": pd.array([0.5, 1.5, None, 2.0, -1.0], dtype="Float64"),
        "m": pd.array([True, None, False, True, False], dtype="boolean"),
        "w": pd.array([1, 2, 3, 4, 5], dtype="Int64"),
        "a": np.array([1.5, 2.5, 3.5, 4.5, 5.5]),
        "k": np.array([1, 2, 3, 4, 5], dtype=np.int32),
    }, index=list("vwxyz"))


NULLABLE = {
    "x + y": lambda d: d.x + d.y,
    "x * a": lambda d: d.x * d.a,
    "x / y": lambda d: d.x / d.y,
    "x - k": lambda d: d.x - d.k,
    "s + s": lambda d: d.s + d.s,
    "g * x + 1.5": lambda d: d.g * d.x + 1.5,
    "x > y": lambda d: d.x > d.y,
    "g <= a": lambda d: d.g <= d.a,
    "~m": lambda d: ~d.m,
    "m ^ (x > 2)": lambda d: d.m ^ (d.x > 2),
    "w ** 2": lambda d: d.w ** 2,
    "sqrt(g)": lambda d: np.sqrt(d.g),
}


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")   # pandas' sqrt(-1)
@pytest.mark.parametrize("text", NULLABLE)
def test_nullable_columns_as_pandas_computes_them(nullable, text):
    assert_series(nullable.tarquil.eval(text), NULLABLE[text](nullable))


@pytest.mark.parametrize("text", ["m & (x > 1)", "(x > 1) or m", "x ** 2", "m | ~m"])
def test_nullable_missing_values_as_pandas_gives_them(nullable, text):
    # Kleene logic and 1 ** NA: missing values that pandas makes disappear
    assert_series(nullable.tarquil.eval(text), nullable.eval(text, engine="python"))


@pytest.mark.parametrize("text, match", [("pow(2, y)", "pow"), ("sum(x)", "sum")])
def test_nullable_missing_values_in_the_languages_own_functions_are_refused(nullable, text,
                                                                            match):
    with pytest.raises(TypeError, match=match):
        nullable.tarquil.eval(text)


def test_out_takes_numpy_results_only(frame, nullable):
    out = np.zeros(len(frame))
    r = tarquil.evaluate("a * b", frame, out=out)
    assert_series(r, frame.a * frame.b)
    assert np.shares_memory(r.to_numpy(), out)
    out = np.zeros(len(nullable))
    with pytest.raises(ValueError, match="nullable"):
        tarquil.evaluate("x + a", nullable, out=out)
    assert not out.any()


def test_nullable_reduction_without_missing_values(nullable):
    assert nullable.tarquil.eval("sum(w * 2)") == (nullable.w * 2).sum()


@pytest.mark.parametrize("column", [
    pd.Series(["p", "q", "r"], dtype=object),
    pd.Series(["p", "q", "r"], dtype="string"),
    pd.Series(["p", "q", "p"], dtype="category"),
    pd.Series(pd.date_range("2020-01-01", periods=3)),
    pd.Series(pd.date_range("2020-01-01", periods=3, tz="UTC")),
    pd.Series(pd.to_timedelta([1, 2, 3], unit="s")),
    pd.Series(pd.array([1, 2, 3], dtype="Sparse[int64]")),
], ids=["object", "string", "category", "datetime", "datetime-tz", "timedelta", "sparse"])
def test_other_dtypes_as_pandas_computes_or_refuses_them(column):
    df = pd.DataFrame({"num": [1.0, 2.0, 3.0], "odd col": column})
    for how, text in [("eval", "num + `odd col`"), ("query", "`odd col` > 1"),
                      ("query", "`odd col` == `odd col` & num > 1")]:
        assert_same(lambda d: getattr(d.tarquil, how)(text),
                    lambda d: getattr(d, how)(text, engine="python"), df)


@pytest.mark.parametrize("dtype", [np.uint64, "M8[ns]", object])
def test_a_column_of_a_numpy_dtype_is_refused_as_an_array_is(dtype):
    u = np.zeros(3, dtype)
    with pytest.raises(TypeError) as array:
        tarquil.evaluate("u + 1", {"u": u})
    assert "u.astype(" in str(array.value)
    # in a frame, pandas computes what the interpreter does not
    assert_same(lambda d: d.tarquil.eval("u + 1"), lambda d: d.eval("u + 1", engine="python"),
                pd.DataFrame({"u": u}))


@pytest.mark.parametrize("text", [
    "df1 * 2 + df2", "df1 + s", "df1 > 2", "(df1 > 2) & (df2 < 4)", "df1 * df1 - 1",
    "mixed + 1", "df1 + df2 * s",
])
def test_dataframes_as_operands_as_pandas_aligns_them(text):
    # frames aligned on both axes, Series broadcast along the columns, as pandas does
    names = {"df1": pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4, 5, 6]}),
             "df2": pd.DataFrame({"b": [1.0, 2.0], "c": [3, 4]}, index=[1, 2]),
             "s": pd.Series([1.0, 2.0, 3.0]),
             "mixed": pd.DataFrame({"a": [1.0], "t": [True]})}
    assert_same(lambda: tarquil.evaluate(text, names),
                lambda: pd.eval(text, local_dict=names, engine="python", parser="python"))


def test_dataframes_as_operands_take_no_out():
    with pytest.raises(ValueError, match="out="):
        tarquil.evaluate("d + 1", {"d": pd.DataFrame({"a": [1.0]})}, out=np.zeros(1))


# ---------------------------------------------------------------------------------------
# The accessor against pandas' python engine

# Where the language computes what pandas refuses: its own operator ^ and functions
# (sum, where, ...), and pandas' default name Timestamp called (pandas finds it for @
# variables only); and attributes that begin with '_', which pandas follows and the
# accessor refuses.
DEVIATIONS = {"a ^ b", "sum(a)", "Timestamp('2020-01-02') < d", "a.__class__"}


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("index", pandas_cases.INDEXES)
@pytest.mark.parametrize("parser", ["pandas", "python"])
@pytest.mark.parametrize("kind", ["numeric", "other"])
def test_eval_and_query_answer_as_pandas_python_engine(kind, parser, index):
    texts = pandas_cases.NUMERIC if kind == "numeric" else pandas_cases.OTHER
    differ = []
    for text in texts:
        for how in ("eval", "query"):
            ours, theirs = pandas_cases.run(how, parser, index, text)
            if not pandas_cases.same(ours, theirs):
                differ.append((how, text, ours, theirs))
    assert [d for d in differ if d[1] not in DEVIATIONS] == []
    if kind == "other" and index == "range":
        assert {d[1] for d in differ} == DEVIATIONS


def test_duplicate_labels_as_pandas_answers_them():
    df = pd.DataFrame([[1, 2, 3], [4, 5, 6]], columns=["a", "a", "b"])
    for how, text in [("eval", "a + b"), ("query", "b > 2"), ("query", "a > 2"),
                      ("eval", "a > 2")]:
        assert_same(lambda d: getattr(d.tarquil, how)(text),
                    lambda d: getattr(d, how)(text, engine="python"), df)


def _level_1(df, text):
    mine = 7  # noqa: F841   - @mine here, one frame above the call
    return df.tarquil.eval(text, level=1)


def test_names_from_the_arguments_and_the_callers_frames():
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4, 5, 6]},
                      index=pd.MultiIndex.from_arrays([[1, 1, 2], [5, 6, 7]], names=["k", None]))
    mine = 100  # noqa: F841
    assert_series(df.tarquil.eval("a + @mine"), df.a + 100)
    assert_series(_level_1(df, "a + @mine"), df.a + 100)
    # local_dict and global_dict each replace one of the caller's dictionaries
    assert_series(df.tarquil.eval("a + @mine", local_dict={"mine": 1}), df.a + 1)
    assert_series(df.tarquil.eval("a + @g", local_dict={}, global_dict={"g": 2}), df.a + 2)
    assert_series(df.tarquil.eval("a + @mine", global_dict={}), df.a + 100)
    with pytest.raises(UndefinedVariableError, match="local variable 'mine'"):
        df.tarquil.eval("a + @mine", local_dict={}, global_dict={})
    # resolvers come before the columns; index levels by name and ilevel_N
    assert_series(df.tarquil.eval("a + b", resolvers=[{"b": 0.5}]), df.a + 0.5)
    for text in ["k * a", "ilevel_1 + b", "a > 1 & k == 2", "index", "inf > a", "a > 1 & b > 1",
                 "a in (@mine, 2.0)", "b not in [@mine, 5]", "a in [1.0, 3.0]"]:
        assert_same(lambda d: d.tarquil.eval(text), lambda d: d.eval(text, engine="python"), df)
    with pytest.raises(UndefinedVariableError, match="name 'mine' is not defined"):
        df.tarquil.eval("a + mine")   # a variable only with @
    with pytest.raises(KeyError, match="Invalid parser"):
        df.tarquil.eval("a", parser="other")
    # engine= is taken, as df.eval takes it
    assert_series(df.tarquil.eval("a * 2", engine="numexpr"), df.a * 2)
    with pytest.raises(KeyError, match="Invalid engine"):
        df.tarquil.query("a > 1", engine="other")


def test_assignments_inplace_and_target():
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4, 5, 6]})
    text = "c = a + b\nd = c * 2\na = d - 1"
    assert_frame(df.tarquil.eval(text), df.eval(text, engine="python"))
    other = pd.DataFrame({"z": [0, 0, 0]})
    assert_frame(df.tarquil.eval("c = a * b", target=other),
                 df.eval("c = a * b", target=other, engine="python"))
    assert list(other.columns) == ["z"]
    copy_ = df.copy()
    assert copy_.tarquil.eval("c = a * b\nd = c + 1", inplace=True) is None
    assert_frame(copy_, df.assign(c=df.a * df.b, d=df.a * df.b + 1))
    kept = df.copy()
    assert kept.tarquil.query("a > 1 & b < 6", inplace=True) is None
    assert_frame(kept, df.query("a > 1 & b < 6", engine="python"))
    with pytest.raises(ValueError, match="no assignment"):
        df.tarquil.eval("a + b", inplace=True)
    with pytest.raises(ValueError, match="cannot assign without a target"):
        df.tarquil.eval("c = a", target=None)
    with pytest.raises(ValueError, match="expr must be a string"):
        df.tarquil.query(5)


# ---------------------------------------------------------------------------------------
# The accessor

def test_names_from_the_callers_scope_and_backticks():
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0], "my col": [4.0, 5.0, 6.0], "2x": [1, 2, 3]})
    scale, a = 10.0, 100.0     # @a is this variable, a the column
    assert_series(df.tarquil.eval("a * @scale + `my col`"), df.a * scale + df["my col"])
    assert_series(df.tarquil.eval("@a - a"), a - df.a)
    assert_series(df.tarquil.eval("`2x` * @ scale"), df["2x"] * scale)
    assert_series(df.tarquil.eval("a * @k", local_dict={"k": 3}), df.a * 3)
    assert_series(df.tarquil.eval("`a` + 1"), df.a + 1)


def test_assignment_returns_a_new_frame():
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4, 5, 6]}, index=[7, 8, 9])
    before = df.copy()
    k = 2
    assert_frame(df.tarquil.eval("d = a*b"), df.eval("d = a*b", engine="python"))
    assert_frame(df.tarquil.eval("b = a + @k"), df.assign(b=df.a + k))
    # each line sees the columns set before it
    assert_frame(df.tarquil.eval("d = a*b\n`new col` = d + 1\n"),
                 df.assign(d=df.a * df.b, **{"new col": df.a * df.b + 1}))
    assert_frame(df, before)


@pytest.mark.parametrize("text, error, match", [
    ("a + nope", UndefinedVariableError, "name 'nope' is not defined"),
    ("a + @nope", UndefinedVariableError, "local variable 'nope' is not defined"),
    ("a + `no such`", UndefinedVariableError, "name 'no such' is not defined"),
    ("a + `b", SyntaxError, "backtick"),
    ("a + @", SyntaxError, "'@'"),
    ("`a b` + @", SyntaxError, "variable in '`a b` \\+ @'"),
    ("d = a\na + 1", ValueError, "all expressions contain an assignment"),
    ("d = e = a", SyntaxError, "can only assign a single expression"),
    ("@k = a", SyntaxError, "must be a column, not @k"),
    ("d += a", NotImplementedError, "'AugAssign' nodes are not implemented"),
    ("a +", SyntaxError, "invalid syntax"),
    ("__import__('os')", ValueError, "not a supported function"),
    ("d = " + "(" * 300 + "a" + ")" * 300, SyntaxError, "nested"),
    ("d = " + "-" * 5000 + "a", ValueError, "nested too deeply"),
    ("`my col` +", SyntaxError, "invalid syntax"),
    ("a.__class__.__init__.__globals__", ValueError, "'__globals__' is not allowed"),
    ("a._values", ValueError, "'_values' is not allowed"),
])
def test_accessor_errors(text, error, match):
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    k = 1  # noqa: F841
    with pytest.raises(error, match=match) as raised:
        df.tarquil.eval(text)
    assert "_tq_" not in str(raised.value)
    if "deeply" not in match and "@" not in text and "allowed" not in match:
        # pandas raises the same type (its errors for a bare or an assigned @ are
        # less clear; the one that it cannot parse is not asked, nor attributes that
        # pandas follows)
        with pytest.raises(error):
            df.eval(text, engine="python")


# @variables whose powers or shifts exceed the bound of Python ints: refused at once,
# by eval and by query, with the names of the variables as written.
BEYOND_THE_BOUND = [
    ("a * @p ** @p ** @p > 0", {"p": 10}),
    ("a + (@p << @q) > 0", {"p": 10, "q": 2**40}),
    ("a < -@p ** @q", {"p": 7, "q": 10**8}),
]

BOUND_CHILD = """
import pandas as pd
import tarquil
from tarquil.compiler.graph import ExpressionError
""" + LIMIT_MEMORY + """
df = pd.DataFrame({"a": [1.0, 2.0]})
for text, names in CASES:
    for how in (df.tarquil.eval, df.tarquil.query):
        try:
            how(text, local_dict=names)
        except ExpressionError as e:
            print("refused" if "exceeds" in str(e) and "_tq_" not in str(e) else str(e))
        except BaseException as e:
            print(type(e).__name__)
        else:
            print("accepted")
"""


def test_at_variables_keep_the_bound_of_python_ints(tmp_path):
    # In a child process with a time limit: computing one of these would not end.
    r = run_python(f"CASES = {BEYOND_THE_BOUND!r}\n" + BOUND_CHILD, tmp_path, timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split("\n")[:-1] == ["refused"] * (2 * len(BEYOND_THE_BOUND))


def test_at_variables_within_the_bound_and_too_large_for_a_column():
    df = pd.DataFrame({"a": [1.0, 2.0], "i": [1, 2]})
    p, q = 10, 490
    assert_series(df.tarquil.eval("a * @p ** 3"), df.eval("a * @p ** 3", engine="python"))
    assert_series(df.tarquil.eval("i + (@p ** 150 >> @q)"), df.i + (p ** 150 >> q))
    assert_series(df.tarquil.eval("a + (1 << @q)"), df.a + (1 << q))
    big = 10**5000  # noqa: F841
    message = f"Python integer of {big.bit_length()} bits out of bounds"
    with pytest.raises(OverflowError, match=message):
        df.tarquil.eval("i + @big")


def test_quotes_keep_at_signs_and_backticks():
    line, = _frames.lines("a + `x y` * @k + contains(b'@q`', b'`')", "pandas")
    assert ast.unparse(line.tree).endswith("contains(b'@q`', b'`')")
    assert sorted(line.refs.values()) == [("column", "x y"), ("local", "k")]


def test_index_and_its_name_are_names():
    df = pd.DataFrame({"a": np.arange(6.0)}, index=pd.Index(np.arange(6) * 10, name="t"))
    assert_frame(df.tarquil.query("index > 20 and a < 5"), df.query("index > 20 and a < 5",
                                                                      engine="python"))
    assert_series(df.tarquil.eval("t + a"), df.eval("t + a", engine="python"))


# ---------------------------------------------------------------------------------------
# query

@functools.lru_cache(maxsize=None)
def _large(index, n=300_000, dtype=np.float64):
    """A frame of three float columns on one of several kinds of index (shared: tests
    must not change it)."""
    rng = np.random.default_rng(5)
    data = {c: (rng.random(n) * 10).astype(dtype) for c in "abc"}
    idx = {"range": pd.RangeIndex(n), "stepped": pd.RangeIndex(3, 3 + 7 * n, 7),
           "int": pd.Index(rng.permutation(n) * 2, name="key"),
           "float": pd.Index(rng.random(n)), "string": pd.Index([f"r{k}" for k in range(n)])}
    return pd.DataFrame(data, index=idx[index])


@pytest.fixture(params=["one thread", "threads"])
def gather(request, monkeypatch):
    """Rows selected by pandas, or gathered on threads (as for large frames)."""
    if request.param == "threads":
        monkeypatch.setattr(_rows, "_BYTES_PER_THREAD", 1 << 16)
        if tarquil.get_num_threads() < 2:
            monkeypatch.setattr(_rows._threads, "get_num_threads", lambda: 4)
    return request.param


@pytest.mark.parametrize("index", ["range", "stepped", "int", "float", "string"])
@pytest.mark.parametrize("text", ["a > b", "a*b > c + 20", "a > 100", "a >= 0"])
def test_query_as_pandas_selects(index, text, gather):
    df = _large(index)
    assert_frame(df.tarquil.query(text), df.query(text, engine="python"))


@pytest.mark.parametrize("make", [
    lambda df: df.assign(i=np.arange(len(df))),                  # several dtypes
    lambda df: df.astype(np.int32),
    lambda df: df.assign(n=pd.array(np.arange(len(df)), dtype="Int64")),
], ids=["mixed", "int32", "nullable column"])
def test_query_on_other_frames(make, gather):
    df = make(_large("int"))
    threshold = 5  # noqa: F841
    r = df.tarquil.query("a > @threshold")
    assert_frame(r, df.query("a > @threshold", engine="python"))
    r.iloc[0, 0] = -1   # a new frame: the original is untouched
    assert df.loc[r.index[0]].iloc[0] != -1


def test_query_with_nullable_missing_selects_no_row_there(nullable):
    assert_frame(nullable.tarquil.query("x > 2"), nullable.query("x > 2", engine="python"))
    assert_frame(nullable.tarquil.query("m"), nullable[nullable.m.fillna(False)])


@pytest.mark.parametrize("text", ["a + 1", "a > 0 and 2", "d = a > 0", "a > @s", "a > @t"])
def test_query_of_what_is_no_row_mask_as_pandas_answers_it(text):
    df = pd.DataFrame({"a": [1.0, -2.0, 3.0]})
    s = pd.Series([1.0, 2.0], index=[5, 6])  # noqa: F841
    t = pd.Series([0.0, 0.0, 2.0], index=[2, 1, 0])  # noqa: F841
    assert_same(lambda d: d.tarquil.query(text), lambda d: d.query(text, engine="python"), df)


# ---------------------------------------------------------------------------------------
# Dask DataFrames

def test_dask_dataframe_map_partitions():
    dd = pytest.importorskip("dask.dataframe", reason="dask[dataframe] is not installed")
    df = _large("range", n=10_000)
    ddf = dd.from_pandas(df, npartitions=4)
    r = ddf.map_partitions(lambda p: p.tarquil.eval("a*b + c")).compute(scheduler="threads")
    assert_series(r, df.a * df.b + df.c)
    q = ddf.map_partitions(lambda p: p.tarquil.query("a > b")).compute(scheduler="sync")
    assert_frame(q, df[df.a > df.b])
    d = ddf.map_partitions(lambda p: p.tarquil.eval("d = a - b")).compute()
    assert_frame(d, df.assign(d=df.a - df.b))


def test_query_on_threads_in_a_forked_child(tmp_path):
    # The child of a fork has none of the parent's pool threads: a pool left from the
    # parent would never run the child's work.
    code = """
import os
import numpy as np, pandas as pd, tarquil
from tarquil.adapters import rows as _rows
_rows._BYTES_PER_THREAD = 1 << 12
tarquil.set_num_threads(4)
df = pd.DataFrame({"a": np.arange(100000.0), "b": 50000.0})
assert len(df.tarquil.query("a > b")) == 49999
pid = os.fork()
if pid == 0:
    import signal
    signal.alarm(20)                # a child that hangs ends
    tarquil.set_num_threads(2)      # fewer tasks than the parent's idle pool threads
    os._exit(0 if len(df.tarquil.query("a < b")) == 50000 else 3)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""
    res = run_python(code, tmp_path, timeout=30)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "0"
