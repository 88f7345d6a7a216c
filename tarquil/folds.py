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
- interleaved: chunk j is the elements j, j + c, j + 2c, ..., j + (CHUNK - 1) * c: the
  columns of a (CHUNK, c) view, folded row after row, so the interpreter streams along
  whole rows and never regroups the values. Sums and products of `INTERLEAVE_FROM`
  elements or more take these chunks.
Either way the elements after the first c * CHUNK form the last chunk. The interpreter
splits the reduction over its workers by whole chunks.
"""

import numpy as np

CHUNK = 1024  # elements per chunk
INTERLEAVE_FROM = CHUNK * CHUNK  # sums and products of this many elements interleave


def interleaved(kind, size):
    """Whether a full reduction of `kind` over `size` elements takes interleaved chunks.
    Only the order inside a chunk differs from runs: minima and maxima keep runs, so
    that of equal values the first in C order stays."""
    return kind in ("sum", "prod") and size >= INTERLEAVE_FROM


def chunk_views(slots, size, across=False):
    """The inputs as (chunks, CHUNK) views of their first chunks * CHUNK elements (with
    `across`, (CHUNK, chunks) views: a chunk is a column) and 1-d views of the rest,
    with the number of elements left over; None when an input can not be viewed so
    without a copy (only inputs with every element, C-contiguous, and single values
    can)."""
    rows = size // CHUNK
    cut = rows * CHUNK
    shape = (CHUNK, rows) if across else (rows, CHUNK)
    head, tail = [], []
    for a in slots:
        if not isinstance(a, np.ndarray) or a.ndim == 0:
            head.append(a)
            tail.append(a)
        elif a.size == 1:
            one = a.reshape(())
            head.append(one)
            tail.append(one)
        elif a.size == size and a.flags.c_contiguous:
            flat = a.reshape(-1)
            head.append(flat[:cut].reshape(shape))
            tail.append(flat[cut:])
        else:
            return None
    return head, tail, size - cut


def combine(partials, kind):
    """The partial results combined pairwise: neighbours (0, 1), (2, 3), ... level after
    level, an odd last one carried to the next level as it is. Sums and products round
    once per combination; of equal values min and max keep the earlier one, so that
    they, and integer sums and products (which wrap), equal the sequential fold."""
    p = partials
    with np.errstate(all="ignore"):
        while len(p) > 1:
            even = len(p) // 2 * 2
            a, b = p[0:even:2], p[1:even:2]
            if kind == "sum":
                c = a + b
            elif kind == "prod":
                c = a * b
            elif kind == "min":
                c = np.where(b < a, b, a)
            else:
                c = np.where(b > a, b, a)
            p = np.concatenate((c, p[even:])) if even < len(p) else c
    return p[0]
