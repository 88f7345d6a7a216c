import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

# One thread for NumPy's linear-algebra libraries for the whole run, set before NumPy is
# first imported, so that no test finds them in a state that other tests (or the
# benchmarks' modules, which set the same) left behind.
from subproc import ONE_LIBRARY_THREAD  # noqa: E402

os.environ.update(ONE_LIBRARY_THREAD)

import pytest  # noqa: E402


@pytest.fixture
def c_library():
    """The C library's scalar functions instead of the package's vector math, for tests
    whose references are the C library's own results, bit for bit."""
    import tarquil
    with tarquil.vector_math(False):
        yield


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    """Skips counted by the place that skips them, a line each with one of its reasons,
    instead of a line per skipped case (-rs still lists them all)."""
    chars = config.getoption("reportchars", "")
    if "s" in chars or "a" in chars or "A" in chars:
        return
    places = {}
    for report in terminalreporter.stats.get("skipped", []):
        if isinstance(report.longrepr, tuple):
            path, lineno, reason = report.longrepr
            path = os.path.relpath(path, config.rootpath)
            place = f"{path}:{lineno}" if lineno is not None else path
        else:
            place, reason = report.nodeid.split("::")[0], str(report.longrepr)
        reasons = places.setdefault(place, {})
        reason = reason.removeprefix("Skipped: ")
        reasons[reason] = reasons.get(reason, 0) + 1
    if places:
        total = sum(sum(r.values()) for r in places.values())
        terminalreporter.write_sep("=", f"{total} skipped, by place (-rs lists each)")
        for place, reasons in sorted(places.items()):
            first = next(iter(reasons))
            others = len(reasons) - 1
            more = f" (and {others} other reason{'s' * (others > 1)})" if others else ""
            terminalreporter.write_line(f"{sum(reasons.values()):6d}  {place}: {first}{more}")
