"""Module attributes, the opcode vocabulary and module loading."""

import os

import pytest

import tarquil
from tarquil import interpreter
from subproc import run_python

# Opcode names in ascending order of number; None stands for the unnamed marker codes.
OPCODE_NAMES = [
    "noop",
    "copy_bb", "invert_bb", "and_bbb", "or_bbb", "xor_bbb", "eq_bbb", "ne_bbb",
    "gt_bii", "ge_bii", "eq_bii", "ne_bii", "gt_bll", "ge_bll", "eq_bll", "ne_bll",
    "gt_bff", "ge_bff", "eq_bff", "ne_bff", "gt_bdd", "ge_bdd", "eq_bdd", "ne_bdd",
    "gt_bss", "ge_bss", "eq_bss", "ne_bss",
    "cast_ib", "copy_ii", "ones_like_ii", "neg_ii", "add_iii", "sub_iii", "mul_iii",
    "div_iii", "pow_iii", "mod_iii", "floordiv_iii", "lshift_iii", "rshift_iii",
    "where_ibii", "invert_ii", "and_iii", "or_iii", "xor_iii",
    "cast_li", "copy_ll", "ones_like_ll", "neg_ll", "add_lll", "sub_lll", "mul_lll",
    "div_lll", "pow_lll", "mod_lll", "floordiv_lll", "lshift_lll", "rshift_lll",
    "where_lbll", "invert_ll", "and_lll", "or_lll", "xor_lll",
    "cast_fi", "cast_fl", "copy_ff", "ones_like_ff", "neg_ff", "add_fff", "sub_fff",
    "mul_fff", "div_fff", "pow_fff", "mod_fff", "floordiv_fff", "sqrt_ff",
    "where_fbff", "func_ffn", "func_fffn",
    "cast_di", "cast_dl", "cast_df", "copy_dd", "ones_like_dd", "neg_dd", "add_ddd",
    "sub_ddd", "mul_ddd", "div_ddd", "pow_ddd", "mod_ddd", "floordiv_ddd", "sqrt_dd",
    "where_dbdd", "func_ddn", "func_dddn",
    "eq_bcc", "ne_bcc", "cast_ci", "cast_cl", "cast_cf", "cast_cd", "ones_like_cc",
    "copy_cc", "neg_cc", "add_ccc", "sub_ccc", "mul_ccc", "div_ccc", "where_cbcc",
    "func_ccn", "func_cccn", "real_dc", "imag_dc", "complex_cdd",
    "copy_ss", "where_bbbb", "contains_bss", "func_bdn", "func_bfn", "func_bcn",
    "func_iin", "func_lln",
    None,
    "sum_iin", "sum_lln", "sum_ffn", "sum_ddn", "sum_ccn",
    None,
    "prod_iin", "prod_lln", "prod_ffn", "prod_ddn", "prod_ccn",
    None,
    "min_iin", "min_lln", "min_ffn", "min_ddn",
    None,
    "max_iin", "max_lln", "max_ffn", "max_ddn",
    None,
]

EXPECTED_OPCODES = [(name.encode(), code) for code, name in enumerate(OPCODE_NAMES)
                    if name is not None]


@pytest.mark.parametrize("name, value", [
    ("allaxes", 255),
    ("maxdims", 64),
    ("__BLOCK_SIZE1__", 1024),
])
def test_int_attributes(name, value):
    attr = getattr(interpreter, name)
    assert type(attr) is int
    assert attr == value


def test_use_vml_is_false():
    assert interpreter.use_vml is False


def test_tarquil_attribute_is_the_expression_type():
    assert isinstance(interpreter.Tarquil, type)
    assert interpreter.Tarquil is tarquil.Tarquil


def test_module_has_a_one_line_docstring():
    doc = interpreter.__doc__
    assert isinstance(doc, str) and doc.strip() and "\n" not in doc


@pytest.mark.skipif("TARQUIL_MAX_THREADS" in os.environ,
                    reason="thread capacity is set from the environment")
def test_max_threads_default_in_process():
    assert type(interpreter.MAX_THREADS) is int
    assert interpreter.MAX_THREADS == 64


@pytest.mark.parametrize("value, expected", [
    (None, 64),
    ("8", 8),
    ("8abc", 8),
    ("abc", 0),
    (" -3", -3),
    ("+5", 5),
])
def test_max_threads_from_environment(tmp_path, value, expected):
    res = run_python("from tarquil import interpreter; print(interpreter.MAX_THREADS)",
                     tmp_path, TARQUIL_MAX_THREADS=value)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == str(expected)


def test_import_without_numpy_fails(tmp_path):
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "try:\n"
        "    import tarquil.interpreter\n"
        "except ImportError as exc:\n"
        "    print(type(exc).__name__)\n"
        "    print(exc)\n"
        "else:\n"
        "    print('imported')\n"
    )
    res = run_python(code, tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["ImportError", "numpy._core.multiarray failed to import"]


class TestOpcodes:
    def test_is_a_dict_of_bytes_to_int(self):
        ops = interpreter.opcodes
        assert type(ops) is dict
        assert all(type(k) is bytes for k in ops)
        assert all(type(v) is int for v in ops.values())

    def test_count(self):
        assert len(interpreter.opcodes) == 142

    @pytest.mark.parametrize("name, code", [
        (b"noop", 0),
        (b"copy_bb", 1),
        (b"gt_bii", 8),
        (b"ne_bss", 27),
        (b"cast_ib", 28),
        (b"where_ibii", 41),
        (b"func_fffn", 79),
        (b"add_ddd", 86),
        (b"func_cccn", 112),
        (b"complex_cdd", 115),
        (b"func_lln", 123),
        (b"sum_iin", 125),
        (b"prod_ccn", 135),
        (b"min_ddn", 140),
        (b"max_iin", 142),
        (b"max_ddn", 145),
    ])
    def test_spot_checks(self, name, code):
        assert interpreter.opcodes[name] == code

    def test_text_keys_are_absent(self):
        assert "add_ddd" not in interpreter.opcodes

    def test_markers_have_no_entry(self):
        codes = set(interpreter.opcodes.values())
        assert codes.isdisjoint({124, 130, 136, 141, 146})
        assert codes == set(range(147)) - {124, 130, 136, 141, 146}
        for marker in (b"mark_sum", b"mark_prod", b"mark_min", b"mark_max", b"mark_end"):
            assert marker not in interpreter.opcodes

    def test_inserted_in_ascending_order_of_number(self):
        values = list(interpreter.opcodes.values())
        assert values == sorted(values)

    def test_full_table(self):
        assert list(interpreter.opcodes.items()) == EXPECTED_OPCODES
