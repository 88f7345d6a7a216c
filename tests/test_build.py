"""Properties of the built extension itself."""

import re
import shutil
import subprocess

import pytest

from tarquil import interpreter

FUSED = re.compile(r"\bv?f(n)?m(add|sub)(sub|add)?\d{3}[ps][sdh]\b")


@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump")
def test_no_fused_multiply_add_in_the_extension():
    # Results must be the IEEE results of every operation rounded on its own; a fused
    # multiply-add (which compilers form for complex products even when told not to
    # contract) rounds once for two operations.
    code = subprocess.run(["objdump", "-d", "--no-show-raw-insn", interpreter.__file__],
                          capture_output=True, text=True, check=True).stdout
    fused = sorted({m.group(0) for m in FUSED.finditer(code)})
    assert fused == []
