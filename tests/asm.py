"""A tiny assembler so that test programs read like code.

    asm(("add_ddd", 0, 1, 2))                     -> one instruction word
    asm(("where_dbdd", 0, 1, 2, 3))               -> the instruction and its continuation word
    asm(("func_dddn", 0, 1, 2, 5))                -> code operand in the continuation word
    asm((200, 0, 0, 0))                           -> a raw word with any opcode number
    asm(b"\\x00\\x00\\x00\\x00")                     -> raw bytes, copied as they are

An instruction is a tuple of an opcode (a name or a number) and up to four operand bytes.
Four operands emit two words: the fourth operand goes into byte 1 of a continuation word
whose opcode byte is 0.
"""

from tarquil import interpreter

OPS = {name.decode(): code for name, code in interpreter.opcodes.items()}


def word(op, a=0, b=0, c=0):
    op = OPS[op] if isinstance(op, str) else op
    return bytes([op, a, b, c])


def asm(*instrs):
    out = bytearray()
    for ins in instrs:
        if isinstance(ins, (bytes, bytearray)):
            out += ins
            continue
        op, *args = ins
        if len(args) > 4:
            raise ValueError(f"too many operands in {ins!r}")
        args = list(args) + [0] * (3 - len(args)) if len(args) < 4 else args
        out += word(op, *args[:3])
        if len(args) == 4:
            out += bytes([0, args[3], 0, 0])
    return bytes(out)


def make(signature, tempsig, program, constants=(), input_names=None):
    """Construct an expression object from text signatures and a program."""
    if not isinstance(program, (bytes, bytearray)):
        program = asm(*program)
    return interpreter.Tarquil(signature.encode(), tempsig.encode(), bytes(program),
                               constants, input_names)
