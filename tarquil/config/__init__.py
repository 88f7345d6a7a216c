"""Settings: the thread count, the vector-math kernels, the settings read from the
environment, the reports of floating-point errors, threadpoolctl's controller and the
import hooks that act when another library is imported. The lowest layer of the
package: it imports only the core module.
"""
