"""Inputs that are subclasses of ndarray.

Masked arrays keep their mask: an element-wise expression is evaluated over the data
and its result is masked wherever any input is (the masks broadcast, as for NumPy's
ufuncs on masked arrays); a reduction over masked inputs is refused. Subclasses whose
ufuncs NumPy hands to the subclass (`__array_ufunc__` overridden) are refused, since
their results would not be NumPy's; other subclasses are evaluated as plain arrays.
"""

import numpy as np

_plain_ufunc = np.ndarray.__array_ufunc__


def is_special(v):
    """Whether `v` is an ndarray of a subclass that needs more than its data."""
    return isinstance(v, np.ndarray) and type(v) is not np.ndarray


def call(run, args, names, reduction, out):
    """`run(plain_args, out)` for inputs `args` among which some are subclasses: the
    result, masked as the inputs are."""
    masks = []
    plain = []
    for v, name in zip(args, names):
        if not is_special(v):
            plain.append(v)
            continue
        if isinstance(v, np.ma.MaskedArray):
            if reduction is not None:
                raise TypeError(f"the reduction {reduction}() of the masked array {name!r} "
                                f"is not supported; pass {name}.filled(...) with the value "
                                f"masked elements should have, or {name}.compressed()")
            masks.append(np.ma.getmaskarray(v))
            plain.append(v.data)
            continue
        if type(v).__array_ufunc__ is not _plain_ufunc:
            raise TypeError(f"input {name!r} is a {type(v).__name__}, whose ufuncs are its "
                            f"own; pass np.asarray({name}) to compute on its data")
        plain.append(v.view(np.ndarray))
    if not masks:
        return run(plain, out)
    if out is not None:
        raise TypeError("out is not supported with masked array inputs")
    r = run(plain, None)
    mask = np.zeros(np.shape(r), bool)
    for m in masks:
        mask |= m
    return np.ma.MaskedArray(r, mask=mask)
