"""The compiler: text to a typed graph to a program of the core module.

Parsing and the language's names, folding of constants, NumPy's type rules (dtypes),
functions composed from the interpreter's operations, and code generation. It imports
only the settings below it (config) and the core module.
"""
