// The worker pool: creation and stopping of the workers, the thread-count functions,
// fork handling, the start and end of a job and the body of every worker.
#include "threads/pool.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fpstatus.hpp"
#include "base/limits.hpp"
#include "base/pyref.hpp"

namespace tarquil {

std::int64_t global_max_threads = 64;
std::int64_t global_spin_microseconds = 10'000;
global_state gs;
thread_data th_params;

namespace {

// This process's id, renewed in a forked child, so that the check for workers made by
// another process costs no system call.
pid_t current_pid = 0;

[[noreturn]] void thread_library_failure(const char* call, int code) {
    std::fprintf(stderr, "ERROR; return code from %s() is %d\n", call, code);
    std::fprintf(stderr, "\tError detail: %s\n", std::strerror(code));
    std::exit(-1);
}

[[noreturn]] void signal_mask_failure(const char* format, int code) {
    std::fprintf(stderr, format, std::strerror(code));
    std::exit(-1);
}

// job_finished is waited for with the kernel's futex directly, since the caller may
// wait with a time limit (to look for signals), which std::atomic's wait cannot; so are
// the words of fork handling.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t value, const timespec* limit) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, limit, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// A forked child has only the thread that forked: the parent's workers do not run in
// it, and a mutex may be held by a thread that is gone. The child starts the pool's
// synchronisation afresh; its next evaluation or count change recreates the workers.
//
// A fork must not copy the process while a worker is inside a library call that holds
// a lock (an allocation, say): the child could not take that lock again. A worker in a
// job is therefore busy only between two claims of a chunk, and a fork waits until no
// worker is busy; workers that come to a claim meanwhile wait there until the fork is
// done. The fork waits for the workers only, never for the job's caller, which takes
// back the interpreter lock (held by the forking thread) now and then while it waits.
// Ending workers free their buffers: a fork also waits for the fork gate, which is held
// while workers are stopped. Workers touch no lock between jobs.
pthread_mutex_t fork_gate = PTHREAD_MUTEX_INITIALIZER;
bool fork_waited = false;  // written by the forking thread only

// A fork waits for the workers: 1 from its start until it is done in the parent.
alignas(cache_line) std::atomic<std::uint32_t> fork_pending{0};
// The workers inside a job that are between two claims.
alignas(cache_line) std::atomic<std::uint32_t> workers_busy{0};

// Holds the fork gate while workers end.
class ForkGate {
public:
    ForkGate() { pthread_mutex_lock(&fork_gate); }
    ~ForkGate() { pthread_mutex_unlock(&fork_gate); }
    ForkGate(const ForkGate&) = delete;
    ForkGate& operator=(const ForkGate&) = delete;
};

// The busy part of a worker in a job: from the first claim to the end of its part, less
// the moments at the claims where it lets a fork through. The count goes up before the
// worker looks for a fork, and the fork announces itself before it reads the count
// (both sequentially consistent), so either the fork sees the worker busy or the worker
// sees the fork.
class BusyWorker {
public:
    BusyWorker() { enter(); }
    ~BusyWorker() { leave(); }
    BusyWorker(const BusyWorker&) = delete;
    BusyWorker& operator=(const BusyWorker&) = delete;

