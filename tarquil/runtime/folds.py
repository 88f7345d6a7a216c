"""Full reductions in fixed chunks.

A reduction over every element of more than one chunk is folded chunk by chunk: the
elements, in C order of the broadcast shape, are cut into chunks of `CHUNK` elements
(and one shorter chunk of what is left), each chunk is folded from the start value in
order, and the partial results are combined pairwise in a fixed order. The chunks
depend only on the element count, so the result has the same bits whatever the thread
count or the machine; a float sum is far more accurate than one sequential fold.

Which elements make a chunk depends on the count n. With c = n // CHUNK chunks of
`CHUNK` elements:
- runs: chunk j is the run of elements j * CHUNK ... (j + 1) * CHUNK - 1. The chunks are
  folded as one axis reduction over the rows of a (c, CHUNK) view. Minima and maxima
  always take these chunks, and so do sums and products of fewer than `INTERLEAVE_FROM`
  elements.
- interleaved: sums and products of `INTERLEAVE_FROM` elements or more. The first
  g * GROUP * CHUNK elements (g = n // (GROUP * CHUNK)) make g groups of GROUP chunks:
  chunk k of group i is the elements b + k, b + k + GROUP, ..., b + k + (CHUNK - 1) *
  GROUP (b = i * GROUP * CHUNK), a column of the group seen as CHUNK rows of GROUP. Then
  the c2 = (n - g * GROUP * CHUNK) // CHUNK chunks of the elements that follow are the
  columns of those c2 * CHUNK elements seen as CHUNK rows of c2. The groups are folded as
  one reduction over axis 1 of a (g, CHUNK, GROUP) view: each worker reads whole groups,
  and the interpreter folds several rows of a group at a time, never regrouping values.
Either way the elements after the last whole chunk form the last chunk. The partial
results are combined in the order of the chunks: group after group (chunk k of group i
is partial i * GROUP + k), then the c2 columns, then the last chunk. The interpreter
splits the reduction over its workers by whole chunks.

The rule is the same for every layout. Inputs with every element, C-contiguous, are
cut in place. Inputs that all lie contiguous in one other order of their axes (Fortran
order, a transpose), beside single values, are cut in place too, the elements taken in
that order: the result has the bits of the rule over the C-ordered copy of their
transpose. Any other input (strided, reversed, broadcast along an axis, or layouts that
differ) is copied in C order `COPY_RUN` elements at a time (whole groups or rows), so
that a result has the same bits as that of a C-ordered copy, and no copy of a whole
input is made.
"""

import numpy as np

from ..config.native import interpreter

CHUNK = 1024  # elements per chunk
GROUP = 128  # interleaved chunks side by side in one group
INTERLEAVE_FROM = CHUNK * CHUNK  # sums and products of this many elements interleave
COPY_RUN = 8 * GROUP * CHUNK  # elements of an input copied at a time when it cannot be cut


def interleaved(kind, size):
    """Whether a full reduction of `kind` over `size` elements takes interleaved chunks.
    Only the order inside a chunk differs from runs: minima and maxima keep runs, so
    that of equal values the first in C order stays."""
    return kind in ("sum", "prod") and size >= INTERLEAVE_FROM


_LINE = 64  # bytes of a cache line
_TILE = 256  # columns of a tile when the elements of a row lie far apart


def _c_order_range(a, start, stop, out):
    """Copies the elements start ... stop - 1 (in C order) of the array `a`, of any
    strides, into the one-dimensional contiguous `out`: a few copies of whole rows of
    the leading axes and, at both ends, of parts of a row."""
    if a.ndim <= 1:
        out[...] = a.reshape(-1)[start:stop]
        return
    inner = a[0].size
    first, skip = divmod(start, inner)
    last, keep = divmod(stop, inner)
    if first == last:
        _c_order_range(a[first], skip, keep, out)
        return
    at = 0
    if skip:
        at = inner - skip
        _c_order_range(a[first], skip, inner, out[:at])
        first += 1
    if last > first:
        rows = (last - first) * inner
        into, src = out[at:at + rows].reshape((last - first,) + a.shape[1:]), a[first:last]
        if abs(a.strides[-1]) <= _LINE or a.shape[-1] <= _TILE:
            np.copyto(into, src)
        else:
            # Elements of a row lie far apart (a transposed input): the copy goes in
            # tiles of a few columns, whose cache lines serve every row of the tile.
            for j in range(0, a.shape[-1], _TILE):
                np.copyto(into[..., j:j + _TILE], src[..., j:j + _TILE])
        at += rows
    if keep:
        _c_order_range(a[last], 0, keep, out[at:])


