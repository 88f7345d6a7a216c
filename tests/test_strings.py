"""Byte-string opcodes: copies between widths, ordering comparisons, containment.

A string element has its register's width and is padded with NULs. Comparisons read
both operands over their full widths as signed bytes, the shorter one padded with NULs;
the substring search ends each operand at its first NUL.
"""

import numpy as np
import pytest

from asm import make

ALPHABETS = [b"ab", b"a\x00", b"\x00\x01\x7f\x80\xff", b"abc", b"aaab"]


def strings(items, width):
    """An array of dtype S<width> holding exactly these byte strings, NUL-padded."""
    assert width > 0 and all(len(x) <= width for x in items)
    return np.frombuffer(b"".join(x.ljust(width, b"\0") for x in items), dtype=f"S{width}").copy()


def raw(arr):
    """The elements of an S array with their padding (NumPy strips trailing NULs)."""
    w = arr.dtype.itemsize
    data = np.ascontiguousarray(arr).tobytes()
    return [data[k:k + w] for k in range(0, len(data), w)]


def reference_cmp(a, b):
    """Three-way comparison of NUL-padded byte strings as signed bytes."""
    if not a and not b:
        return 0
    if not b:
        return 1 if a[0] != 0 else 0
    if not a:
        return -1 if b[0] != 0 else 0
    n = max(len(a), len(b))
    for x, y in zip(a.ljust(n, b"\0"), b.ljust(n, b"\0")):
        x, y = (x - 256 if x > 127 else x), (y - 256 if y > 127 else y)
        if x != y:
            return -1 if x < y else 1
    return 0


def reference_contains(hay, needle):
    return needle.split(b"\0")[0] in hay.split(b"\0")[0]


def random_strings(rng, count, width, alphabet):
    lens = rng.integers(0, width + 1, count)
    pool = np.frombuffer(alphabet, dtype=np.uint8)
    return [bytes(rng.choice(pool, n)) for n in lens]


COMPARISONS = {"gt_bss": lambda c: c > 0, "ge_bss": lambda c: c >= 0,
               "eq_bss": lambda c: c == 0, "ne_bss": lambda c: c != 0}


def compare_program(op):
    return make("ss", "", [(op, 0, 1, 2)])


@pytest.mark.parametrize("a, wa, b, wb, expected", [
    (b"abc", 3, b"abc", 5, 0),
    (b"ab", 2, b"abc", 3, -1),
    (b"abc", 3, b"ab", 2, 1),
    (b"a\x80", 2, b"a", 1, -1),           # 0x80 is negative as a signed byte
    (b"a\x7f", 2, b"a\x80", 2, 1),
    (b"a\x00b", 3, b"a\x00c", 3, -1),     # NULs inside do not end the comparison
    (b"abd", 3, b"abc", 3, 1),
    (b"", 4, b"\x00\x00", 2, 0),
    (b"\xff", 1, b"\x01", 1, -1),
])
def test_comparison_table(a, wa, b, wb, expected):
    x, y = strings([a] * 1500, wa), strings([b] * 1500, wb)
    for op, holds in COMPARISONS.items():
        r = compare_program(op)(x, y)
        assert r.dtype == np.bool_ and r.shape == (1500,)
        assert (r == holds(expected)).all(), op


@pytest.mark.parametrize("const, other, expected", [
    (b"", b"abc", -1),
    (b"", b"\x00bc", 0),     # only the first byte of the other operand counts
])
def test_comparison_with_an_empty_constant(const, other, expected):
    # A constant of width 0 against an input, in both operand orders.
    x = strings([other] * 10, 3)
    for op, holds in COMPARISONS.items():
        f = make("s", "", [(op, 0, 2, 1)], (const,))
        assert (f(x) == holds(expected)).all(), op
        g = make("s", "", [(op, 0, 1, 2)], (const,))
        assert (g(x) == holds(-expected)).all(), op


@pytest.mark.parametrize("wa, wb", [(1, 1), (3, 5), (8, 2), (16, 16)])
def test_comparisons_match_reference(wa, wb):
    rng = np.random.default_rng(wa * 100 + wb)
    n = 3000
    alphabet = b"ab\x00\x80\xff"
    a = random_strings(rng, n, wa, alphabet)
    b = [x if rng.random() < 0.3 else y for x, y in zip(a, random_strings(rng, n, wb, alphabet))]
    b = [x[:wb] for x in b]
    x, y = strings(a, wa), strings(b, wb)
    expected = np.array([reference_cmp(p, q) for p, q in zip(raw(x), raw(y))])
    for op, holds in COMPARISONS.items():
        assert (compare_program(op)(x, y) == holds(expected)).all(), op