    // Lets a fork that waits go through; true (to chain with the next claim).
    bool pause_point() {
        if (fork_pending.load()) {
            leave();
            enter();
        }
        return true;
    }

private:
    static void enter() {
        for (;;) {
            workers_busy.fetch_add(1);
            if (!fork_pending.load()) return;
            leave();
            while (fork_pending.load() != 0) futex_wait(fork_pending, 1, nullptr);
        }
    }
    static void leave() {
        if (workers_busy.fetch_sub(1) == 1 && fork_pending.load()) futex_wake_all(workers_busy);
    }
};

void before_fork() {
    pthread_mutex_lock(&fork_gate);
    fork_waited = true;
    fork_pending.store(1);
    for (std::uint32_t busy; (busy = workers_busy.load()) != 0;) futex_wait(workers_busy, busy, nullptr);
}

void after_fork_in_parent() {
    if (!fork_waited) return;
    fork_waited = false;
    fork_pending.store(0);
    futex_wake_all(fork_pending);
    pthread_mutex_unlock(&fork_gate);
}

thread_local bool job_mutex_held = false;

void after_fork_in_child() {
    current_pid = getpid();
    fork_waited = false;
    fork_pending.store(0, std::memory_order_relaxed);
    workers_busy.store(0, std::memory_order_relaxed);
    pthread_mutex_init(&fork_gate, nullptr);
    pthread_mutex_init(&gs.claim_mutex, nullptr);
    pthread_mutex_init(&gs.job_mutex, nullptr);
    // A fork from a signal handler run while this thread waited for its job: the call
    // still releases job_mutex when it ends.
    if (job_mutex_held) pthread_mutex_lock(&gs.job_mutex);
    gs.job_generation.store(0, std::memory_order_relaxed);
    gs.job_entry.store(0, std::memory_order_relaxed);
    gs.job_finished.store(0, std::memory_order_relaxed);
    gs.stop_requested.store(0, std::memory_order_relaxed);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a waiter spins before it sleeps (see global_spin_microseconds). Set when the
// workers start: the configured time while every party of a job has a processor of its
// own, and no more than short_spin when there are more parties than processors, since
// then a spinning worker would take the processor from one with work to do.
constexpr std::int64_t short_spin = 50;
std::chrono::microseconds spin_time{short_spin};

int usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// Spins on `done` until `deadline`: true once it holds. Between two rounds of pauses it
// reads the clock, and every few rounds it offers its processor to any other thread
// ready to run there.
template <class Done> bool spin_until(Done done, std::chrono::steady_clock::time_point deadline) {
    for (unsigned round = 1;; ++round) {
        for (int k = 0; k < 64; ++k) {
            if (done()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return done();
        if (round % 16 == 0) sched_yield();
    }
}

// A worker's own counters in its slot: written by the worker only, read by anyone.
std::uint32_t read_counter(std::uint32_t& counter) {
    return std::atomic_ref<std::uint32_t>(counter).load(std::memory_order_relaxed);
}
void write_counter(std::uint32_t& counter, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(counter).store(value, std::memory_order_relaxed);
}

// The last job after which the workers sleep at once instead of spinning (pool_rest);
// none at first.
std::atomic<std::uint64_t> rest_after{~std::uint64_t(0)};

// Worker `slot` waits until a job after job `seen` opens: it spins for spin_time (or
// until a rest is requested), then sleeps until the generation changes, and counts
// which of the two ended the wait.
void wait_for_next_job(worker_slot& slot, std::uint32_t seen) {
    auto& word = gs.job_generation;
    auto changed = [&] { return word.load(std::memory_order_acquire) != seen; };
    auto spin_over = [&] { return changed() || rest_after.load(std::memory_order_relaxed) == seen; };
    if (changed() || (spin_until(spin_over, std::chrono::steady_clock::now() + spin_time) && changed())) {
        write_counter(slot.waits_spun, read_counter(slot.waits_spun) + 1);
        return;
    }
    write_counter(slot.waits_slept, read_counter(slot.waits_slept) + 1);
    write_counter(slot.asleep, 1);
    while (word.load(std::memory_order_acquire) == seen) word.wait(seen, std::memory_order_acquire);
    write_counter(slot.asleep, 0);
}

// job_entry: the job number in the high half, then the open bit and the count of
// workers inside.
constexpr std::uint64_t entry_open = std::uint64_t(1) << 31;
constexpr std::uint64_t entry_count_mask = entry_open - 1;
constexpr std::uint32_t entry_job(std::uint64_t entry) { return static_cast<std::uint32_t>(entry >> 32); }

// Opens the next job (or, with stop_requested set, tells the workers to end).
std::uint32_t open_job() {
    const std::uint32_t job = gs.job_generation.load(std::memory_order_relaxed) + 1;
    gs.job_entry.store((std::uint64_t(job) << 32) | entry_open, std::memory_order_relaxed);
    gs.job_generation.store(job, std::memory_order_release);
    gs.job_generation.notify_all();
    return job;
}

constexpr char forked_message[] = "the evaluation cannot go on in a process forked while it ran in parallel";

// Marks the job failed and tells the workers to claim no more chunks.
void abort_job() {
    pthread_mutex_lock(&gs.claim_mutex);
    if (th_params.result_code == 0) th_params.result_code = status_failure;
    gs.abort_job.store(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&gs.claim_mutex);
}

// Runs the engine's look for signals (`stop`) while this thread's job runs. A signal
// that raised aborts the job, and from then on the thread only waits for the workers
// (stop becomes null). False when the call cannot go on: a fork from a signal handler
// leaves the child without the workers of the job, and the call fails there.
bool poll_signals(bool (*&stop)(void*), void* ctx, pid_t pid) {
    const bool raised = stop(ctx);
    if (current_pid != pid) {
        th_params.result_code = status_failure;
        if (!raised) *th_params.error_message_out = const_cast<char*>(forked_message);
        return false;
    }
    if (raised) {
        abort_job();
        stop = nullptr;
    }
    return true;
}

// Waits for the end of job `job`, looking for signals meanwhile (poll_signals).
void wait_for_job(std::uint32_t job, bool (*stop)(void*), void* ctx) {
    const pid_t pid = current_pid;
    auto finished = [&] { return gs.job_finished.load(std::memory_order_acquire) == job; };
    // The spin looks for signals as often as the sleep below does.
    constexpr auto poll_period = std::chrono::milliseconds(10);
    auto now = std::chrono::steady_clock::now();
    const auto spin_end = now + spin_time;
    while (now < spin_end) {
        const auto next_poll = now + poll_period;
        if (spin_until(finished, std::min(spin_end, next_poll))) return;
        now = std::chrono::steady_clock::now();
        if (stop && now >= next_poll && !poll_signals(stop, ctx, pid)) return;
    }
    while (!finished()) {
        const std::uint32_t last = gs.job_finished.load(std::memory_order_acquire);
        if (last == job) break;
        if (!stop) {
            futex_wait(gs.job_finished, last, nullptr);
            continue;
        }
        static const timespec limit = {0, 10'000'000};  // 10 ms
        futex_wait(gs.job_finished, last, &limit);
        if (finished()) break;
        if (!poll_signals(stop, ctx, pid)) return;
    }
}

// A worker enters job `job` if it is still open.
bool enter_job(std::uint32_t job) {
    std::uint64_t entry = gs.job_entry.load(std::memory_order_relaxed);
    while (entry_job(entry) == job && (entry & entry_open))
        if (gs.job_entry.compare_exchange_weak(entry, entry + 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed))
            return true;
    return false;
}

// No worker enters the job any more; called by every worker before it leaves.
void close_job(std::uint32_t job) {
    std::uint64_t entry = gs.job_entry.load(std::memory_order_relaxed);
    while (entry_job(entry) == job && (entry & entry_open))
        if (gs.job_entry.compare_exchange_weak(entry, entry & ~entry_open, std::memory_order_acq_rel,
                                               std::memory_order_relaxed))
            return;
}

// Every worker closes the job before it leaves, so the count reaches 0 in a closed job
// exactly once: that worker is the last and reports the job finished.
void leave_job(std::uint32_t job) {
    const std::uint64_t entry = gs.job_entry.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((entry & entry_count_mask) == 0 && !(entry & entry_open)) {
        gs.job_finished.store(job, std::memory_order_release);
        futex_wake_all(gs.job_finished);
    }
}

// A worker's buffer for staged output blocks. It lives as long as the worker and only
// grows; it starts on a cache line like the engine's temporaries.
class StagingBuffer {
public:
    StagingBuffer() = default;
    StagingBuffer(const StagingBuffer&) = delete;
    StagingBuffer& operator=(const StagingBuffer&) = delete;
    ~StagingBuffer() { std::free(data_); }

    // At least `bytes` zero-filled bytes; false (keeping the old buffer) when the memory
    // cannot be had.
    bool reserve(std::int64_t bytes) {
        if (data_ && bytes <= capacity_) return true;
        const std::int64_t size = (std::max<std::int64_t>(bytes, 1) + cache_line - 1) &
                                  ~static_cast<std::int64_t>(cache_line - 1);
        char* grown = static_cast<char*>(std::aligned_alloc(cache_line, size));
        if (!grown) return false;
        std::memset(grown, 0, size);
        std::free(data_);
        data_ = grown;
        capacity_ = size;
        return true;
    }
    char* data() const { return data_; }

private:
    char* data_ = nullptr;
    std::int64_t capacity_ = 0;
};

// Records a worker's failure; the other workers stop claiming chunks once they see it.
// The last failure recorded gives the job's code, instruction offset and message.
void record_failure(int code, std::int32_t pc_error, char* message) {
    pthread_mutex_lock(&gs.claim_mutex);
    th_params.result_code = code;
    *th_params.pc_error_out = pc_error;
    if (message) *th_params.error_message_out = message;
    gs.abort_job.store(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&gs.claim_mutex);
}

// Splits the job's chunks into one share per worker, contiguous runs of whole chunks in
// worker order. A worker that gets the same share of the same job again finds its
// inputs in its own caches; which worker folds a chunk never changes a result.
void share_out_chunks() {
    const int workers = gs.thread_count;
    const std::int64_t begin = th_params.range_start, end = th_params.range_end;
    const std::int64_t chunk = th_params.chunk_size;
    const std::int64_t chunks = end > begin ? (end - begin - 1) / chunk + 1 : 0;
    for (int i = 0; i < workers; ++i) {
        worker_slot& slot = gs.workers[i];
        slot.share_next = begin + chunks * i / workers * chunk;
        slot.share_end = std::min(end, begin + chunks * (i + 1) / workers * chunk);
    }
}

// The next chunk [start, end) for worker i: from its own share while that lasts, then
// from the others' in turn; false once all are out or the job has been aborted. Each
// claim moves a share on by one chunk, so every chunk goes out exactly once.
bool claim_chunk(int i, std::int64_t chunk_size, std::int64_t& start, std::int64_t& end) {
    if (gs.abort_job.load(std::memory_order_relaxed)) return false;
    const int workers = gs.thread_count;
    for (int k = 0; k < workers; ++k) {
        worker_slot& slot = gs.workers[(i + k) % workers];
        std::atomic_ref<std::int64_t> next(slot.share_next);
        if (next.load(std::memory_order_relaxed) >= slot.share_end) continue;
        start = next.fetch_add(chunk_size, std::memory_order_relaxed);
        if (start < slot.share_end) {
            end = std::min(start + chunk_size, slot.share_end);
            return true;
        }
    }
    return false;
}

using clock = std::chrono::steady_clock;

// Slot i's part of the current job, taken by a worker or by the caller. It sets up only
// once it has claimed a chunk, so a party that comes after the last claim touches
// nothing of the job. It evaluates with private copies of the register pointers and
// steps (its own temporaries among them) and, for an output that aliases an input, its
// own staging buffer. A party whose set-up fails records the failure, which ends the
// job, and evaluates nothing. After each chunk past `deadline` it stops claiming and
// returns true (chunks may be left); false once it found no chunk left.
bool take_part(int i, StagingBuffer& staging, char** ptrs, std::int64_t* steps,
               clock::time_point deadline = clock::time_point::max()) {
    const thread_data& job = th_params;
    const std::int64_t chunk_size = job.chunk_size;
    const bool timed = deadline != clock::time_point::max();
    bool left_early = false;
    std::int64_t start, end;
    BusyWorker busy;
    if (!claim_chunk(i, chunk_size, start, end)) return false;
    // The worker's share reports its own floating-point exceptions.
    fp_clear();

    vm_params params = job.job_params;
    NpyIter* const iter = gs.workers[i].iter;
    std::int32_t pc_error = -1;
    char* message = nullptr;
    std::copy_n(params.reg_ptrs, params.register_count, ptrs);
    std::copy_n(params.reg_steps, params.register_count, steps);
    params.reg_ptrs = ptrs;
    params.reg_steps = steps;
    params.staged_output = nullptr;

    bool ready = !job.walks_iterators || iter != nullptr;
    if (ready && job.stage_output) {
        ready = staging.reserve(params.reg_itemsizes[0] * block_size);
        params.staged_output = staging.data();
    }
    const bool temps_requested = ready;
    // Temporaries of a block, or of a span for the walks that run programs in spans.
    if (ready) ready = job.get_temps_space(params, ptrs, std::max(block_size, params.span_length)) == 0;

    if (!ready) {
        record_failure(status_failure, pc_error, message);
    } else {
        do {
            const int code = job.run_chunk(iter, start, end, steps, params, &pc_error, &message);
            if (code < 0) {
                record_failure(code, pc_error, message);
                break;
            }
            if (timed && clock::now() >= deadline) {
                left_early = true;
                break;
            }
        } while (busy.pause_point() && claim_chunk(i, chunk_size, start, end));
    }
    // Released before the worker leaves the job, so nothing of it outlives the call.
    if (temps_requested) job.free_temps_space(params, ptrs);
    if (const unsigned raised = fp_raised()) th_params.fp_errors.fetch_or(raised, std::memory_order_relaxed);
    return left_early;
}

// The caller's part of job `job`, in the last slot: it starts at once, while the workers
// still wake up. Between its chunks it asks `stop` (unless null) now and then whether to
// abort the job, as while it waits; it is then no busy party, so a fork from a signal
// handler need not wait for it. The caller's own floating-point flags stay as they
// were: its part reports its exceptions with the workers'. False when the caller is in
// a child forked by Python code that `stop` ran: the job failed there, with nothing left
// to wait for.
bool caller_part(std::uint32_t job, bool (*&stop)(void*), void* ctx) {
    if (!enter_job(job)) return true;
    static thread_local StagingBuffer staging;
    alignas(cache_line) char* ptrs[max_registers];
    alignas(cache_line) std::int64_t steps[max_registers];
    const int slot = gs.thread_count - 1;
    const pid_t pid = current_pid;
    {
        KeepFlags keep;
        constexpr auto poll_every = std::chrono::milliseconds(10);
        while (take_part(slot, staging, ptrs, steps, stop ? clock::now() + poll_every : clock::time_point::max())) {
            if (!poll_signals(stop, ctx, pid)) return false;
        }
    }
    close_job(job);
    leave_job(job);
    return true;
}

void* th_worker(void* arg) {
    const int i = *static_cast<const std::int32_t*>(arg);
    StagingBuffer staging;
    alignas(cache_line) char* ptrs[max_registers];
    alignas(cache_line) std::int64_t steps[max_registers];
    std::uint32_t seen = 0;  // workers are created while the generation is 0
    for (;;) {
        wait_for_next_job(gs.workers[i], seen);
        seen = gs.job_generation.load(std::memory_order_acquire);
        if (gs.stop_requested.load(std::memory_order_relaxed)) return nullptr;
        if (!enter_job(seen)) continue;  // finished without this worker
        take_part(i, staging, ptrs, steps);
        close_job(seen);
        leave_job(seen);
    }
}

// Ends the running workers: they leave when they see a job open with stop_requested
// set. Waits with the interpreter lock released.
void stop_workers(int count) {
    const int threads = count - 1;  // the caller is the last party of every job
    gs.stop_requested.store(1, std::memory_order_relaxed);
    PyThreadState* ts = PyEval_SaveThread();
    {
        ForkGate gate;
        open_job();
        for (int i = 0; i < threads; ++i) {
            const int rc = pthread_join(gs.workers[i].handle, nullptr);
            if (rc != 0) thread_library_failure("pthread_join", rc);
        }
    }
    PyEval_RestoreThread(ts);
    gs.threads_started = 0;
    gs.stop_requested.store(0, std::memory_order_relaxed);
}

PyObject* set_num_threads(PyObject*, PyObject* args) {
    int nthreads;
    if (!PyArg_ParseTuple(args, "i", &nthreads)) return nullptr;
    return PyLong_FromLong(tarquil_set_nthreads(nthreads));
}

PyObject* get_num_threads(PyObject*, PyObject*) { return PyLong_FromLong(gs.thread_count); }

PyObject* rest_workers(PyObject*, PyObject*) {
    pool_rest();
    Py_RETURN_NONE;
}

// (spin time in microseconds, [(waits ended while spinning, waits that slept, asleep now)
// for each worker of this process]). The counters start at 0 when the workers are made.
PyObject* worker_waits(PyObject*, PyObject*) {
    const int workers = pool_running() ? gs.thread_count - 1 : 0;
    PyRef list(PyList_New(workers));
    if (!list) return nullptr;
    for (int i = 0; i < workers; ++i) {
        worker_slot& slot = gs.workers[i];
        PyObject* item = Py_BuildValue("(kkO)", static_cast<unsigned long>(read_counter(slot.waits_spun)),
                                       static_cast<unsigned long>(read_counter(slot.waits_slept)),
                                       read_counter(slot.asleep) ? Py_True : Py_False);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i, item);
    }
    return Py_BuildValue("(LO)", static_cast<long long>(spin_time.count()), list.get());
}

}  // namespace

PyMethodDef pool_methods[] = {
    {"_set_num_threads", set_num_threads, METH_VARARGS,
     "Suggests a maximum number of threads to be used in operations."},
    {"_get_num_threads", get_num_threads, METH_VARARGS,
     "Gets the maximum number of threads currently in use for operations."},
    {"_rest_workers", rest_workers, METH_NOARGS,
     "Sends the workers that spin after their last job to sleep now (they wake at the next job)."},
    {"_worker_waits", worker_waits, METH_NOARGS,
     "How the workers' waits for a job ended: (spin time in microseconds, [(waits that ended "
     "while spinning, waits that went to sleep, asleep now) for each worker])."},
    {nullptr, nullptr, 0, nullptr},
};

void pool_rest() { rest_after.store(gs.job_generation.load(std::memory_order_acquire), std::memory_order_relaxed); }

int pool_allocate_tables() {
    current_pid = getpid();
    if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
        PyErr_NoMemory();
        return -1;
    }
    // A capacity below 1 refuses every thread count: the table would never be used.
    if (global_max_threads < 1) return 0;
    const auto slots = static_cast<std::uint64_t>(global_max_threads);
    // One slot more than asked leaves room to start the table on a cache line.
    if (slots >= SIZE_MAX / sizeof(worker_slot)) {
        PyErr_NoMemory();
        return -1;
    }
    void* raw = std::calloc(slots + 1, sizeof(worker_slot));
    if (!raw) {
        PyErr_NoMemory();
        return -1;
    }
    const auto aligned = (reinterpret_cast<std::uintptr_t>(raw) + cache_line - 1) & ~(cache_line - 1);
    gs.workers = reinterpret_cast<worker_slot*>(aligned);
    return 0;
}

int init_threads() {
    if (gs.thread_count < 2) return 0;
    if (gs.threads_started && gs.owner_pid == current_pid) return 0;
    gs.job_generation.store(0, std::memory_order_relaxed);
    gs.job_entry.store(0, std::memory_order_relaxed);
    gs.job_finished.store(0, std::memory_order_relaxed);
    const bool own_processors = gs.thread_count <= usable_processors();
    spin_time = std::chrono::microseconds(own_processors ? global_spin_microseconds
                                                         : std::min(global_spin_microseconds, short_spin));

    // Workers inherit the creating thread's mask: with every signal blocked, no signal
    // is ever delivered to a worker.
    sigset_t all, previous;
    if (sigfillset(&all) != 0) signal_mask_failure("ERROR; failed to block signals: sigfillset: %s", errno);
    int rc = pthread_sigmask(SIG_BLOCK, &all, &previous);
    if (rc != 0) signal_mask_failure("ERROR; failed to block signals: pthread_sigmask: %s", rc);
    // Slots 0 .. thread_count - 2 are the workers', the last one the caller's.
    for (int i = 0; i < gs.thread_count - 1; ++i) {
        gs.workers[i].id = i;
        gs.workers[i].iter = nullptr;
        gs.workers[i].waits_spun = gs.workers[i].waits_slept = gs.workers[i].asleep = 0;
        rc = pthread_create(&gs.workers[i].handle, nullptr, th_worker, &gs.workers[i].id);
        if (rc != 0) thread_library_failure("pthread_create", rc);
        pthread_setname_np(gs.workers[i].handle, "tarquil-worker");  // as tools list threads
    }
    rc = pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) signal_mask_failure("ERROR: failed to restore signal mask: pthread_sigmask: %s", rc);

