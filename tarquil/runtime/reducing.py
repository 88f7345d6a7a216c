"""The reduction paths of `Expression`: an `out` of another dtype, reductions over
any axis of inputs of any shape, full reductions folded chunk by chunk in order,
empty inputs, and the NaN pass that completes minima and maxima."""

import numpy as np

from ..compiler import codegen
from ..compiler import dtypes as T
from ..config import fperrors as _fperrors
from ..config import vectormath as _vmath
from ..config.native import interpreter
from . import folds
from ..compiler.dtypes import is_weak
from ..compiler.graph import Node
from .convert import AxisError, _broadcast_shape

_ndarray = np.ndarray
# The far-side infinity of a minimum or maximum and the NaN-ignoring reduction that
# finds it in a result.
_FAR = {"max": (np.fmax.reduce, np.inf), "min": (np.fmin.reduce, -np.inf)}


def _fold_start(kind, dt):
    """The value that a fold of `kind` over values of dtype `dt` starts from."""
    if kind == "sum":
        return 0
    if kind == "prod":
        return 1
    if dt.kind == "f":
        return -np.inf if kind == "max" else np.inf
    lo, hi = T.int_range(dt)
    return lo if kind == "max" else hi


def _whole_and_contiguous(slots, shape):
    """Whether every input is an array of the whole `shape`, C-contiguous, or a single
    value: the chunk rule then cuts each in place (a single value stays as it is)."""
    for a in slots:
        if type(a) is not _ndarray:
            return False
        if a.size == 1 and a.ndim <= len(shape):
            continue
        if a.shape != shape or not a.flags.c_contiguous:
            return False
    return True


