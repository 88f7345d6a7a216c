"""The `DataFrame.tarquil` accessor: `eval` and `query` in pandas' conventions.

`df.tarquil.eval(text)` and `df.tarquil.query(text)` take what `df.eval` and `df.query`
take (`parser=`, `local_dict=`, `global_dict=`, `resolvers=`, `level=`, `target=`,
`inplace=`) and answer what they answer with pandas' python engine; the text is read in
pandas' grammar and names (`frames`), its numeric parts run in the interpreter and the
rest in pandas. `query` gives the rows where the expression holds, as `df.query` gives
them; large frames of one NumPy dtype have their rows gathered on several threads
(`rows`).
"""

import sys

import numpy as np
import pandas as pd

from . import frames as _frames
from . import rows as _rows


def register():
    if "tarquil" not in getattr(pd.DataFrame, "_accessors", ()) \
            and not hasattr(pd.DataFrame, "tarquil"):
        pd.api.extensions.register_dataframe_accessor("tarquil")(TarquilAccessor)


class TarquilAccessor:
    """Tarquil's evaluation of expressions over the columns of a DataFrame:
    `df.tarquil.eval(text)` and `df.tarquil.query(text)`."""

    def __init__(self, frame):
        self._frame = frame

    def eval(self, expr, *, parser="pandas", engine=None, local_dict=None, global_dict=None,
             resolvers=None, level=0, target=_frames._MISSING, inplace=False):
        """Evaluates `expr` over the frame's columns and index, as `DataFrame.eval`
        does: a Series on the frame's index (a scalar for a reduction, a DataFrame for
        frames among the operands), or, when `expr` assigns columns (`"d = a*b"`, one
        assignment a line, each line seeing the columns set before it), a copy of the
        frame (or of `target`) with them set, or None with `inplace=True`.

        `parser="pandas"` reads `&` and `|` as `and` and `or`, below comparisons;
        `parser="python"` with Python's precedence. `@name` takes `name` from
        `local_dict` (else the locals of the caller, `level` frames further up), then
        `global_dict` (else its globals). `engine` is taken for pandas' signature: Tarquil
        computes, with pandas' python engine for what it does not compute."""
        _engine(engine)
        scope = _frames.Scope(local_dict, global_dict, sys._getframe(1 + level))
        return _frames.frame_eval(self._frame, expr, parser=parser, scope=scope,
                                resolvers=resolvers, target=target, inplace=inplace)

    def query(self, expr, *, parser="pandas", engine=None, local_dict=None, global_dict=None,
              resolvers=None, level=0, inplace=False):
        """The rows of the frame where the boolean expression `expr` holds, as
        `DataFrame.query` gives them (missing values of a nullable result select no
        row), or None with `inplace=True`, the frame keeping those rows. Names as for
        `eval`."""
        _engine(engine)
        if not isinstance(expr, str):
            raise ValueError(f"expr must be a string to be evaluated, {type(expr)} given")
        if inplace not in (True, False):
            raise ValueError(f'For argument "inplace" expected type bool, received type '
                             f'{type(inplace).__name__}.')
        frame = self._frame
        scope = _frames.Scope(local_dict, global_dict, sys._getframe(1 + level))
        mask = _frames.frame_eval(frame, expr, parser=parser, scope=scope,
                                resolvers=resolvers, target=None)
        if isinstance(mask, pd.Series) and isinstance(mask.dtype, np.dtype) \
                and mask.dtype.kind == "b" and mask.index.equals(frame.index):
            result = _rows.select(frame, mask.to_numpy())
        else:
            try:
                result = frame.loc[mask]
            except ValueError:
                result = frame[mask]
        if inplace:
            frame._update_inplace(result)
            return None
        return result


def _engine(engine):
    if engine not in (None, "python", "numexpr"):
        raise KeyError(f"Invalid engine '{engine}' passed, valid engines are "
                       f"['numexpr', 'python']")