    gs.threads_started = 1;
    gs.owner_pid = current_pid;
    return 0;
}

int tarquil_set_nthreads(int nthreads) {
    if (global_max_threads < static_cast<std::int64_t>(nthreads)) {
        std::fprintf(stderr,
                     "Error.  nthreads cannot be larger than environment variable \"TARQUIL_MAX_THREADS\" (%ld)",
                     static_cast<long>(global_max_threads));
        return -1;
    }
    if (nthreads <= 0) {
        static const char message[] = "Error.  nthreads must be a positive integer";
        std::fwrite(message, 1, sizeof message - 1, stderr);
        return -1;
    }
    if (JobLock::held_here()) {
        // Python code (a signal handler) run while this thread waits for its own job.
        static const char message[] = "Error.  the thread count cannot change while this thread evaluates in parallel";
        std::fwrite(message, 1, sizeof message - 1, stderr);
        return -1;
    }
    // A parallel evaluation in another thread holds job_mutex until its workers are
    // done; the pool changes only between jobs.
    JobLock job;
    const int old = gs.thread_count;
    if (old >= 2 && gs.threads_started && gs.owner_pid == current_pid) stop_workers(old);
    gs.thread_count = nthreads;
    init_threads();
    return old;
}

void pool_entry_check() {
    // With one thread there are no workers to recreate; only a capacity below 1 makes
    // the request visible (it is refused, with its message).
    const bool recreate = gs.thread_count >= 2
                              ? !(gs.threads_started && gs.owner_pid == current_pid)
                              : global_max_threads < 1;
    if (recreate && !JobLock::held_here()) tarquil_set_nthreads(gs.thread_count);
}

JobLock::JobLock() {
    if (pthread_mutex_trylock(&gs.job_mutex) != 0) {
        PyThreadState* ts = PyEval_SaveThread();
        pthread_mutex_lock(&gs.job_mutex);
        PyEval_RestoreThread(ts);
    }
    job_mutex_held = true;
}

JobLock::~JobLock() {
    job_mutex_held = false;
    pthread_mutex_unlock(&gs.job_mutex);
}

bool JobLock::held_here() { return job_mutex_held; }

bool pool_running() {
    return gs.thread_count >= 2 && gs.threads_started && gs.owner_pid == current_pid;
}

void pool_run_job(bool (*stop)(void* ctx), void* ctx) {
    // No worker runs between jobs, so these need no lock; starting the job publishes them.
    th_params.result_code = 0;
    th_params.fp_errors.store(0, std::memory_order_relaxed);
    gs.abort_job.store(0, std::memory_order_relaxed);
    share_out_chunks();
    const std::uint32_t job = open_job();
    if (caller_part(job, stop, ctx)) wait_for_job(job, stop, ctx);
}

}  // namespace tarquil
