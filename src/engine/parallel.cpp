// The parallel engine. Worker 0 walks the caller's iterator, every other worker a copy
// of it; each restricts its iterator to the chunks it claims. The calling thread waits
// for the job with the interpreter lock released and evaluates nothing itself.
#include "engine/parallel.hpp"

#include <cstdint>

#include "base/fpstatus.hpp"
#include "base/limits.hpp"
#include "engine/engine.hpp"
#include "engine/interrupts.hpp"
#include "threads/pool.hpp"

namespace tarquil {
namespace {

// Iterations per chunk: about sixteen chunks per worker, each a whole number of blocks
// (the last chunk of the range excepted).
std::int64_t chunk_size_for(std::int64_t iterations, int workers) {
    const std::int64_t per_round = std::int64_t(workers) * 16 * block_size;
    return block_size * ((iterations - 1 + per_round) / per_round);
}

// The workers' iterators for one job, handed out through the pool's slots and
// released (the copies deallocated) on every path.
class WorkerIterators {
public:
    explicit WorkerIterators(NpyIter* main) { gs.workers[0].iter = main; }
    WorkerIterators(const WorkerIterators&) = delete;
    WorkerIterators& operator=(const WorkerIterators&) = delete;
    ~WorkerIterators() { release(); }

    // Copies for workers 1 .. count - 1; false with NumPy's exception.
    bool copy_for(int count, NpyIter* main) {
        for (; made_ < count; ++made_)
            if (!(gs.workers[made_].iter = NpyIter_Copy(main))) return false;
        return true;
    }
    // Deallocates the copies; false when one of them failed to write back.
    bool release() {
        bool ok = true;
        for (; made_ > 1; --made_) {
            NpyIter*& it = gs.workers[made_ - 1].iter;
            if (it) ok &= NpyIter_Deallocate(it) == NPY_SUCCEED;
            it = nullptr;
        }
        gs.workers[0].iter = nullptr;
        return ok;
    }

private:
    int made_ = 1;
};

// A chunk of an iterator job: the worker's iterator restricted to the chunk, walked.
int iterator_chunk(NpyIter* iter, std::int64_t start, std::int64_t end, std::int64_t* reg_steps,
                   const vm_params& params, std::int32_t* pc_error, char** error_message) {
    if (NpyIter_ResetToIterIndexRange(iter, start, end, error_message) != NPY_SUCCEED) return status_failure;
    return vm_engine_iter_task(iter, reg_steps, params, pc_error, error_message);
}

// Publishes the job for the range [start, end) and runs it with the interpreter lock
// released; the job's status is the result.
int run_job(const vm_params& params, std::int64_t start, std::int64_t end, int workers, bool stage_output,
            bool walks_iterators, chunk_task_fn run_chunk, std::int32_t* pc_error, char** error_message) {
    th_params.range_start = start;
    th_params.range_end = end;
    th_params.chunk_size = chunk_size_for(end - start, workers);
    th_params.job_params = params;
    th_params.job_params.staged_output = nullptr;
    th_params.job_params.should_stop = nullptr;
    th_params.pc_error_out = pc_error;
    th_params.error_message_out = error_message;
    th_params.stage_output = stage_output;
    th_params.walks_iterators = walks_iterators;
    th_params.run_chunk = run_chunk;
    th_params.get_temps_space = get_temps_space;
    th_params.free_temps_space = free_temps_space;

    PyThreadState* ts = PyEval_SaveThread();
    InterruptPoll interrupts(&ts);
    pool_run_job(interrupts.active() ? InterruptPoll::requested_by : nullptr, &interrupts);
    PyEval_RestoreThread(ts);
    // The workers' exceptions become the calling thread's, as if it had done the work.
    fp_raise(th_params.fp_errors.load(std::memory_order_relaxed));
    return th_params.result_code;
}

}  // namespace

bool run_parallel(const vm_params& params, NpyIter* iter, bool stage_output, std::int32_t* pc_error,
                  char** error_message, int* result) {
    if (JobLock::held_here()) return false;  // an evaluation inside another's signal handler
    JobLock job;
    if (!pool_running()) return false;
    const int workers = gs.thread_count;

    npy_intp start, end;
    NpyIter_GetIterIndexRange(iter, &start, &end);
    WorkerIterators iters(iter);
    if (!iters.copy_for(workers, iter)) {
        *result = status_failure;
        return true;
    }
    *result = run_job(params, start, end, workers, stage_output, true, iterator_chunk, pc_error, error_message);
    if (!iters.release() && *result == status_ok) *result = status_failure;
    return true;
}

bool run_parallel_range(const vm_params& params, std::int64_t size, bool stage_output, std::int32_t* pc_error,
                        char** error_message, int* result) {
    if (JobLock::held_here()) return false;
    JobLock job;
    if (!pool_running()) return false;
    *result = run_job(params, 0, size, gs.thread_count, stage_output, false, vm_engine_range_task, pc_error,
                      error_message);
    return true;
}

}  // namespace tarquil
