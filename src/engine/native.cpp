// Machine code in place of the interpreter: the switch, the code of an object, its
// request, and the run of the code over the pieces of a walk.
#include "engine/native.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include "base/pyref.hpp"
#include "engine/blocks.hpp"

namespace tarquil {
namespace {

std::atomic<bool> native_on{true};

// The blocks of copies that stand in for inputs read with a step of 0 (see run_native).
thread_local ThreadBuffer fill_cache;

// Bytes of one input's block of copies: whole cache lines, so that every block starts
// on one, aligned for its type.
std::int64_t fill_region(std::int64_t itemsize, std::int64_t count) {
    const auto line = static_cast<std::int64_t>(buffer_alignment);
    return (itemsize * count + line - 1) / line * line;
}

template <class T> void fill_as(char* to, const char* value, std::int64_t count) {
    T v;
    std::memcpy(&v, value, sizeof v);
    auto* t = reinterpret_cast<T*>(to);
    std::fill(t, t + count, v);
}

void fill_copies(char* to, const char* value, std::int64_t itemsize, std::int64_t count) {
    switch (itemsize) {
        case 1: std::memset(to, *value, count); break;
        case 4: fill_as<std::uint32_t>(to, value, count); break;
        case 8: fill_as<std::uint64_t>(to, value, count); break;
        default:
            for (std::int64_t j = 0; j < count; ++j) std::memcpy(to + j * itemsize, value, itemsize);
    }
}

}  // namespace

bool set_native_code(bool on) { return native_on.exchange(on, std::memory_order_relaxed); }
bool native_code_on() { return native_on.load(std::memory_order_relaxed); }

void attach_native(TarquilObject* self, PyObject* owner, void* entry) {
    PyRef previous(self->native_owner);
    self->native_owner = owner ? Py_NewRef(owner) : nullptr;
    self->native_entry = owner ? entry : nullptr;
    if (owner) Py_CLEAR(self->native_request);
}

void request_native(TarquilObject* self, PyObject* callback, std::int64_t elements) {
    PyRef previous(self->native_request);
    self->native_request = callback ? Py_NewRef(callback) : nullptr;
    self->native_request_elements = std::max<std::int64_t>(0, elements);
    self->native_seen_elements = 0;
}

bool native_before_evaluation(TarquilObject* self, std::int64_t size) {
    if (!self->native_request || self->native_entry || !native_code_on()) return true;
    const std::int64_t room = std::numeric_limits<std::int64_t>::max() - self->native_seen_elements;
    self->native_seen_elements += std::min(size, room);
    if (self->native_seen_elements < self->native_request_elements) return true;
    // Forgotten before the call, which may ask again.
    PyRef callback(std::exchange(self->native_request, nullptr));
    PyRef elements(PyLong_FromLongLong(size));
    if (!elements) return false;
    PyRef answer(PyObject_CallFunctionObjArgs(callback.get(), reinterpret_cast<PyObject*>(self), elements.get(),
                                              nullptr));
    return static_cast<bool>(answer);
}

// The code reads a single value given with a step of 0 element by element, in its
// strided loop; laid out as a block of copies instead, it runs the contiguous one, a
// block at a time.
int run_native(const vm_params& p, char* const* data, const std::int64_t* reg_steps, std::int64_t len) {
    const int operands = p.input_count + 1;
    char* ptrs[max_operands];
    std::int64_t steps[max_operands];
    std::int64_t fill_bytes = 0;
    for (int k = 0; k < operands; ++k) {
        ptrs[k] = data[k];
        steps[k] = reg_steps[k];
        if (k > 0 && steps[k] == 0) fill_bytes += fill_region(p.reg_itemsizes[k], std::min(len, block_size));
    }
    const std::int64_t out_size = p.reg_itemsizes[0];
    char* const staged = p.staged_output;
    if (staged) {
        ptrs[0] = staged;
        steps[0] = out_size;
        if (p.reads_result_first) std::memcpy(staged, data[0], out_size * len);
    }
    char* fill = fill_bytes > 0 && len > 1 ? fill_cache.take(fill_bytes) : nullptr;
    if (!fill) {
        p.native(len, ptrs, steps);
    } else {
        const std::int64_t copies = std::min(len, block_size);
        bool repeated[max_operands] = {};
        char* at = fill;
        for (int k = 1; k < operands; ++k) {
            if (steps[k] != 0) continue;
            fill_copies(at, ptrs[k], p.reg_itemsizes[k], copies);
            ptrs[k] = at;
            steps[k] = p.reg_itemsizes[k];
            repeated[k] = true;
            at += fill_region(p.reg_itemsizes[k], copies);
        }
        char* piece[max_operands];
        for (std::int64_t start = 0; start < len; start += copies) {
            for (int k = 0; k < operands; ++k) piece[k] = repeated[k] ? ptrs[k] : ptrs[k] + start * steps[k];
            p.native(std::min(copies, len - start), piece, steps);
        }
        fill_cache.give_back(fill);
    }
    if (staged) std::memcpy(data[0], staged, out_size * len);
    if (p.should_stop && p.should_stop(p.stop_ctx)) return status_failure;
    return status_ok;
}

}  // namespace tarquil
