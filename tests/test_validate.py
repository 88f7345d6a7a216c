"""Program validation at construction: every refusal with its message and position,
the order of the checks, and the programs that must be accepted."""

import numpy as np
import pytest

from asm import asm, make

# Register layout: 0 result, 1..n inputs, then constants, then temporaries.

FOUR_OPERAND = ["where_ibii", "where_lbll", "where_fbff", "where_dbdd", "where_cbcc",
                "where_bbbb", "func_fffn", "func_dddn", "func_cccn"]

WHERE = [name for name in FOUR_OPERAND if name.startswith("where_")]

# Largest accepted function code of each func opcode.
# The largest codes: funccodes' fixed set, then the slots of extra_funccodes (4 in the
# one-operand real tables, 5 in the two-operand ones).
FUNC_MAX = {
    "func_ffn": 25 + 4, "func_ddn": 25 + 4,
    "func_fffn": 6 + 5, "func_dddn": 6 + 5,
    "func_ccn": 22,
    "func_cccn": 0,
    "func_bdn": 3, "func_bfn": 3,
    "func_bcn": 2, "func_iin": 2, "func_lln": 2,
}

REDUCTIONS = ["sum_iin", "sum_lln", "sum_ffn", "sum_ddn", "sum_ccn",
              "prod_iin", "prod_lln", "prod_ffn", "prod_ddn", "prod_ccn",
              "min_iin", "min_lln", "min_ffn", "min_ddn",
              "max_iin", "max_lln", "max_ffn", "max_ddn"]

MARKERS = [124, 130, 136, 141, 146]

MISMATCH = "invalid : opcode signature doesn't match buffer ({} vs {}) at {}"
OUT_OF_RANGE = "invalid program: buffer out of range ({}) at {}"
READ_ONLY = "invalid program: write to read-only register ({}) at {}"
REDUCTION_WRITE = "invalid program: reduction result written before the reduction at {}"
REDUCTION_LAST = "invalid program: reduction operations must occur last"
MOD4 = "invalid program: prog_len mod 4 != 0"
TOO_MANY = "invalid program: too many buffers"


def opsig(name):
    return name.rsplit("_", 1)[1]


def func_case(name, code, lead=()):
    """Signature and program for a func opcode writing register 0 from inputs 1 (and 2)."""
    sig = opsig(name)
    inputs = sig[1:-1]
    operands = list(range(len(inputs) + 1))
    return inputs, asm(*lead, (name, *operands, code))


def refused(signature, tempsig, program, constants=()):
    with pytest.raises(RuntimeError) as exc:
        make(signature, tempsig, program, constants)
    return str(exc.value)


