"""Tarquil: compiled array expressions evaluated block by block over NumPy arrays."""

from . import interpreter
from .interpreter import Tarquil

__all__ = ["Tarquil", "interpreter"]
