"""Adapters to inputs of other libraries: Dask arrays, pandas objects (with the
DataFrame.tarquil accessor and its row gathering) and masked arrays.

Each imports what it adapts to and builds on the runtime; nothing below imports an
adapter, and importing the package imports none of them.
"""