# (signature, tempsig, program, constants, message)
ERROR_CASES = {
    # length
    "len-1": ("dd", "d", b"\x56", (), MOD4),
    "len-6": ("dd", "d", asm(("add_ddd", 0, 1, 2)) + b"\0\0", (), MOD4),
    "len-9": ("dd", "d", asm(("add_ddd", 0, 1, 2), ("add_ddd", 0, 1, 2)) + b"\0", (), MOD4),
    "len-before-opcode": ("dd", "d", asm((200,)) + b"\0\0", (), MOD4),
    "len-before-buffers": ("d" * 255, "", b"\0\0", (), MOD4),
    # register file size
    "256-from-signature": ("d" * 255, "", b"", (), TOO_MANY),
    "256-from-tempsig": ("", "d" * 255, b"", (), TOO_MANY),
    "256-from-constants": ("d", "", b"", (1.0,) * 254, TOO_MANY),
    "300-registers": ("d" * 100, "d" * 199, b"", (), TOO_MANY),
    "buffers-before-opcode": ("d" * 255, "", asm((200,), (201,)), (), TOO_MANY),
    # reductions and undefined opcodes before the last word
    "sum-then-noop": ("d", "", asm(("sum_ddn", 0, 1, 0), ("noop",)), (), REDUCTION_LAST),
    "marker-not-last": ("dd", "d", asm((124,), ("add_ddd", 0, 1, 2)), (), REDUCTION_LAST),
    "mark_end-not-last": ("dd", "d", asm((146,), ("add_ddd", 0, 1, 2)), (), REDUCTION_LAST),
    "147-not-last": ("dd", "d", asm((147,), ("add_ddd", 0, 1, 2)), (), REDUCTION_LAST),
    "200-not-last": ("dd", "d", asm((200,), ("add_ddd", 0, 1, 2)), (), REDUCTION_LAST),
    "255-not-last": ("dd", "d", asm((255,), ("add_ddd", 0, 1, 2)), (), REDUCTION_LAST),
    "reduction-in-middle": ("dd", "d",
                            asm(("add_ddd", 3, 1, 2), ("sum_ddn", 0, 3, 0),
                                ("add_ddd", 3, 1, 2)), (), REDUCTION_LAST),
    "two-reductions": ("d", "", asm(("sum_ddn", 0, 1, 0), ("sum_ddn", 0, 1, 0)), (),
                       REDUCTION_LAST),
    # undefined opcode in the last word
    "147-last": ("", "", asm((147,)), (), "invalid program: illegal opcode at 0 (147)"),
    "200-last": ("", "", asm((200,)), (), "invalid program: illegal opcode at 0 (200)"),
    "255-last": ("", "", asm((255, 1, 2, 3)), (), "invalid program: illegal opcode at 0 (255)"),
    "200-after-word": ("dd", "d", asm(("add_ddd", 3, 1, 2), (200,)), (),
                       "invalid program: illegal opcode at 4 (200)"),
    "200-in-continuation": ("bdd", "d", asm(("where_dbdd", 4, 1, 2), bytes([200, 3, 0, 0])),
                            (), "invalid program: illegal opcode at 4 (200)"),
    # four-operand instruction in the last word
    "where-at-end": ("bdd", "", asm(("where_dbdd", 0, 1, 2)), (),
                     "invalid program: double opcode (d) at end (0)"),
    "where-at-end-pc8": ("bdd", "d", asm(("noop",), ("add_ddd", 4, 2, 3), ("where_dbdd", 0, 1, 2)),
                         (), "invalid program: double opcode (d) at end (8)"),
    "func-fffn-at-end": ("ff", "", asm(("func_fffn", 0, 1, 2)), (),
                         "invalid program: double opcode (n) at end (0)"),
    "operand-before-double": ("bdd", "", asm(("where_dbdd", 0, 1, 9)), (),
                              OUT_OF_RANGE.format(9, 3)),
    # register out of range
    "result-out-of-range": ("dd", "d", asm(("add_ddd", 4, 1, 2)), (), OUT_OF_RANGE.format(4, 1)),
    "operand1-out-of-range": ("dd", "d", asm(("add_ddd", 0, 4, 2)), (), OUT_OF_RANGE.format(4, 2)),
    "operand2-out-of-range": ("dd", "d", asm(("add_ddd", 0, 1, 4)), (), OUT_OF_RANGE.format(4, 3)),
    "operand-255": ("dd", "d", asm(("add_ddd", 0, 1, 255)), (), OUT_OF_RANGE.format(255, 3)),
    "out-of-range-pc4": ("dd", "d", asm(("noop",), ("add_ddd", 0, 1, 4)), (),
                         OUT_OF_RANGE.format(4, 7)),
    "operand3-out-of-range": ("bdd", "", asm(("where_dbdd", 0, 1, 2, 4)), (),
                              OUT_OF_RANGE.format(4, 5)),
    "operand3-out-of-range-pc4": ("bdd", "", asm(("noop",), ("where_dbdd", 0, 1, 2, 4)), (),
                                  OUT_OF_RANGE.format(4, 9)),
    "out-of-range-with-255-registers": ("dd", "d" * 252, asm(("add_ddd", 0, 1, 255)), (),
                                        OUT_OF_RANGE.format(255, 3)),
    "reduction-operand-out-of-range": ("d", "", asm(("sum_ddn", 0, 2, 0)), (),
                                       OUT_OF_RANGE.format(2, 2)),
    # type mismatch
    "result-is-f": ("dd", "f", asm(("add_ddd", 3, 1, 2)), (), MISMATCH.format("d", "f", 1)),
    "operand1-mismatch": ("fd", "", asm(("add_ddd", 0, 1, 2)), (), MISMATCH.format("d", "f", 2)),
    "operand2-mismatch": ("df", "", asm(("add_ddd", 0, 1, 2)), (), MISMATCH.format("d", "f", 3)),
    "lll-on-i": ("ii", "", asm(("add_lll", 0, 1, 2)), (), MISMATCH.format("l", "i", 2)),
    "iii-on-l": ("ll", "", asm(("add_iii", 0, 1, 2)), (), MISMATCH.format("i", "l", 2)),
    "ddd-on-c": ("cc", "", asm(("add_ddd", 0, 1, 2)), (), MISMATCH.format("d", "c", 2)),
    "condition-not-bool": ("ddd", "", asm(("where_dbdd", 0, 1, 2, 3)), (),
                           MISMATCH.format("b", "d", 2)),
    "operand3-mismatch": ("bdf", "", asm(("where_dbdd", 0, 1, 2, 3)), (),
                          MISMATCH.format("d", "f", 5)),
    "constant-register": ("d", "", asm(("add_ddd", 0, 1, 2)), (np.float32(1),),
                          MISMATCH.format("d", "f", 3)),
    "bytes-constant-as-double": ("d", "", asm(("add_ddd", 0, 1, 2)), (b"ab",),
                                 MISMATCH.format("d", "s", 3)),
    "unchecked-signature-char": ("x", "", asm(("add_ddd", 0, 1, 1)), (),
                                 MISMATCH.format("d", "x", 2)),
    "result-X-after-marker": ("dd", "", asm(("add_ddd", 0, 1, 2), (124,)), (),
                              MISMATCH.format("d", "X", 1)),
    "reduction-input-mismatch": ("i", "", asm(("sum_lln", 0, 1, 0)), (),
                                 MISMATCH.format("l", "i", 2)),
    # order inside a word and between words
    "first-operand-first": ("ff", "", asm(("add_ddd", 9, 1, 2)), (), OUT_OF_RANGE.format(9, 1)),
    "mismatch-before-out-of-range": ("df", "", asm(("add_ddd", 0, 2, 9)), (),
                                     MISMATCH.format("d", "f", 2)),
    "first-word-first": ("dd", "d", asm(("add_ddd", 3, 1, 9), ("add_ddd", 0, 9, 2)), (),
                         OUT_OF_RANGE.format(9, 3)),
    "earlier-word-before-reduction-last": ("dd", "d", asm(("add_ddd", 3, 1, 9), (125,),
                                                          ("add_ddd", 0, 1, 2)),
                                           (), OUT_OF_RANGE.format(9, 3)),
}


