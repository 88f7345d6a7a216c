// The extension module tarquil.interpreter: its entry point and its attributes.
#include "base/numpy.hpp"

#include <cstdint>
#include <cstdlib>

#include "base/limits.hpp"
#include "base/pyref.hpp"
#include "kernels/functions.hpp"
#include "kernels/vector_math.hpp"
#include "module/module.hpp"
#include "program/expression.hpp"
#include "program/opcodes.hpp"
#include "engine/interrupts.hpp"
#include "threads/pool.hpp"
#include "vm/vm_params.hpp"

namespace tarquil {

// Builds the extension module: it reads the environment settings, chooses the kernels, readies the
// expression type, and then fills the module with the code dictionaries, the method tables and a
// few constants. The helpers return -1 on failure, which init_module turns into a null return,
// while PyRef releases the objects it holds. The order of the steps counts: function loops are
// chosen before the vector tiers copy them, and the NumPy tiers are looked for only after NumPy
// itself has been imported.
int add_code_entry(PyObject* dict, const char* name, std::uint32_t code, const char* message) {
    if (!name) return 0;
    PyRef value(PyLong_FromUnsignedLong(code));
    PyRef key(PyBytes_FromString(name));
    if (!value || !key) {
        PyErr_SetString(PyExc_RuntimeError, message);
        return -1;
    }
    return PyDict_SetItem(dict, key.get(), value.get());
}

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "interpreter",
    "Tarquil's block interpreter: validated expression programs run over NumPy arrays.",
    -1,       // no per-module state
    pool_methods,
    nullptr, nullptr, nullptr, nullptr,
};

// Takes over the caller's reference to value, so a freshly made object can be passed straight in.
// PyModule_AddObjectRef takes its own reference, and owned drops the caller's on return. A null
// value means that making the object failed; -1 then passes on the exception already pending.
int add_object(PyObject* module, const char* name, PyObject* value) {
    PyRef owned(value);
    return owned ? PyModule_AddObjectRef(module, name, owned.get()) : -1;
}

// TARQUIL_SPIN_US, when set: a whole number of microseconds up to ten seconds. Any
// other value leaves the default, with a RuntimeWarning; -1 when the warning is an error.
int read_spin_setting() {
    const char* env = std::getenv("TARQUIL_SPIN_US");
    if (!env) return 0;
    char* end = nullptr;
    // strtoll reports an out-of-range number only through errno and leaves it alone on success, so
    // a stale value has to be cleared first.
    errno = 0;
    const long long value = std::strtoll(env, &end, 10);
    // end == env means that no digits were read, as with an empty string, and the test of *end
    // refuses trailing text: "50" is accepted, but "50us" stops at the 'u' and gets the warning.
    if (errno == 0 && end != env && *end == '\0' && value >= 0 && value <= 10'000'000) {
        global_spin_microseconds = value;
        return 0;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "TARQUIL_SPIN_US must be a whole number of microseconds from 0 to 10000000; "
                            "using %lld",
                            static_cast<long long>(global_spin_microseconds));
}

PyObject* init_module() {
    if (const char* env = std::getenv("TARQUIL_MAX_THREADS"))
        global_max_threads = std::strtol(env, nullptr, 10);
    if (read_spin_setting() < 0) return nullptr;
    if (pool_allocate_tables() < 0) return nullptr;
    const int vector_bits = select_interpreter();
    // The function tables' block loops of the same instruction-set level as the
    // interpreter, before the vector tiers copy them.
    kernels::select_function_loops(vector_bits > 0);
    kernels::find_vector_math(vector_bits);

    // Fills in the inherited slots of the static type; this has to happen before the type is
    // published or an instance is made.
    if (PyType_Ready(&TarquilType) < 0) return nullptr;
    PyRef module(PyModule_Create2(&module_def, 1013));
    if (!module) return nullptr;
    // PyModule_AddObject takes over a reference when it succeeds, so the module needs one of its
    // own to the static type.
    Py_INCREF(&TarquilType);
    if (PyModule_AddObject(module.get(), "Tarquil", reinterpret_cast<PyObject*>(&TarquilType)) < 0)
        Py_DECREF(&TarquilType);

    if (import_numpy() < 0) {
        // Prints and clears the original error, so its cause stays visible although the
        // ImportError set next replaces it.
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return nullptr;
    }
    note_main_thread();
    kernels::find_numpy_tiers();

    PyRef opcodes(PyDict_New());
    if (!opcodes) return nullptr;
    // An opcode whose name is null adds no entry, but its number still counts, so the codes of the
    // others remain their indices in opcode_table.
    for (int op = 0; op < opcode_count; ++op)
        if (add_code_entry(opcodes.get(), opcode_table[op].name, op, "add_op") < 0) return nullptr;
    if (PyModule_AddObjectRef(module.get(), "opcodes", opcodes.get()) < 0) return nullptr;

    // funccodes holds the slots whose codes are fixed, extra_funccodes those added since.
    PyRef funccodes(PyDict_New());
    PyRef extra_funccodes(PyDict_New());
    if (!funccodes || !extra_funccodes) return nullptr;
    for (const kernels::FunctionEntry& f : kernels::function_entries)
        if (add_code_entry(f.extra ? extra_funccodes.get() : funccodes.get(), f.key, f.code, "add_func") < 0)
            return nullptr;
    if (PyModule_AddObjectRef(module.get(), "funccodes", funccodes.get()) < 0) return nullptr;
    if (PyModule_AddObjectRef(module.get(), "extra_funccodes", extra_funccodes.get()) < 0) return nullptr;
    if (PyModule_AddFunctions(module.get(), vector_math_methods) < 0) return nullptr;
    if (PyModule_AddFunctions(module.get(), fusion_methods) < 0) return nullptr;
    if (PyModule_AddFunctions(module.get(), fastcall_methods) < 0) return nullptr;
    if (PyModule_AddFunctions(module.get(), combine_methods) < 0) return nullptr;
    if (PyModule_AddFunctions(module.get(), native_methods) < 0) return nullptr;

    // The chain stops at the first failure, so no later call runs with an exception pending.
    // MAX_THREADS is a copy taken here: a later change of global_max_threads does not show in it.
    if (add_object(module.get(), "allaxes", PyLong_FromLong(255)) < 0 ||
        add_object(module.get(), "maxdims", PyLong_FromLong(max_dims)) < 0 ||
        PyModule_AddIntConstant(module.get(), "MAX_THREADS", static_cast<long>(global_max_threads)) < 0 ||
        PyModule_AddIntConstant(module.get(), "__BLOCK_SIZE1__", block_size) < 0 ||
        PyModule_AddObjectRef(module.get(), "use_vml", Py_False) < 0)
        return nullptr;
    // Gives up the PyRef's ownership, so the import machinery receives the only reference held
    // here.
    return module.release();
}

}  // namespace
}  // namespace tarquil

PyMODINIT_FUNC PyInit_interpreter(void) { return tarquil::init_module(); }