def _ranges(size, kind, most):
    """The chunk rule as (start, stop, shape, axis): the elements start ... stop - 1,
    seen as an array of `shape`, reduced over `axis` (None: every element), give the
    next partial results in C order. With `most`, no range of whole chunks holds more
    than that many elements (a multiple of GROUP * CHUNK)."""
    at = 0
    if interleaved(kind, size):
        groups = size // (GROUP * CHUNK)
        step = groups if most is None else max(1, most // (GROUP * CHUNK))
        for g in range(0, groups, step):
            n = min(step, groups - g)
            yield at, at + n * GROUP * CHUNK, (n, CHUNK, GROUP), 1
            at += n * GROUP * CHUNK
        columns = (size - at) // CHUNK
        if columns:
            yield at, at + columns * CHUNK, (CHUNK, columns), 0
            at += columns * CHUNK
    else:
        rows = size // CHUNK
        step = rows if most is None else max(1, most // CHUNK)
        for r in range(0, rows, step):
            n = min(step, rows - r)
            yield at, at + n * CHUNK, (n, CHUNK), 1
            at += n * CHUNK
    if at < size:
        yield at, size, (size - at,), None


def _memory_order(slots, shape):
    """The order of the axes in which every array input lies C-contiguous, when they are
    arrays of the whole `shape` that share one other than C order (Fortran order, a
    transpose), single values aside; else None."""
    order = None
    for a in slots:
        if not isinstance(a, np.ndarray) or a.size == 1:
            continue
        if a.shape != tuple(shape):
            return None
        if order is None:
            if a.flags.c_contiguous:
                return None
            order = tuple(int(k) for k in np.argsort([-abs(s) for s in a.strides], kind="stable"))
        if not a.transpose(order).flags.c_contiguous:
            return None
    return order


def pieces(slots, shape, kind):
    """The inputs cut by the chunk rule: (axis, views) pairs, each the reduction over
    `axis` of views of the inputs (axis None: over every element, for the last chunk)
    whose results, in C order, are the next partial results. Inputs with every element,
    C-contiguous, are cut in place and single values stay as they are; any other input
    (strided, another order, broadcast) is copied in C order a bounded run of elements
    at a time, into a buffer that the next pair reuses: a pair is to be reduced before
    the next is asked for. Inputs that all lie contiguous in one other order of their
    axes are cut in place in that order."""
    order = _memory_order(slots, shape)
    if order is not None:
        slots = [a.transpose(order) if isinstance(a, np.ndarray) and a.size > 1 else a for a in slots]
        shape = tuple(shape[k] for k in order)
    size = 1
    for n in shape:
        size *= n
    flat = []
    copied = False
    for a in slots:
        if not isinstance(a, np.ndarray) or a.ndim == 0:
            flat.append((a, None))
        elif a.size == 1:
            flat.append((a.reshape(()), None))
        elif a.size == size and a.flags.c_contiguous:
            flat.append((a.reshape(-1), "view"))
        else:
            flat.append((np.broadcast_to(a, shape), np.empty(min(size, COPY_RUN), a.dtype)))
            copied = True

    for start, stop, view_shape, axis in _ranges(size, kind, COPY_RUN if copied else None):
        views = []
        for a, how in flat:
            if how is None:
                views.append(a)
            elif isinstance(how, str):
                views.append(a[start:stop].reshape(view_shape))
            else:
                buf = how[:stop - start]
                _c_order_range(a, start, stop, buf)
                views.append(buf.reshape(view_shape))
        yield axis, views


def combine(partials, kind):
    """The partial results (a one-dimensional array) combined pairwise, as a
    zero-dimensional array of their type: neighbours (0, 1), (2, 3), ... level after
    level, an odd last one carried to the next level as it is. Sums and products round
    once per combination; of equal values min and max keep the earlier one, so that
    they, and integer sums and products (which wrap), equal the sequential fold."""
    return interpreter._combine(np.ascontiguousarray(partials), kind)
