"""The fuzzer's corpus, then a bounded random run (TARQUIL_FUZZ_SECONDS, 30 by
default; the seed is TARQUIL_FUZZ_SEED, by default the date, so that a failure of a
day's run can be repeated). Run under the sanitizer build, this also checks that no
case reads or writes outside its buffers; `make fuzz` runs the fuzzer for longer."""

import datetime
import os

import pytest

import fuzz


@pytest.mark.parametrize("case", fuzz.load_corpus(), ids=lambda c: f"{c['signature']}:{c['program'][:16]}")
def test_corpus(case):
    fuzz.run_case(case)


def test_random_cases():
    seconds = float(os.environ.get("TARQUIL_FUZZ_SECONDS", "30"))
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d")
    seed = int(os.environ.get("TARQUIL_FUZZ_SEED", today))
    try:
        count = fuzz.fuzz(seconds, seed)
    except fuzz.Fault as e:
        pytest.fail(f"seed {seed}: {e}")
    assert count > 0