@pytest.mark.parametrize("signature, tempsig, program, constants, message",
                         list(ERROR_CASES.values()), ids=list(ERROR_CASES))
def test_refused(signature, tempsig, program, constants, message):
    assert refused(signature, tempsig, program, constants) == message


# (signature, tempsig, program, constants)
VALID_CASES = {
    "empty": ("dd", "d", b"", ()),
    "empty-no-registers": ("", "", b"", ()),
    "noop-only": ("dd", "", asm(("noop",), ("noop",)), ()),
    "noop-bytes-not-read": ("dd", "", asm((0, 255, 255, 255), ("add_ddd", 0, 1, 2)), ()),
    "add": ("dd", "d", asm(("add_ddd", 0, 1, 2)), ()),
    "through-temporary": ("dd", "d", asm(("add_ddd", 3, 1, 2), ("mul_ddd", 0, 3, 3)), ()),
    "result-written-twice": ("dd", "", asm(("add_ddd", 0, 1, 2), ("add_ddd", 0, 0, 1)), ()),
    "read-constant": ("d", "d", asm(("add_ddd", 3, 1, 2), ("copy_dd", 0, 3)), (2.0,)),
    "255-registers": ("d" * 254, "", b"", ()),
    "255-registers-temps": ("", "d" * 254, b"", ()),
    "255-registers-constants": ("", "", b"", (1.0,) * 254),
    "register-254": ("dd", "d" * 252, asm(("add_ddd", 254, 1, 2), ("add_ddd", 0, 254, 254)), ()),
    "ones_like-reads-nothing": ("", "", asm(("ones_like_dd", 0, 200, 200)), ()),
    "copy-ignores-byte-3": ("d", "", asm(("copy_dd", 0, 1, 255)), ()),
    "mark_end-only": ("", "", asm((146,)), ()),
    "marker-after-temp-write": ("dd", "d", asm(("add_ddd", 3, 1, 2), (130,)), ()),
    "continuation-bytes-2-3-not-read": ("bdd", "", asm(("where_dbdd", 0, 1, 2),
                                                       bytes([0, 3, 255, 255])), ()),
    "reduction": ("dd", "d", asm(("add_ddd", 3, 1, 2), ("sum_ddn", 0, 3, 255)), ()),
    "reduction-after-temp-chain": ("d", "dd", asm(("copy_dd", 2, 1), ("add_ddd", 3, 2, 1),
                                                  ("prod_ddn", 0, 3, 0)), ()),
    "reduction-result-written-by-reduction": ("d", "", asm(("sum_ddn", 0, 1, 0)), ()),
    "string-compare": ("ss", "", asm(("gt_bss", 0, 1, 2)), ()),
    "string-constant": ("s", "", asm(("contains_bss", 0, 1, 2)), (b"ab",)),
    "complex": ("cc", "", asm(("add_ccc", 0, 1, 2)), ()),
}


