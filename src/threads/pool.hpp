// The worker pool: a fixed set of threads that live from one thread-count setting to
// the next and sleep between jobs. A job at a thread count of n has n parties, n - 1
// workers and the caller, which starts at once while the workers wake up. During a job
// every party claims chunks of an iteration range: first from its own share of them,
// then from what is left of the others'. The caller's side of a job (splitting the
// range, copying iterators) is the engine's; the engine also lends the pool its block
// walk and its temporaries through the job record, since the pool sits below it.
#pragma once

#include "base/numpy.hpp"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vm/vm_params.hpp"

namespace tarquil {

// Capacity of the pool: the size of the per-worker table and the largest thread count.
// Set once while the module loads (from TARQUIL_MAX_THREADS, default 64).
extern std::int64_t global_max_threads;

// How long, in microseconds, a worker that has finished a job keeps looking for the next
// one before it sleeps, and the caller of a job for its end. Waking a sleeping thread
// costs far more than a spin (up to milliseconds on a virtual machine), and jobs tend to
// come in runs. Set once while the module loads (from TARQUIL_SPIN_US, default 10 ms).
extern std::int64_t global_spin_microseconds;

inline constexpr std::size_t cache_line = 64;

// What the pool keeps for slot i (worker i, or the caller in the last slot), one cache
// line per slot so that no two parties write the same line while each works through its
// own share: the worker's thread, its index (the address handed to the thread), the
// iterator the slot walks in the current job, and its share of the job's chunks: the
// first iteration of the next one to hand out (moved on atomically, by the owner and,
// once their own shares are out, by the other parties) and the end of the share.
// The worker also counts how its waits for a job ended: found while it spun, or after it
// went to sleep (counted as it goes to sleep, and `asleep` set until it wakes). Only the
// worker writes them, once a wait; they tell tests and tools what the spin did.
struct alignas(cache_line) worker_slot {
    pthread_t handle;
    std::int32_t id;
    NpyIter* iter;
    std::int64_t share_next;
    std::int64_t share_end;
    std::uint32_t waits_spun;
    std::uint32_t waits_slept;
    std::uint32_t asleep;
};
static_assert(sizeof(worker_slot) == cache_line);

// The pool state. Fields that workers write during a job (chunk claims, failure records,
// the start and end of a job) sit on cache lines of their own.
struct global_state {
    // Written only by threads that hold the interpreter lock and job_mutex; workers do
    // not read them.
    std::int32_t thread_count = 1;   // 1 means no workers: evaluation is serial
    std::int32_t threads_started = 0;
    pid_t owner_pid = 0;             // process in which the workers were created

    worker_slot* workers = nullptr;  // global_max_threads slots, allocated at load
    // Workers end when they see the next job open with this set.
    std::atomic<std::int32_t> stop_requested{0};

    // Failure records of the current job.
    alignas(cache_line) pthread_mutex_t claim_mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<std::int32_t> abort_job{0};  // a worker failed; read without the mutex

    // The start and the end of a job. The caller opens job number g by advancing
    // job_generation to g, which wakes the workers. A worker takes part by entering
    // through job_entry (g, an open bit and a count of the workers inside), and closes the
    // entry once it finds no chunk left; the last worker to leave a closed job stores g in
    // job_finished, which wakes the caller. Workers that come late find the entry closed
    // and wait for the next job, so a job never waits for a worker that is slow to wake.
    // Waiters spin for a moment and then sleep until the word they watch changes.
    alignas(cache_line) std::atomic<std::uint32_t> job_generation{0};
    alignas(cache_line) std::atomic<std::uint64_t> job_entry{0};
    alignas(cache_line) std::atomic<std::uint32_t> job_finished{0};

    // Held for a whole parallel evaluation and for a change of the thread count.
    alignas(cache_line) pthread_mutex_t job_mutex = PTHREAD_MUTEX_INITIALIZER;
};
extern global_state gs;

// The engine's pieces that a worker runs (see engine/engine.hpp). A chunk task
// evaluates iterations [start, end) of the job, with the worker's iterator when the job
// walks iterators.
using chunk_task_fn = int (*)(NpyIter* iter, std::int64_t start, std::int64_t end, std::int64_t* reg_steps,
                              const vm_params& params, std::int32_t* pc_error, char** error_message);
using temps_alloc_fn = int (*)(const vm_params& params, char** reg_ptrs, std::int64_t block_len);
using temps_free_fn = void (*)(const vm_params& params, char** reg_ptrs);

// The current job: written by the caller (holding job_mutex) before the job starts, read
// by the workers once it has; workers write only result_code and what the two out
// pointers name, under claim_mutex.
struct thread_data {
    std::int64_t range_start;
    std::int64_t range_end;
    std::int64_t chunk_size;
    vm_params job_params;             // the caller's registers; staged_output is null
    std::int32_t result_code;         // 0, or the last failure recorded in the job
    std::int32_t* pc_error_out;       // the caller's pc_error
    char** error_message_out;         // the caller's message pointer
    bool stage_output;                // every worker stages its output blocks
    bool walks_iterators;             // every worker needs its iterator in its slot
    chunk_task_fn run_chunk;
    temps_alloc_fn get_temps_space;
    temps_free_fn free_temps_space;
    // The floating-point exceptions that the workers' shares raised (fp_error bits of
    // base/fpstatus.hpp); cleared when the job starts, read by the caller after it.
    std::atomic<std::uint32_t> fp_errors;
};
extern thread_data th_params;

// The module functions _set_num_threads and _get_num_threads.
extern PyMethodDef pool_methods[];

// Allocates the per-worker table at module load (after global_max_threads is set);
// 0, or -1 with MemoryError.
int pool_allocate_tables();

// Run at the start of every evaluation: recreates the workers when they were not
// started in this process (after a fork).
void pool_entry_check();

// Creates the thread_count - 1 workers unless they run already; fatal failures end the
// process.
int init_threads();

// Changes the thread count, first waiting for a running parallel evaluation. Returns
// the previous count, or -1 (with a message on standard error) when refused. Called
// with the interpreter lock held.
int tarquil_set_nthreads(int nthreads);

// Holds job_mutex for its lifetime. Taken with the interpreter lock held; the lock is
// released while waiting, so that the holder can finish.
class JobLock {
public:
    JobLock();
    ~JobLock();
    JobLock(const JobLock&) = delete;
    JobLock& operator=(const JobLock&) = delete;
    // Whether this thread holds job_mutex already: Python code run while it waits for a
    // job (a signal handler) must not take it again.
    static bool held_here();
};

// Whether workers of this process wait for jobs; read with job_mutex held.
bool pool_running();

// Runs the job published in th_params: clears the job's failure record, shares out the
// chunks, starts the workers, takes its own part (the last slot) and waits until every
// chunk is done and no worker is inside the job any more. Meanwhile it asks `stop`
// (unless null) now and then whether to abort the job: no party then claims another
// chunk, and the job fails. In a child forked by Python code that `stop` ran, the job fails at once with its
// own message (its workers are in the parent).
// Called with job_mutex held and the interpreter lock released.
void pool_run_job(bool (*stop)(void* ctx), void* ctx);

// Sends the workers that spin after their last job to sleep now, for a caller that has
// other work for the processors (they wake at the next job as from any sleep).
void pool_rest();

}  // namespace tarquil
