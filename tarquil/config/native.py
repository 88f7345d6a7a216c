"""The core module, `tarquil.interpreter` (the compiled extension), as the package's
modules import it: from here only, so that the one import of the extension, which
tools that read imports from the source cannot see, is in one place."""

from .. import interpreter

__all__ = ["interpreter"]
