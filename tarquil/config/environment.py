"""Settings read from the environment when the package is imported.

A bad value never makes the import fail: it is ignored with a RuntimeWarning that
names the accepted values and points at the user's import of the package.
"""

import os
import sys
import warnings

# The package's root folder (this module lies in its config/ folder).
_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The interpreter builds TARQUIL_ISA can ask for; unset or empty means the best build
# for the processor.
ISA_VALUES = ("baseline", "avx2")


def _internal(frame):
    # The frames of the import machinery, which `warnings` passes over as well.
    name = frame.f_code.co_filename
    return "importlib" in name and "_bootstrap" in name


def warn_setting(message):
    """Warns about a setting, attributed to the first frame outside this package (the
    code that imported it)."""
    level = 1
    frame = sys._getframe(1)
    while frame is not None:
        if not _internal(frame):
            level += 1
            if not os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE_DIR + os.sep):
                break
        frame = frame.f_back
    warnings.warn(message, RuntimeWarning, stacklevel=level)


def package_version():
    """The installed package's version, from its metadata ("0+unknown" in a build tree
    without package metadata); importlib.metadata is loaded on the first call only."""
    global _version
    if _version is None:
        from importlib.metadata import PackageNotFoundError, version
        try:
            _version = version("tarquil")
        except PackageNotFoundError:  # a build tree without package metadata
            _version = "0+unknown"
    return _version


_version = None


def check_isa():
    """Warns when TARQUIL_ISA names no interpreter build; the module then ignores it."""
    value = os.environ.get("TARQUIL_ISA")
    if value and value not in ISA_VALUES:
        accepted = " or ".join(repr(v) for v in ISA_VALUES)
        warn_setting(f"TARQUIL_ISA={value!r} ignored: it must be {accepted} "
                     f"(or unset, for the best build for this processor)")
