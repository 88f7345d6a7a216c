// A small owner of one Python reference, so that every path releases what it took.
#pragma once

#include <Python.h>

#include <utility>

namespace tarquil {

class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference (or null).
    explicit PyRef(PyObject* owned) : p_(owned) {}
    static PyRef borrow(PyObject* o) {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives up ownership to the caller.
    PyObject* release() { return std::exchange(p_, nullptr); }
    template <class T> T* release_as() { return reinterpret_cast<T*>(release()); }
    void reset(PyObject* owned = nullptr) { Py_XDECREF(std::exchange(p_, owned)); }

private:
    PyObject* p_ = nullptr;
};

}  // namespace tarquil
