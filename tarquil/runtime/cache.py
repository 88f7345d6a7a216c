"""The cache of compiled expressions: keyed by the text and the input types (and, for
`evaluate`, the names' order), with the expressions last evaluated for each text.

`_rebuild` is what a pickled `Expression` calls; pickles made before the package had
layers name it as `tarquil.expression._rebuild`, which stays.
"""

from ..config import vectormath as _vmath
from ..config.native import interpreter as _vm
from . import build as _build_module
from .build import _build
from .expression import Expression
from .lru import CACHE_SIZE, _LRU

_programs = _LRU(CACHE_SIZE)

# The expression last evaluated for each text, with a getter of its inputs and a check
# of their types by identity: a repeated evaluate calls the program directly.
_hot = {}
_HOT_SIZE = 4 * CACHE_SIZE
# The extension's short way of repeated evaluations reads the same cache (its entries'
# last item), so that clear_cache() forgets them there too.
_vm._short_setup(_hot, _vmath)


def clear_cache() -> None:
    """Forgets every cached compiled expression.

    `evaluate` and `compile` keep the expressions they compile, by text and input
    types, so that an expression evaluated again is not compiled again; this empties
    that cache (and frees the programs that nothing else refers to).

    Examples
    --------
    >>> import tarquil
    >>> e = tarquil.compile("a + 1")
    >>> tarquil.compile("a + 1") is e
    True
    >>> tarquil.clear_cache()
    >>> tarquil.compile("a + 1") is e
    False
    """
    _programs.clear()
    _build_module._parsed.clear()
    _hot.clear()


def _rebuild(text, pairs):
    return _cached(text, tuple(pairs))


def _cached(text, pairs):
    key = (text, pairs)
    e = _programs.get(key)
    if e is None:
        e = _build(text, pairs)
        _programs.put(key, e)
    return e


# Pickles and calls with dtype= compile through the cache.
Expression._compiled = staticmethod(_rebuild)