@pytest.mark.parametrize("signature, tempsig, program, constants",
                         list(VALID_CASES.values()), ids=list(VALID_CASES))
def test_accepted(signature, tempsig, program, constants):
    obj = make(signature, tempsig, program, constants)
    assert obj.program == program


@pytest.mark.parametrize("marker", MARKERS)
def test_marker_in_last_word_accepted(marker):
    obj = make("", "", asm((marker,)))
    assert obj.fullsig == b"X"


class TestFourOperand:
    @pytest.mark.parametrize("name", WHERE)
    def test_where_with_continuation(self, name):
        sig = opsig(name)
        make(sig[1:], "", asm((name, 0, 1, 2, 3)))

    @pytest.mark.parametrize("name", FOUR_OPERAND)
    def test_at_end(self, name):
        sig = opsig(name)
        inputs = sig[1:3]
        msg = refused(inputs, "", asm(("noop",), (name, 0, 1, 2)))
        assert msg == f"invalid program: double opcode ({sig[3]}) at end (4)"

    @pytest.mark.parametrize("name", WHERE)
    def test_alternative_type_mismatch(self, name):
        sig = opsig(name)
        other = "f" if sig[0] != "f" else "d"
        msg = refused(sig[1:3] + other, "", asm((name, 0, 1, 2, 3)))
        assert msg == MISMATCH.format(sig[3], other, 5)


class TestFuncCodes:
    @pytest.mark.parametrize("name, top", FUNC_MAX.items())
    def test_largest_code_accepted(self, name, top):
        inputs, program = func_case(name, top)
        make(inputs, "", program)

    @pytest.mark.parametrize("name, top", FUNC_MAX.items())
    @pytest.mark.parametrize("lead", [(), (("noop",),)], ids=["pc0", "pc4"])
    def test_one_past_refused(self, name, top, lead):
        inputs, program = func_case(name, top + 1, lead)
        pc = 4 * len(lead)
        pos = pc + (5 if len(opsig(name)) == 4 else 3)
        assert refused(inputs, "", program) == \
            f"invalid program: funccode out of range ({top + 1}) at {pos}"

    @pytest.mark.parametrize("name", FUNC_MAX)
    def test_255_refused(self, name):
        inputs, program = func_case(name, 255)
        pos = 5 if len(opsig(name)) == 4 else 3
        assert refused(inputs, "", program) == \
            f"invalid program: funccode out of range (255) at {pos}"

    def test_operands_checked_before_code(self):
        assert refused("f", "", asm(("func_ffn", 0, 5, 99))) == OUT_OF_RANGE.format(5, 2)


class TestReductionAxis:
    @pytest.mark.parametrize("name", REDUCTIONS)
    def test_any_reduction_any_axis(self, name):
        sig = opsig(name)
        make(sig[1], "", asm((name, 0, 1, 255)))

    @pytest.mark.parametrize("axis", [0, 1, 63, 64, 200, 254, 255])
    def test_axis_not_checked(self, axis):
        make("d", "", asm(("sum_ddn", 0, 1, axis)))


