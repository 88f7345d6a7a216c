"""The JIT of native code: LLVM's target machine for the host, made once on first use,
the optimisation of a program's module, its machine code owned by a `NativeKernel`, and
the cache of kernels by program, constants and processor, with an LRU bound."""

from __future__ import annotations

import ctypes
import importlib
import os
import platform
import threading
from collections import OrderedDict

import numpy as np

from .lowering import Plan, Refused, build_module, loop_ids

# ---------------------------------------------------------------------------
# llvmlite, loaded on first use

_state_lock = threading.Lock()
_llvm = None          # (llvmlite.ir, llvmlite.binding) once loaded
_target = None        # (target machine, processor key, maker of target machines)
_unavailable = None   # why native code cannot be made, once known


def _load():
    """llvmlite and the host's target machine, made once; None when unavailable."""
    global _llvm, _target, _unavailable
    if _target is not None or _unavailable is not None:
        return _target
    with _state_lock:
        if _target is not None or _unavailable is not None:
            return _target
        if platform.machine().lower() not in ("x86_64", "amd64"):
            _unavailable = "native code is made for x86-64 processors only"
            return None
        try:
            ir = importlib.import_module("llvmlite.ir")
            binding = importlib.import_module("llvmlite.binding")
        except ImportError:
            _unavailable = "llvmlite is not installed"
            return None
        try:
            binding.initialize_native_target()
            binding.initialize_native_asmprinter()
            binding.initialize_native_asmparser()
            cpu = binding.get_host_cpu_name()
            features = binding.get_host_cpu_features().flatten()
            target = binding.Target.from_default_triple()
            # No reordering or contraction of floating-point operations: LLVM fuses
            # only what carries the `contract` flag, which this compiler never sets.
            def machine():
                return target.create_target_machine(cpu=cpu, features=features, opt=3,
                                                    reloc="default", codemodel="jitdefault",
                                                    jit=True)
            tm = machine()
        except Exception as exc:  # an LLVM without a target for this processor
            _unavailable = f"LLVM cannot target this processor ({exc})"
            return None
        _llvm = (ir, binding)
        # (the machine for optimisation and assembly, its processor, a maker of machines:
        # each execution engine owns and releases a machine of its own)
        _target = (tm, cpu + ":" + features, machine)
        return _target


def available():
    """Whether native code can be made here (llvmlite loads and targets the host)."""
    return _load() is not None


def unavailable_reason():
    """Why native code cannot be made here, or None when it can."""
    _load()
    return _unavailable


def _optimise(binding, tm, module):
    pto = binding.create_pipeline_tuning_options(speed_level=3)
    pto.loop_vectorization = True
    # No vectorising of the straight-line code of one element: it packs values of one
    # element into vector registers whose other lanes hold whatever was there, and a
    # division or square root on those lanes raises flags that no element raised. The
    # loop vectoriser fills every lane with an element of its own.
    pto.slp_vectorization = False
    pto.loop_unrolling = True
    pb = binding.create_pass_builder(tm, pto)
    pm = pb.getModulePassManager()
    pm.run(module, pb)


# ---------------------------------------------------------------------------
# the compiled code and its cache


# The capsule name the core module takes a kernel's entry point under; the bytes live as
# long as the module, as a capsule's name must.
_CAPSULE_NAME = b"tarquil.native_kernel"
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class NativeKernel:
    """The machine code of one program. It owns the LLVM execution engine that holds the
    code, and gives the core module its entry point as `code`, a capsule that the core
    takes only from such an object, along with the program (`program`, `fullsig`) it was
    made for; the core holds the kernel while any call runs its code."""

    __slots__ = ("_engine", "_address", "result_char", "signature", "program", "fullsig", "code",
                 "__weakref__")

    def __init__(self, engine, address, plan, program):
        self._engine = engine
        self._address = address
        self.result_char = plan.result_char
        self.signature = plan.signature
        self.program = bytes(program)
        self.fullsig = plan.fullsig.encode()
        self.code = _capsule_new(address, _CAPSULE_NAME, None)

    def __repr__(self):
        return f"<NativeKernel {self.signature!r} -> {self.result_char!r}>"


