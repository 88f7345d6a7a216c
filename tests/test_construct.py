"""Construction of expression objects: arguments, constants, register signatures,
members and re-initialisation."""

import gc

import numpy as np
import pytest

from asm import asm, make
from tarquil.interpreter import Tarquil

CONST_TYPE_MSG = "constants must be of type bool/int/long/float/double/complex/bytes"
TEMPSIG_MSG = "signature value not in 'bilfdcs'"

# Two double inputs, one double temporary (register 3), result in register 0.
ADD = asm(("add_ddd", 0, 1, 2))

MEMBERS = ("signature", "tempsig", "constsig", "fullsig", "program", "constants",
           "input_names")


def snapshot(obj):
    return {name: getattr(obj, name) for name in MEMBERS}


def assert_unchanged(obj, before):
    for name, value in before.items():
        assert getattr(obj, name) is value, name


class FloatSub(float):
    pass


class ComplexSub(complex):
    pass


class BytesSub(bytes):
    pass


class Int32Sub(np.int32):
    pass


class PlainSequence:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class FailingSequence:
    """A sequence whose second item cannot be fetched."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 0:
            return 1.0
        raise ZeroDivisionError("no item here")


class TestType:
    def test_name_and_doc(self):
        assert Tarquil.__name__ == "Tarquil"
        assert Tarquil.__module__ == "tarquil"
        assert repr(Tarquil) == "<class 'tarquil.Tarquil'>"
        assert Tarquil.__doc__ == "Tarquil objects"

    def test_subclassable(self):
        class Sub(Tarquil):
            pass

        obj = Sub(b"dd", b"d", ADD, (2.5,), ["x", "y"])
        assert isinstance(obj, Tarquil)
        assert obj.fullsig == b"ddddd"
        assert obj.constants == (2.5,)
        assert obj.input_names == ["x", "y"]

    def test_not_tracked_by_cycle_collector(self):
        assert not gc.is_tracked(make("dd", "d", ADD, (1.0,), ["a", "b"]))

    def test_empty_state_after_new(self):
        obj = Tarquil.__new__(Tarquil)
        assert obj.signature == b""
        assert obj.tempsig == b""
        assert obj.constsig == b""
        assert obj.fullsig == b""
        assert obj.program == b""
        assert obj.constants == ()
        assert obj.input_names is None

    def test_init_after_new(self):
        obj = Tarquil.__new__(Tarquil)
        obj.__init__(b"dd", b"d", ADD)
        assert obj.fullsig == b"dddd"


class TestArguments:
    def test_basic_construction(self):
        obj = make("dd", "d", ADD)
        assert obj.signature == b"dd"
        assert obj.tempsig == b"d"
        assert obj.program == ADD
        assert obj.constsig == b""
        assert obj.constants == ()
        assert obj.input_names is None
        assert obj.fullsig == b"dddd"

    def test_keywords(self):
        names = ("a", "b")
        obj = Tarquil(signature=b"dd", tempsig=b"d", program=ADD, constants=[1.5],
                      input_names=names)
        assert obj.signature == b"dd"
        assert obj.tempsig == b"d"
        assert obj.program == ADD
        assert obj.constants == (1.5,)
        assert obj.input_names is names

    def test_input_names_any_object(self):
        marker = object()
        assert make("dd", "d", ADD, (), marker).input_names is marker

    @pytest.mark.parametrize("args, kwargs", [
        (("dd", b"d", ADD), {}),
        ((b"dd", "d", ADD), {}),
        ((b"dd", b"d", bytearray(ADD)), {}),
        ((b"dd", b"d", memoryview(ADD)), {}),
        ((b"dd", b"d"), {}),
        ((), {}),
        ((b"dd", b"d", ADD, (), None, None), {}),
        ((b"dd", b"d", ADD), {"bogus": 1}),
        ((b"dd", b"d"), {"prog": ADD}),
    ], ids=["str-signature", "str-tempsig", "bytearray-program", "memoryview-program",
            "missing-program", "no-arguments", "too-many", "unknown-keyword",
            "misnamed-keyword"])
    def test_parser_errors(self, args, kwargs):
        with pytest.raises(TypeError):
            Tarquil(*args, **kwargs)

    def test_signature_characters_not_checked(self):
        obj = make("xyz", "", b"")
        assert obj.fullsig == b"Xxyz"


class TestConstants:
    @pytest.mark.parametrize("value, char", [
        (True, "b"),
        (False, "b"),
        (np.int32(7), "i"),
        (Int32Sub(7), "i"),
        (np.int64(7), "l"),
        (np.float32(1.5), "f"),
        (1.5, "d"),
        (np.float64(1.5), "d"),
        (FloatSub(1.5), "d"),
        (1 + 2j, "c"),
        (np.complex128(1 + 2j), "c"),
        (ComplexSub(1 + 2j), "c"),
        (b"abc", "s"),
        (b"", "s"),
        (BytesSub(b"ab"), "s"),
        (np.bytes_(b"ab"), "s"),
    ], ids=lambda v: type(v).__name__)
    def test_classification(self, value, char):
        obj = make("", "", b"", (value,))
        assert obj.constsig == char.encode()
        assert obj.fullsig == b"X" + char.encode()
        assert obj.constants == (value,)
        assert type(obj.constants[0]) is type(value)

    @pytest.mark.parametrize("value", [
        1,
        2**70,
        np.bool_(True),
        np.int8(1),
        np.int16(1),
        np.uint32(1),
        np.uint64(1),
        np.float16(1.0),
        np.complex64(1),
        np.longdouble(1.0),
        "a",
        bytearray(b"a"),
        None,
        [1.0],
        np.array([1.0]),
    ], ids=lambda v: type(v).__name__)
    def test_rejected_types(self, value):
        with pytest.raises(TypeError) as exc:
            make("", "", b"", (1.0, value))
        assert str(exc.value) == CONST_TYPE_MSG

    @pytest.mark.parametrize("constants", [None, 1.5, {1.5}, {"a": 1.5}],
                             ids=["None", "float", "set", "dict"])
    def test_not_a_sequence(self, constants):
        with pytest.raises(TypeError) as exc:
            make("", "", b"", constants)
        assert str(exc.value) == "constants must be a sequence"

    @pytest.mark.parametrize("constants", ["ab", b"ab"], ids=["str", "bytes"])
    def test_sequence_of_wrong_items(self, constants):
        # text and byte strings are sequences, but their items are not constants
        with pytest.raises(TypeError) as exc:
            make("", "", b"", constants)
        assert str(exc.value) == CONST_TYPE_MSG

    def test_item_fetch_error_propagates(self):
        with pytest.raises(ZeroDivisionError, match="no item here"):
            make("", "", b"", FailingSequence())

    @pytest.mark.parametrize("seq", [
        [1.5, np.int32(2)],
        (1.5, np.int32(2)),
        PlainSequence([1.5, np.int32(2)]),
    ], ids=["list", "tuple", "custom-sequence"])
    def test_stored_as_tuple(self, seq):
        obj = make("", "", b"", seq)
        assert type(obj.constants) is tuple
        assert obj.constants == (1.5, np.int32(2))
        assert obj.constsig == b"di"

    def test_list_is_copied(self):
        seq = [1.5]
        obj = make("", "", b"", seq)
        seq.append(2.5)
        assert obj.constants == (1.5,)

    def test_mixed_constants_order(self):
        consts = (1.5, np.int32(3), 2j, True, b"xy", np.float32(1), np.int64(-1))
        obj = make("", "", b"", consts)
        assert obj.constsig == b"dicbsfl"
        assert obj.constants == consts

    @pytest.mark.parametrize("sizes", [
        [2 * 1024 * 1024],
        [1536 * 1024, 1536 * 1024],
        [2 * 1024 * 1024, 2 * 1024 * 1024],
    ], ids=["one-2MiB", "two-1.5MiB", "two-2MiB-wraps-to-zero"])
    def test_replicated_size_overflow(self, sizes):
        consts = tuple(b"z" * n for n in sizes)
        with pytest.raises((OverflowError, MemoryError)):
            make("", "", b"", consts)

    def test_replicated_size_overflow_leaves_object_unchanged(self):
        obj = make("dd", "d", ADD, (1.5,), ["a", "b"])
        before = snapshot(obj)
        with pytest.raises((OverflowError, MemoryError)):
            obj.__init__(b"d", b"", asm(("copy_dd", 0, 1)),
                         (b"z" * (1536 * 1024), b"z" * (1536 * 1024)))
        assert_unchanged(obj, before)

    def test_large_constant_that_fits(self):
        # 1024 copies of a 16 KiB string: 16 MiB of replicated data
        big = b"q" * (16 * 1024)
        obj = make("", "", b"", (big, 1.0))
        assert obj.constsig == b"sd"


class TestSignatures:
    @pytest.mark.parametrize("signature, tempsig, program, constants, fullsig", [
        ("dd", "d", ADD, (), "dddd"),
        ("ld", "bf", b"", (np.int32(1), 2.0), "Xldidbf"),
        ("", "", b"", (), "X"),
        ("dd", "", asm(("noop",), ("noop",)), (), "Xdd"),
        ("ff", "f", asm(("add_fff", 3, 1, 2)), (), "ffff"),
        ("dd", "d", asm(("add_ddd", 3, 1, 2), (124,)), (), "Xddd"),
        ("dd", "d", asm(("add_ddd", 3, 1, 2), (146,)), (), "Xddd"),
        ("dd", "d", asm(("add_ddd", 0, 1, 2), ("noop",), ("noop",)), (), "dddd"),
        ("dd", "", asm(("gt_bdd", 0, 1, 2)), (), "bdd"),
        ("bdd", "", asm(("where_dbdd", 0, 1, 2, 3)), (), "dbdd"),
        ("c", "", asm(("real_dc", 0, 1)), (), "dc"),
        ("d", "", asm(("sum_ddn", 0, 1, 255)), (), "dd"),
        ("d", "i", asm(("cast_di", 0, 3)), (np.int32(1),), "ddii"),
    ], ids=["add", "empty-program", "nothing", "all-noop", "temp-only", "mark_sum-last",
            "mark_end-last", "trailing-noops", "bool-result", "four-operand-last",
            "complex-to-double", "reduction", "with-constant"])
    def test_fullsig(self, signature, tempsig, program, constants, fullsig):
        obj = make(signature, tempsig, program, constants)
        assert obj.fullsig == fullsig.encode()
        assert obj.fullsig == (obj.fullsig[:1] + obj.signature + obj.constsig
                               + obj.tempsig)

    @pytest.mark.parametrize("tempsig", ["x", "dx", "xd", "n", "X", "B", "\0"])
    def test_bad_tempsig(self, tempsig):
        with pytest.raises(TypeError) as exc:
            make("", tempsig, b"")
        assert str(exc.value) == TEMPSIG_MSG

    @pytest.mark.parametrize("tempsig", ["b", "i", "l", "f", "d", "c", "s", "bilfdcs"])
    def test_good_tempsig(self, tempsig):
        assert make("", tempsig, b"").tempsig == tempsig.encode()


class TestMembers:
    @pytest.fixture
    def obj(self):
        return make("dd", "d", ADD, (1.5,), ["a", "b"])

    @pytest.mark.parametrize("name", ["signature", "tempsig", "constsig", "fullsig",
                                      "program", "constants"])
    def test_read_only(self, obj, name):
        before = getattr(obj, name)
        with pytest.raises(AttributeError):
            setattr(obj, name, before)
        with pytest.raises(AttributeError):
            delattr(obj, name)
        assert getattr(obj, name) is before

    @pytest.mark.parametrize("value", [None, ["x", "y"], 42, "text"])
    def test_input_names_assignable(self, obj, value):
        obj.input_names = value
        assert obj.input_names is value

    def test_input_names_deletable(self, obj):
        del obj.input_names
        assert obj.input_names is None
        obj.input_names = ("p", "q")
        assert obj.input_names == ("p", "q")


class TestReinit:
    @pytest.fixture
    def obj(self):
        return make("dd", "d", ADD, (1.5, np.int32(4)), ["a", "b"])

    @pytest.mark.parametrize("args, exc_type", [
        (("dd", b"d", ADD), TypeError),
        ((b"dd", b"d"), TypeError),
        ((b"d", b"", b"", None), TypeError),
        ((b"d", b"", b"", (1,)), TypeError),
        ((b"d", b"", b"", (1.0, 2.0, np.bool_(True))), TypeError),
        ((b"d", b"", b"", FailingSequence()), ZeroDivisionError),
        ((b"d", b"dx", b"", (1.0,)), TypeError),
        ((b"d", b"d", b"\0\0", (1.0,), ["z"]), RuntimeError),
        ((b"f", b"", asm(("add_ddd", 0, 1, 1)), (), ["z"]), RuntimeError),
        ((b"d", b"", asm(("add_ddd", 1, 1, 1)), (), ["z"]), RuntimeError),
        ((b"d", b"", asm((200,))), RuntimeError),
    ], ids=["parser", "missing-arg", "constants-None", "int-constant", "bool_-constant",
            "item-error", "bad-tempsig", "odd-length", "type-mismatch", "read-only",
            "illegal-opcode"])
    def test_failure_leaves_object_unchanged(self, obj, args, exc_type):
        before = snapshot(obj)
        with pytest.raises(exc_type):
            obj.__init__(*args)
        assert_unchanged(obj, before)
        assert obj.fullsig == b"ddddid"
        assert obj.constsig == b"di"

    def test_repeated_failures_then_success(self, obj):
        before = snapshot(obj)
        for _ in range(3):
            with pytest.raises(RuntimeError):
                obj.__init__(b"dd", b"", asm(("add_ddd", 0, 1, 9)), (2.0,))
            assert_unchanged(obj, before)
        obj.__init__(b"ff", b"f", asm(("add_fff", 0, 1, 2)))
        assert obj.fullsig == b"ffff"

    def test_success_replaces_everything(self, obj):
        # registers: 0 result, 1 input, 2-4 constants, 5 temporary
        prog = asm(("add_fff", 5, 1, 2), ("copy_ff", 0, 5))
        obj.__init__(b"f", b"f", prog, [np.float32(2), b"abc", 1j])
        assert obj.signature == b"f"
        assert obj.tempsig == b"f"
        assert obj.program == prog
        assert obj.constsig == b"fsc"
        assert obj.constants == (np.float32(2), b"abc", 1j)
        assert obj.fullsig == b"fffscf"
        # not given again, so it is reset
        assert obj.input_names is None

    def test_success_with_no_constants_clears_them(self, obj):
        obj.__init__(b"dd", b"d", ADD, input_names=("u", "v"))
        assert obj.constants == ()
        assert obj.constsig == b""
        assert obj.fullsig == b"dddd"
        assert obj.input_names == ("u", "v")
