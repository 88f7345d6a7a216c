"""Report which opcode handlers of the full-block interpreter, and which fused-chain
kernels, use packed SIMD code.

Disassembles the built extension and, for every handler instantiated for full blocks
of 1024 elements and every fused kernel, counts packed vector instructions (xmm/ymm
operations that are not scalar). A handler without any is listed as scalar. Usage:

    python bench/vector_report.py build/dev/interpreter*.so
"""

import re
import subprocess
import sys

# Handlers without element loops of their own: no work, not built in, and the function
# calls, whose block loops are those of the function tables (built once, portably).
NO_LOOP = ("Noop", "Unsupported", "Function")
HANDLER = re.compile(r"^[0-9a-f]+ <.*handle<(\d+), tarquil::(\w+)::ops::(\w+), 1024l>")
FUSED = re.compile(r"^[0-9a-f]+ <void tarquil::(\w+)::\(anonymous namespace\)::fused_loop<(float|double), ")
SCALAR_SUFFIX = ("sd", "ss")
SCALAR_OK = {"vmovd", "vmovq", "vpxor", "vucomisd", "vucomiss", "vcomisd", "vcomiss",
             "movd", "movq", "pxor", "ucomisd", "ucomiss", "comisd", "comiss"}


def handlers(path):
    out = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", path],
                         capture_output=True, text=True, check=True).stdout
    current, body = None, []
    for line in out.splitlines():
        m = HANDLER.match(line)
        f = FUSED.match(line)
        if f:
            m = f
            line_key = (None, f.group(1), "fused " + f.group(2))
        if m or (line and not line.startswith(" ")):
            if current:
                yield current, body
            current, body = ((line_key if f else m.groups()) if m else None), []
        elif current:
            body.append(line)
    if current:
        yield current, body


def packed_count(body):
    n = 0
    for line in body:
        parts = line.split("\t")
        if len(parts) < 2:
            continue
        mnem = parts[1].split()[0] if parts[1].split() else ""
        if "xmm" not in line and "ymm" not in line:
            continue
        if mnem in SCALAR_OK or mnem.endswith(SCALAR_SUFFIX) or mnem.startswith(("cvtsi2", "vcvtsi2")):
            continue
        n += 1
    return n


def main(path):
    from tarquil import interpreter
    names = {v: k.decode() for k, v in interpreter.opcodes.items()}
    found = list(handlers(path))
    rows = sorted((isa, int(op), kernel, packed_count(body))
                  for (op, isa, kernel), body in found if op is not None)
    fused = [(isa, kernel, packed_count(body)) for (op, isa, kernel), body in found if op is None]
    for isa in sorted({r[0] for r in rows}):
        live = [r for r in rows if r[0] == isa and r[2] not in NO_LOOP]
        scalar = [names.get(op, str(op)) for _, op, _, n in live if n == 0]
        print(f"{isa}: {len(live) - len(scalar)} of {len(live)} full-block handlers use packed code")
        print(f"  without: {', '.join(scalar) or 'none'}")
        mine = [n for i, _, n in fused if i == isa]
        print(f"{isa}: {sum(n > 0 for n in mine)} of {len(mine)} fused-chain kernels use packed code")


if __name__ == "__main__":
    main(sys.argv[1])