class TestReadOnlyRegisters:
    # (signature, tempsig, program, constants, register, position)
    CASES = {
        "input-1": ("dd", "d", asm(("add_ddd", 1, 1, 2)), (), 1, 1),
        "input-2": ("dd", "d", asm(("add_ddd", 2, 1, 2)), (), 2, 1),
        "constant": ("d", "d", asm(("add_ddd", 2, 1, 3)), (2.0,), 2, 1),
        "second-constant": ("d", "d", asm(("add_ddd", 3, 1, 2)), (2.0, 3.0), 3, 1),
        "in-second-word": ("dd", "d", asm(("add_ddd", 3, 1, 2), ("add_ddd", 1, 3, 3)), (), 1, 5),
        "copy": ("d", "", asm(("copy_dd", 1, 1)), (), 1, 1),
        "ones_like": ("d", "", asm(("ones_like_dd", 1)), (), 1, 1),
        "func": ("d", "", asm(("func_ddn", 1, 1, 0)), (), 1, 1),
        "cast": ("di", "", asm(("cast_di", 1, 2)), (), 1, 1),
        "comparison": ("bdd", "", asm(("gt_bdd", 1, 2, 3)), (), 1, 1),
        "where": ("bdd", "", asm(("where_dbdd", 2, 1, 2, 3)), (), 2, 1),
        "where-constant": ("bd", "", asm(("where_dbdd", 3, 1, 2, 3)), (1.0,), 3, 1),
        "reduction": ("d", "", asm(("sum_ddn", 1, 1, 0)), (), 1, 1),
        "before-later-error": ("dd", "d", asm(("add_ddd", 1, 1, 2), (200,)), (), 1, 1),
    }

    @pytest.mark.parametrize("signature, tempsig, program, constants, reg, pos",
                             list(CASES.values()), ids=list(CASES))
    def test_refused(self, signature, tempsig, program, constants, reg, pos):
        assert refused(signature, tempsig, program, constants) == READ_ONLY.format(reg, pos)

    @pytest.mark.parametrize("signature, tempsig, program, message", [
        ("df", "", asm(("add_ddd", 1, 1, 2)), MISMATCH.format("d", "f", 3)),
        ("dd", "", asm(("add_ddd", 1, 1, 9)), OUT_OF_RANGE.format(9, 3)),
        ("bdd", "", asm(("where_dbdd", 2, 1, 2, 9)), OUT_OF_RANGE.format(9, 5)),
        ("bdf", "", asm(("where_dbdd", 2, 1, 2, 3)), MISMATCH.format("d", "f", 5)),
        ("f", "", asm(("func_ffn", 1, 1, 30)),
         "invalid program: funccode out of range (30) at 3"),
    ], ids=["mismatch", "out-of-range", "operand3-out-of-range", "operand3-mismatch",
            "funccode"])
    def test_operand_checks_of_same_word_come_first(self, signature, tempsig, program,
                                                    message):
        assert refused(signature, tempsig, program) == message


class TestReductionResult:
    CASES = {
        "add-then-sum": ("dd", "", asm(("add_ddd", 0, 1, 2), ("sum_ddn", 0, 1, 255)), 0),
        "after-noop": ("dd", "", asm(("noop",), ("add_ddd", 0, 1, 2), ("sum_ddn", 0, 1, 0)), 4),
        "copy-from-temp": ("dd", "d", asm(("add_ddd", 3, 1, 2), ("copy_dd", 0, 3),
                                          ("sum_ddn", 0, 3, 255)), 4),
        "where": ("bdd", "", asm(("where_dbdd", 0, 1, 2, 3), ("sum_ddn", 0, 2, 255)), 0),
        "ones_like": ("d", "", asm(("ones_like_dd", 0), ("prod_ddn", 0, 1, 0)), 0),
        "prod-int": ("i", "", asm(("copy_ii", 0, 1), ("prod_iin", 0, 1, 0)), 0),
        "min-long": ("l", "", asm(("neg_ll", 0, 1), ("min_lln", 0, 1, 0)), 0),
        "max-float": ("f", "", asm(("copy_ff", 0, 1), ("max_ffn", 0, 1, 0)), 0),
        "sum-complex": ("c", "", asm(("copy_cc", 0, 1), ("sum_ccn", 0, 1, 0)), 0),
    }

    @pytest.mark.parametrize("signature, tempsig, program, pos",
                             list(CASES.values()), ids=list(CASES))
    def test_refused(self, signature, tempsig, program, pos):
        assert refused(signature, tempsig, program) == REDUCTION_WRITE.format(pos)

    def test_without_reduction_register_0_may_be_written_early(self):
        make("dd", "", asm(("add_ddd", 0, 1, 2), ("mul_ddd", 0, 0, 2)))
