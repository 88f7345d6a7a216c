"""Type stub of the compiled core module, tarquil.interpreter."""

from typing import Any, Literal, Optional, Sequence, final

import numpy as np

_Casting = Literal["no", "equiv", "safe", "same_kind", "unsafe"]
_Order = Literal["C", "F", "A", "K"]

opcodes: dict[bytes, int]
funccodes: dict[bytes, int]
allaxes: int
maxdims: int
MAX_THREADS: int
__BLOCK_SIZE1__: int
use_vml: bool

@final
class Tarquil:
    """A validated program of the block interpreter with its registers."""

    @property
    def signature(self) -> bytes: ...
    @property
    def constsig(self) -> bytes: ...
    @property
    def tempsig(self) -> bytes: ...
    @property
    def fullsig(self) -> bytes: ...
    @property
    def program(self) -> bytes: ...
    @property
    def constants(self) -> tuple[Any, ...]: ...
    input_names: Optional[Sequence[str]]
    def __init__(self, signature: bytes, tempsig: bytes, program: bytes,
                 constants: tuple[Any, ...] = ..., input_names: Optional[Sequence[str]] = ...,
                 ) -> None: ...
    def __call__(self, *inputs: Any, out: Optional[np.ndarray] = ..., order: _Order = ...,
                 casting: _Casting = ..., ex_uses_vml: bool = ...) -> np.ndarray: ...
    def run(self, *inputs: Any, out: Optional[np.ndarray] = ..., order: _Order = ...,
            casting: _Casting = ..., ex_uses_vml: bool = ...) -> np.ndarray: ...

def _set_num_threads(n: int, /) -> int: ...
def _get_num_threads() -> int: ...
def _set_vector_math(flag: bool, /) -> bool: ...
def _get_vector_math() -> bool: ...
def _vector_math_functions() -> dict[bytes, str]: ...