@pytest.mark.parametrize("hay, lh, needle, ln, expected", [
    (b"hello", 5, b"ll", 2, True),
    (b"hello", 5, b"", 2, True),          # a needle that is all NULs is empty
    (b"ab\x00cd", 5, b"cd", 2, False),    # the haystack ends at its first NUL
    (b"abc", 3, b"abcd", 4, False),
    (b"xabc", 4, b"abc", 4, True),
    (b"abcd", 4, b"bc", 2, True),
    (b"abcd", 4, b"bd", 2, False),
    (b"\x80\xff\x80", 3, b"\xff\x80", 2, True),
    (b"a" * 100, 100, b"a" * 40, 40, True),
    (b"a" * 100, 100, b"a" * 39 + b"b", 40, False),
])
def test_contains_table(hay, lh, needle, ln, expected):
    f = make("ss", "", [("contains_bss", 0, 1, 2)])
    r = f(strings([hay] * 1100, lh), strings([needle] * 1100, ln))
    assert r.dtype == np.bool_ and (r == expected).all()


@pytest.mark.parametrize("hay, needle, expected", [
    (b"", b"a", False),
    (b"", b"\x00", True),
    (b"abc", b"", True),
    (b"", b"", True),
])
def test_contains_with_empty_operands(hay, needle, expected):
    # Empty operands only arise from constants, whose width is their length.
    f = make("", "", [("contains_bss", 0, 1, 2)], (hay, needle))
    assert f()[()] == expected


@pytest.mark.parametrize("needle_width", [1, 2, 5, 31, 32, 33, 40])
@pytest.mark.parametrize("alphabet", ALPHABETS, ids=lambda a: a.hex())
def test_contains_matches_reference(needle_width, alphabet):
    # 35 combinations of 3000 random cases each: periodic and non-periodic needles,
    # both sides of the shift-table length, repeated letters, NULs and high bytes.
    rng = np.random.default_rng(needle_width * 7 + len(alphabet))
    n, hay_width = 3000, 3 * needle_width + 20
    hays = random_strings(rng, n, hay_width, alphabet)
    needles = []
    for h in hays:
        r = rng.random()
        if r < 0.4 and len(h) > 0:  # a piece of the haystack, maybe altered
            start = rng.integers(0, len(h))
            piece = bytearray(h[start:start + needle_width])
            if piece and rng.random() < 0.5:
                piece[rng.integers(0, len(piece))] = alphabet[rng.integers(0, len(alphabet))]
            needles.append(bytes(piece))
        elif r < 0.6:  # a periodic needle
            unit = bytes(rng.choice(np.frombuffer(alphabet, np.uint8), rng.integers(1, 4)))
            needles.append((unit * needle_width)[:needle_width])
        else:
            needles.append(random_strings(rng, 1, needle_width, alphabet)[0])
    x, y = strings(hays, hay_width), strings(needles, needle_width)
    expected = np.array([reference_contains(h, u) for h, u in zip(raw(x), raw(y))])
    f = make("ss", "", [("contains_bss", 0, 1, 2)])
    got = f(x, y)
    bad = np.flatnonzero(got != expected)
    assert bad.size == 0, [(raw(x)[k], raw(y)[k], expected[k]) for k in bad[:3]]


# ---------------------------------------------------------------------------
# copies

@pytest.mark.parametrize("first_width, source_width", [(8, 4), (2, 6), (5, 5)],
                         ids=["wider", "narrower", "equal"])
def test_copy_between_widths(first_width, source_width):
    # The result takes the first input's width; the copied element is cut to it or
    # padded with NULs.
    rng = np.random.default_rng(first_width)
    n = 2500
    first = strings(random_strings(rng, n, first_width, b"xyz"), first_width)
    source = strings(random_strings(rng, n, source_width, b"ab\x00\xff"), source_width)
    r = make("ss", "", [("copy_ss", 0, 2)])(first, source)
    assert r.dtype == first.dtype
    expected = [s[:first_width].ljust(first_width, b"\0") for s in raw(source)]
    assert raw(r) == expected


def test_copy_into_a_zero_width_temporary():
    # A string temporary has width 0: copying into it writes nothing, and it then
    # compares equal to any string that starts with a NUL.
    f = make("s", "s", [("copy_ss", 2, 1), ("eq_bss", 0, 2, 1)])
    x = strings([b"abc", b"", b"\x00z", b"q"] * 300, 3)
    assert list(f(x)) == [False, True, True, False] * 300


