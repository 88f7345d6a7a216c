"""The path that pickles of compiled expressions made by earlier versions name.

`Expression` pickles as a call of `_rebuild(text, pairs)`; pickles from before the
package had layers name it here, so it stays importable from this module.
"""

from .runtime.cache import _rebuild

__all__ = ["_rebuild"]
