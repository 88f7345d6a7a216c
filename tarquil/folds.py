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
"""

import numpy as np

from . import interpreter

CHUNK = 1024  # elements per chunk
GROUP = 128  # interleaved chunks side by side in one group
INTERLEAVE_FROM = CHUNK * CHUNK  # sums and products of this many elements interleave


def interleaved(kind, size):
    """Whether a full reduction of `kind` over `size` elements takes interleaved chunks.
    Only the order inside a chunk differs from runs: minima and maxima keep runs, so
    that of equal values the first in C order stays."""
    return kind in ("sum", "prod") and size >= INTERLEAVE_FROM


def pieces(slots, size, kind):
    """The inputs cut by the chunk rule: a list of (axis, views), each the reduction over
    `axis` of views of the inputs (axis None: over every element, for the last chunk)
    whose results, in C order, are the next partial results; None when an input can not
    be cut without a copy (only inputs with every element, C-contiguous, and single
    values can)."""
    flat = []
    for a in slots:
        if not isinstance(a, np.ndarray) or a.ndim == 0:
            flat.append((a, False))
        elif a.size == 1:
            flat.append((a.reshape(()), False))
        elif a.size == size and a.flags.c_contiguous:
            flat.append((a.reshape(-1), True))
        else:
            return None

    def cut(start, stop, shape):
        return [a[start:stop].reshape(shape) if whole else a for a, whole in flat]

    out = []
    at = 0
    if interleaved(kind, size):
        groups = size // (GROUP * CHUNK)
        if groups:
            at = groups * GROUP * CHUNK
            out.append((1, cut(0, at, (groups, CHUNK, GROUP))))
        columns = (size - at) // CHUNK
        if columns:
            out.append((0, cut(at, at + columns * CHUNK, (CHUNK, columns))))
            at += columns * CHUNK
    else:
        rows = size // CHUNK
        out.append((1, cut(0, rows * CHUNK, (rows, CHUNK))))
        at = rows * CHUNK
    if at < size:
        out.append((None, cut(at, size, (size - at,))))
    return out


def combine(partials, kind):
    """The partial results (a one-dimensional array) combined pairwise, as a
    zero-dimensional array of their type: neighbours (0, 1), (2, 3), ... level after
    level, an odd last one carried to the next level as it is. Sums and products round
    once per combination; of equal values min and max keep the earlier one, so that
    they, and integer sums and products (which wrap), equal the sequential fold."""
    return interpreter._combine(np.ascontiguousarray(partials), kind)
