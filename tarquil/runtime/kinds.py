"""Inputs of other kinds than NumPy's: their detection, and the adapters that take them.

Detection never imports Dask or pandas: without the library loaded, no value can be one
of its objects. The runtime hands such inputs to the adapter registered for their kind
(`register`, done by the package's top layer), so that it never imports an adapter.
"""

import sys

_adapters: dict = {}


def register(kind, load):
    """Registers `load()`, which gives the adapter module for inputs of `kind` ("dask",
    "pandas", "masked"); it is called when such an input first arrives."""
    _adapters[kind] = load


def adapter(kind):
    """The adapter module for inputs of `kind`."""
    return _adapters[kind]()


def _is_dask(v):
    """Whether `v` is a Dask array. Dask is never imported here: without `dask.array`
    loaded, no value can be one of its arrays."""
    da = sys.modules.get("dask.array")
    return da is not None and isinstance(v, da.Array)


def _any_dask(values):
    da = sys.modules.get("dask.array")
    return da is not None and any(isinstance(v, da.Array) for v in values)


def _is_pandas(v):
    """Whether `v` is a pandas Series, DataFrame or Index, without importing pandas."""
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(v, (pd.Series, pd.DataFrame, pd.Index))


def _any_pandas(values):
    return any(map(_is_pandas, values))
