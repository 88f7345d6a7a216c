"""The runtime: `Expression`, a compiled expression bound to its inputs and run.

Binding and conversion of inputs, broadcasting, running the program, staged and
chunked reductions and the reports of floating-point errors. It builds on the
compiler and the settings, and never imports an adapter: inputs of other kinds reach
it through the handlers registered in `runtime.kinds`.
"""