_cache = OrderedDict()
_cache_lock = threading.Lock()
_cache_size = 32    # about a megabyte of memory per kernel (its LLVM engine)
_compile_lock = threading.Lock()
_REFUSED = object()


def _key(signature, tempsig, program, constants, processor):
    parts = []
    for obj in constants:
        parts.append((type(obj).__name__, np.asarray(obj).tobytes()))
    return (bytes(program), bytes(signature), bytes(tempsig), tuple(parts), processor)


def _generate(signature, tempsig, program, constants):
    """The optimised LLVM module of a program, or None when it is not covered."""
    ir, binding = _llvm
    try:
        plan = Plan(signature, tempsig, program, constants)
        module = build_module(ir, binding.get_process_triple(), plan)
    except Refused:
        return None, None
    ir_text = loop_ids(str(module))
    parsed = binding.parse_assembly(ir_text)
    parsed.verify()
    _optimise(binding, _target[0], parsed)
    return plan, parsed


NOT_CACHED = object()


def compile_program(signature, tempsig, program, constants=(), cached_only=False):
    """The native kernel of a program (the arguments of the core module's `Tarquil`),
    from the cache when it was made before; None when the program is not covered or
    native code cannot be made here. Where it can, raises what `Tarquil` raises for a
    bad program. With `cached_only`, NOT_CACHED instead of making a kernel."""
    target = _load()
    if target is None:
        return None
    constants = tuple(constants)
    key = _key(signature, tempsig, program, constants, target[1])
    with _cache_lock:
        found = _cache.get(key)
        if found is not None:
            _cache.move_to_end(key)
            return None if found is _REFUSED else found
    if cached_only:
        return NOT_CACHED
    with _compile_lock:   # LLVM's engines are made one at a time
        plan, module = _generate(signature, tempsig, program, constants)
        if module is None:
            kernel = _REFUSED
        else:
            _, binding = _llvm
            engine = binding.create_mcjit_compiler(module, target[2]())
            engine.finalize_object()
            address = engine.get_function_address("kernel")
            kernel = NativeKernel(engine, address, plan, program)
    with _cache_lock:
        _cache[key] = kernel
        _cache.move_to_end(key)
        while len(_cache) > _cache_size:
            _cache.popitem(last=False)
    return None if kernel is _REFUSED else kernel


def covers(signature, tempsig, program, constants=()):
    """Whether the compiler lowers every instruction of a program (no LLVM needed)."""
    try:
        Plan(signature, tempsig, program, tuple(constants))
    except Refused:
        return False
    return True


def _hold_for_fork():
    # No kernel is being made, and no cache is being changed, while the process forks:
    # the child gets LLVM and the locks in a settled state.
    _compile_lock.acquire()
    _cache_lock.acquire()
    _state_lock.acquire()


def _release_after_fork():
    _state_lock.release()
    _cache_lock.release()
    _compile_lock.release()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_hold_for_fork, after_in_parent=_release_after_fork,
                        after_in_child=_release_after_fork)


def assembly(signature, tempsig, program, constants=()):
    """The host's assembly for a program's kernel, or None when it is not covered."""
    if _load() is None:
        return None
    with _compile_lock:
        _, module = _generate(signature, tempsig, program, tuple(constants))
    if module is None:
        return None
    return _target[0].emit_assembly(module)


def set_cache_size(size):
    """Bounds the number of cached kernels (least recently used go first); returns the
    previous bound."""
    global _cache_size
    if int(size) < 0:
        raise ValueError("the cache size must not be negative")
    with _cache_lock:
        previous, _cache_size = _cache_size, int(size)
        while len(_cache) > _cache_size:
            _cache.popitem(last=False)
    return previous


def cache_info():
    """(number of cached entries, their bound)."""
    with _cache_lock:
        return len(_cache), _cache_size


def clear_cache():
    with _cache_lock:
        _cache.clear()