def test_copy_into_strided_out_leaves_the_gaps_untouched():
    n = 2100
    x = strings([b"%05d" % k for k in range(n)], 5)
    big = strings([b"#####"] * (2 * n), 5)
    out = big[::2]
    r = make("s", "", [("copy_ss", 0, 1)])(x, out=out, ex_uses_vml=False)
    assert r is out
    assert raw(big[::2]) == raw(x)
    assert set(raw(big[1::2])) == {b"#####"}


def test_string_constant_program():
    r = make("", "", [("copy_ss", 0, 1)], (b"hello",))()
    assert r.shape == () and r.dtype == np.dtype("S5") and r[()] == b"hello"


def test_copy_from_a_constant_into_the_first_inputs_width():
    f = make("s", "", [("copy_ss", 0, 2)], (b"abcdef",))
    assert raw(f(strings([b"x"] * 3, 3))) == [b"abc"] * 3
    assert raw(f(strings([b"x"] * 3, 8))) == [b"abcdef\0\0"] * 3


# ---------------------------------------------------------------------------
# other types given for a string input

# Words that tell apart the strings a value becomes at each width, in rows long enough
# for both forms of an axis reduction.
WORDS = [b"", b"-7", b"1.2345", b"1.234567", b"1.2345678", b"12345678", b"123456789",
         b"2.5", b"True", b"ab", b"abc"]


def words(shape):
    return np.resize(np.array(WORDS, "S10"), shape)


@pytest.fixture
def threads(request):
    from tarquil import interpreter
    before = interpreter._set_num_threads(request.param)
    yield request.param
    interpreter._set_num_threads(before)


# text, shape of m, NumPy's evaluation
STRING_ROUTES = {
    "axis 1, short": ("sum(s >= m, axis=1)", (2, 11), lambda s, m: np.sum(s >= m, axis=1)),
    "axis 1, long": ("sum(s >= m, axis=1)", (3, 1100), lambda s, m: np.sum(s >= m, axis=1)),
    "axis 0": ("sum(s == m, axis=0)", (77, 3), lambda s, m: np.sum(s == m, axis=0)),
    "all axes": ("sum(s > m)", (3, 1100), lambda s, m: np.sum(s > m)),
    "element-wise": ("(s >= m) & (m != s)", (3000,), lambda s, m: (s >= m) & (m != s)),
}
ONE_VALUE = {"float": np.array(2.5), "long float": np.array(1.2345678901),
             "int": np.array(-7), "long int": np.array(12345678901), "bool": np.array(True),
             "shorter string": np.array(b"ab", "S2"), "longer string": np.array(b"123456789", "S9")}


@pytest.mark.parametrize("threads", [1, 4], indirect=True)
@pytest.mark.parametrize("value", ONE_VALUE.values(), ids=ONE_VALUE.keys())
@pytest.mark.parametrize("route", STRING_ROUTES.values(), ids=STRING_ROUTES.keys())
def test_one_value_cast_to_a_string_input(route, value, threads):
    # A zero-dimensional value for an input declared S8 is the string NumPy's cast to
    # S8 makes of it, in every route; in an axis reduction it was read past its end.
    import tarquil
    text, shape, reference = route
    m = words(shape)
    f = tarquil.compile(text, {"s": "S8", "m": "S10"})
    r = f(value, m, casting="unsafe")
    expected = reference(value.astype("S8"), m)
    assert np.asarray(r).dtype == expected.dtype and np.array_equal(r, expected)


@pytest.mark.parametrize("value", [np.array(1.2345678901), np.full((1, 1), 1.2345678901),
                                   np.array(12345678901), np.array(True), np.full((1, 1), "ab", "U2")],
                         ids=["0-d float", "broadcast float", "0-d int", "0-d bool", "broadcast unicode"])
@pytest.mark.parametrize("shape", [(2, 11), (2, 2100)], ids=["outer", "inner"])
def test_axis_reduction_of_a_string_register_cast_from_another_type(value, shape):
    # The interpreter object has no declared width: a value of another type becomes
    # the string NumPy's cast makes of it, as wide as that cast needs, whether it is
    # zero-dimensional or broadcast, in both forms of the reduction.
    f = make("ss", "bi", [("ge_bss", 3, 1, 2), ("cast_ib", 4, 3), ("sum_iin", 0, 4, 1)])
    m = words(shape)
    r = f(value, m, casting="unsafe", ex_uses_vml=False)
    assert np.array_equal(r, np.sum(value.astype("S") >= m, axis=1))
