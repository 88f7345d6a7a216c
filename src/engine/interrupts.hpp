// Stopping a long evaluation on a signal. Python runs signal handlers (Ctrl-C raises
// KeyboardInterrupt) only on the main thread and only with the interpreter lock held,
// while the engines evaluate with the lock released. An evaluation on the main thread
// therefore takes the lock back now and then between blocks, lets Python run pending
// handlers, and stops when one of them raised.
#pragma once

#include <Python.h>

#include <chrono>

namespace tarquil {

// Notes the main thread; called once while the module loads.
void note_main_thread();

class InterruptPoll {
public:
    // For an evaluation that released the interpreter lock, `*released` holding the
    // thread state to take it back with; null when it keeps the lock.
    explicit InterruptPoll(PyThreadState** released);
    InterruptPoll(const InterruptPoll&) = delete;
    InterruptPoll& operator=(const InterruptPoll&) = delete;

    // Whether polling is worth it at all: only the main thread sees signals.
    bool active() const { return active_; }

    // True once a signal handler has raised (its exception is then set). Cheap between
    // two looks at the clock.
    bool requested();

    // The form the engines call, block after block: ctx is an InterruptPoll.
    static bool requested_by(void* ctx) { return static_cast<InterruptPoll*>(ctx)->requested(); }
    // The form the pool calls, between chunks and while it waits, at most every few
    // milliseconds: every call looks at the clock.
    static bool requested_seldom_by(void* ctx) {
        auto* poll = static_cast<InterruptPoll*>(ctx);
        poll->countdown_ = 1;
        return poll->requested();
    }

private:
    PyThreadState** released_;
    bool active_;
    bool raised_ = false;
    int countdown_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace tarquil
