#include "engine/interrupts.hpp"

#include <pthread.h>
#include <pythread.h>

#include "base/fpstatus.hpp"

namespace tarquil {
namespace {

unsigned long main_thread = 0;

// In a child forked by os.fork(), Python runs signal handlers on the thread that forked.
void note_forking_thread() { main_thread = PyThread_get_thread_ident(); }

// Python looks for pending signals this often during an evaluation; a look at the
// clock every few calls keeps the cost per block negligible.
constexpr auto poll_interval = std::chrono::milliseconds(50);
constexpr int calls_per_clock = 16;

}  // namespace

void note_main_thread() {
    // The module may be imported on another thread than the main one; ask Python.
    main_thread = PyThread_get_thread_ident();
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* thread = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    PyObject* ident = thread ? PyObject_GetAttrString(thread, "ident") : nullptr;
    if (ident && PyLong_Check(ident)) main_thread = PyLong_AsUnsignedLong(ident);
    Py_XDECREF(ident);
    Py_XDECREF(thread);
    Py_XDECREF(threading);
    PyErr_Clear();
    static bool fork_handler_installed = false;
    if (!fork_handler_installed)
        fork_handler_installed = pthread_atfork(nullptr, nullptr, note_forking_thread) == 0;
}

InterruptPoll::InterruptPoll(PyThreadState** released)
    : released_(released),
      active_(PyThread_get_thread_ident() == main_thread),
      countdown_(calls_per_clock),
      next_(std::chrono::steady_clock::now() + poll_interval) {}

bool InterruptPoll::requested() {
    if (raised_) return true;
    if (!active_ || --countdown_ > 0) return false;
    countdown_ = calls_per_clock;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + poll_interval;
    if (released_) PyEval_RestoreThread(*released_);
    {
        // A signal handler's own arithmetic (or an evaluation it runs) is no part of the
        // evaluation that it interrupts: the flags stay as the evaluation left them.
        KeepFlags keep;
        raised_ = PyErr_CheckSignals() < 0;
    }
    if (released_) *released_ = PyEval_SaveThread();
    return raised_;
}

}  // namespace tarquil