class Reducing:
    """The reduction paths of `Expression` (a base of it, with its attributes)."""

    __slots__ = ()

    def _checked_out(self, out, casting):
        """Refuses an `out` that cannot take the result under `casting`; gives the
        reduction that computes in its dtype (`_for_out`), or None."""
        if out is None:
            return None
        if not isinstance(out, _ndarray):
            raise TypeError(f"out must be a NumPy array, not {type(out).__name__}")
        if not out.flags.writeable:
            raise ValueError("output array is read-only")
        e = self._for_out(out, casting)
        if e is None and not np.can_cast(self.result_type, out.dtype, casting):
            raise TypeError(f"cannot cast the result from {self.result_type} to {out.dtype} "
                            f"with casting rule {casting!r}")
        return e

    def _for_out(self, out, casting):
        """The reduction that computes in the dtype of `out`, as NumPy's reductions into
        an out do: its values are converted to that dtype (checked under `casting`)
        and folded in it. None when this one computes the result as it stands (no
        reduction, an out of the result's dtype, or one whose dtype changes nothing
        or is not computed here: the result is then cast into it)."""
        if self._remake is None or out is None or out.dtype == self.result_type:
            return None
        remake, source = self._remake
        dt = out.dtype if out.dtype.isnative else out.dtype.newbyteorder("=")
        try:
            e = self._loops[dt]
        except KeyError:
            e = self._loops[dt] = remake(dt)
        if e is not None and not np.can_cast(source, dt, casting):
            raise TypeError(f"cannot cast the values of the reduction from {source} to {out.dtype} "
                            f"with casting rule {casting!r} (a reduction into out computes in "
                            f"the dtype of out)")
        return e

    def _reduction_fn(self, slots):
        axis = self._axis
        if axis is None or axis >= 0:
            return self._fn, (codegen.ALL_AXES if axis is None else axis)
        ndim = max([np.ndim(a) for a in slots] + [0])
        ax = axis + ndim
        if ax < 0:
            raise AxisError(axis, ndim)
        fn = self._by_ndim.get(ndim)
        if fn is None:
            fn = self._by_ndim[ndim] = self._code.with_axis(ax).make()
        return fn, ax

    def _reduce(self, slots, args, out, order):
        with _fperrors.collected():     # the folds and the NaN pass report once, at the end
            return self._reduce_collected(slots, args, out, order)

    def _reduce_collected(self, slots, args, out, order):
        fn, ax = self._reduction_fn(slots)
        rt = self.result_type
        comp = T.DTYPE_OF_CHAR[self._result_char]
        shape = _broadcast_shape([np.shape(a) for a in slots])
        if ax != codegen.ALL_AXES and ax >= len(shape):
            raise AxisError(ax, len(shape))
        # An out of the computation type takes the result directly; the interpreter
        # checks it, also for an input without elements.
        direct = out is not None and out.dtype == comp
        if 0 in shape and not direct:
            r = self._reduce_empty(shape, ax)
        else:
            if ax != codegen.ALL_AXES and len(shape) == 1:
                ax = codegen.ALL_AXES
            r = self._reduce_in_chunks(slots, shape, order) if ax == codegen.ALL_AXES else None
            direct = r is None and out is not None and out.dtype == comp
            if r is None:
                r = fn(*slots, out=out if direct else None, order=order, casting="unsafe",
                       ex_uses_vml=False, vector_math=_vmath._setting)
            if self._nan_root is not None:
                self._fix_nan(r, slots, ax)
            if rt != comp:
                with np.errstate(all="ignore"):
                    r = r.astype(rt)
            if direct:
                return out
        if out is None:
            return r
        np.copyto(out, r, casting="unsafe")
        return out

    def _reduce_in_chunks(self, slots, shape, order):
        """A full reduction of more than one chunk, folded in chunks (runtime.folds), as
        a zero-dimensional array of the computation type; None for one chunk or less."""
        size = 1
        for n in shape:
            size *= n
        if size <= folds.CHUNK:
            return None
        if self._chunk_fns is None:
            self._chunk_fns = {1: self._code.with_axis(1).make(), 0: self._code.with_axis(0).make(),
                               None: self._code.with_axis(codegen.ALL_AXES).make()}
        if not folds.interleaved(self._reduction, size) and _whole_and_contiguous(slots, shape):
            # Runs of whole chunks cut in place, the last chunk, and their combination:
            # what folds.pieces gives for these inputs, without its general machinery.
            rows, rest = divmod(size, folds.CHUNK)
            head = rows * folds.CHUNK
            flat = [a.reshape(-1) if a.size != 1 else None for a in slots]
            fns, vm = self._chunk_fns, _vmath._setting
            partials = np.empty(rows + (rest > 0), T.DTYPE_OF_CHAR[self._result_char])
            fns[1](*[f[:head].reshape(rows, folds.CHUNK) if f is not None else a.reshape(())
                     for f, a in zip(flat, slots)],
                   out=partials[:rows], casting="unsafe", ex_uses_vml=False, vector_math=vm)
            if rest:
                fns[None](*[f[head:] if f is not None else a.reshape(()) for f, a in zip(flat, slots)],
                          out=partials[rows:].reshape(()), casting="unsafe", ex_uses_vml=False,
                          vector_math=vm)
            return interpreter._combine(partials, self._reduction)
        partials = []
        for axis, views in folds.pieces(slots, shape, self._reduction):
            kw = {} if axis is None else {"order": order}
            r = self._chunk_fns[axis](*views, casting="unsafe", ex_uses_vml=False,
                                      vector_math=_vmath._setting, **kw)
            partials.append(r.reshape(-1))
        partials = np.concatenate(partials) if len(partials) > 1 else partials[0]
        return folds.combine(partials, self._reduction)

    def _reduce_block(self, args, axes, order="K"):
        """The reduction of one block of a larger array over `axes` (every axis, or one),
        as a partial result for a fold over many blocks: in the computation type, with
        the reduced axes kept at extent 1. A block empty along them gives the value
        that leaves the fold unchanged (for `min` and `max`, the far end of the type)."""
        with _fperrors.collected():     # the chunks and the NaN pass report once, at the end
            return self._reduce_block_collected(args, axes, order)

    def _reduce_block_collected(self, args, axes, order):
        slots = self._slots(args)
        shape = _broadcast_shape([np.shape(a) for a in slots])
        kept = tuple(1 if i in axes else n for i, n in enumerate(shape))
        comp = T.DTYPE_OF_CHAR[self._result_char]
        if 0 in shape:
            empty = any(shape[i] == 0 for i in axes)
            return np.full(kept, _fold_start(self._reduction, comp) if empty else 0, comp)
        fn, ax = self._reduction_fn(slots)
        if ax != codegen.ALL_AXES and len(shape) == 1:
            ax = codegen.ALL_AXES
        r = self._reduce_in_chunks(slots, shape, order) if ax == codegen.ALL_AXES else None
        if r is None:
            r = fn(*slots, order=order, casting="unsafe", ex_uses_vml=False,
                   vector_math=_vmath._setting)
        if self._nan_root is not None:
            self._fix_nan(r, slots, ax)
        return r.reshape(kept)

    def _reduce_empty(self, shape, ax):
        kind = self._reduction
        if ax == codegen.ALL_AXES:
            rshape, count = (), int(np.prod(shape))
        else:
            rshape, count = shape[:ax] + shape[ax + 1:], shape[ax]
        if count == 0 and kind in ("min", "max"):
            name = "minimum" if kind == "min" else "maximum"
            raise ValueError(f"zero-size array to reduction operation {name} which has no identity")
        fill = 1 if kind == "prod" else 0
        return np.full(rshape, fill, self.result_type)

    def _fix_nan(self, r, slots, ax):
        """Floating minimum and maximum fold NaN as an infinity on the far side; where
        that infinity came out, count the NaNs to tell a real infinity from a NaN."""
        far, inf = _FAR[self._reduction]
        if not r.size or far(r, axis=None) != inf:
            return
        hit = r == inf
        fns = self._nan_fns
        fn = fns.get(ax)
        if fn is None:
            check = Node("not_equal", (self._nan_root, self._nan_root), T.BOOL)
            arrays = [(n, t) for n, t in zip(self.input_names, self.input_types) if not is_weak(t)]
            fn = fns[ax] = codegen.generate(check, "sum", ax, arrays).make()
            # its errors are those of the reduction's own call (the same root, then a
            # comparison and a count, which raise nothing): reported with them
            fn.fp_error_handler = None
        count = fn(*slots, ex_uses_vml=False, vector_math=_vmath._setting)
        r[hit & (count > 0)] = np.nan
