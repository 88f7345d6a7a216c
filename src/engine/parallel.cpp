// The parallel engine. Slot 0 walks the caller's iterator, every other slot a copy of
// it; each party restricts its iterator to the chunks it claims. The calling thread
// takes part in the job (the pool's last slot) with the interpreter lock released.
#include "engine/parallel.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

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
// released; the job's status is the result. A chunk size of 0 takes the element-wise
// one.
int run_job(const vm_params& params, std::int64_t start, std::int64_t end, int workers, bool stage_output,
            bool walks_iterators, chunk_task_fn run_chunk, std::int32_t* pc_error, char** error_message,
            std::int64_t chunk_size = 0) {
    th_params.range_start = start;
    th_params.range_end = end;
    th_params.chunk_size = chunk_size > 0 ? chunk_size : chunk_size_for(end - start, workers);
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
    pool_run_job(interrupts.active() ? InterruptPoll::requested_seldom_by : nullptr, &interrupts);
    PyEval_RestoreThread(ts);
    // The workers' exceptions become the calling thread's, as if it had done the work.
    fp_raise(th_params.fp_errors.load(std::memory_order_relaxed));
    return th_params.result_code;
}

// ---------------------------------------------------------------------------
// Axis reductions

// The second iterator of every worker in a reduction job, in the order of the pool's
// slots: worker i walks the pair (gs.workers[i].iter, partners[i]). Set for the length
// of one job, which job_mutex makes the only one.
struct ReductionPartners {
    NpyIter* const* partners = nullptr;
    int count = 0;
};
ReductionPartners reduction_partners;

// A chunk task sees the slot's iterator; its partner sits at the same slot index.
NpyIter* partner_of(NpyIter* iter) {
    for (int i = 0; i < reduction_partners.count; ++i)
        if (gs.workers[i].iter == iter) return reduction_partners.partners[i];
    return nullptr;
}

// Output positions [start, end) of an outer-mode reduction: for every position along
// the reduced axis, in order, the main iterator restricted to the chunk is reset to that
// position and walked, folding value j into output element j.
int outer_reduction_chunk(NpyIter* main, std::int64_t start, std::int64_t end, std::int64_t* reg_steps,
                          const vm_params& params, std::int32_t* pc_error, char** error_message) {
    NpyIter* along = partner_of(main);
    if (!along) return status_failure;
    if (NpyIter_ResetToIterIndexRange(main, start, end, error_message) != NPY_SUCCEED) return status_failure;
    if (NpyIter_Reset(along, error_message) != NPY_SUCCEED) return status_failure;
    NpyIter_IterNextFunc* next = NpyIter_GetIterNext(along, error_message);
    if (!next) return status_failure;
    char** base = NpyIter_GetDataPtrArray(along);
    do {
        if (NpyIter_ResetBasePointers(main, base, error_message) != NPY_SUCCEED) return status_failure;
        const int status = vm_engine_outer_axis_task(main, reg_steps, params, pc_error, error_message);
        if (status < 0) return status;
    } while (next(along));
    return status_ok;
}

// Output positions [start, end) of an inner-mode reduction: the main iterator steps
// through them one at a time, and from each the partner runs along the reduced axis.
int inner_reduction_chunk(NpyIter* main, std::int64_t start, std::int64_t end, std::int64_t* reg_steps,
                          const vm_params& params, std::int32_t* pc_error, char** error_message) {
    NpyIter* along = partner_of(main);
    if (!along) return status_failure;
    if (NpyIter_ResetToIterIndexRange(main, start, end, error_message) != NPY_SUCCEED) return status_failure;
    NpyIter_IterNextFunc* next = NpyIter_GetIterNext(main, error_message);
    if (!next) return status_failure;
    char** base = NpyIter_GetDataPtrArray(main);
    do {
        if (NpyIter_ResetBasePointers(along, base, error_message) != NPY_SUCCEED) return status_failure;
        const int status = vm_engine_iter_task(along, reg_steps, params, pc_error, error_message);
        if (status < 0) return status;
    } while (next(main));
    return status_ok;
}

// Output positions per chunk. In outer mode every chunk resets its iterators once per
// position of the reduced axis, so chunks are few and large: two per worker. In inner
// mode the resets are per output element anyway, and sixteen chunks per worker balance
// the load. Chunks of more than one position cover whole cache lines of results.
std::int64_t reduction_chunk_size(std::int64_t positions, int workers, bool outer) {
    const std::int64_t per_worker = outer ? 8 : 16;
    const std::int64_t chunks = std::int64_t(workers) * per_worker;
    const std::int64_t size = (positions + chunks - 1) / chunks;
    return outer ? (size + 63) / 64 * 64 : std::max<std::int64_t>(1, size);
}

// The axis walk of the running job (job_mutex makes it the only one).
const AxisWalk* current_axis_walk = nullptr;

int axis_walk_chunk(NpyIter*, std::int64_t start, std::int64_t end, std::int64_t* reg_steps,
                    const vm_params& params, std::int32_t* pc_error, char**) {
    return vm_engine_axis_task(*current_axis_walk, start, end, reg_steps, params, pc_error);
}

// Output positions per chunk of an axis walk. In inner mode about sixteen chunks per
// worker, of whole groups of reduction_lanes positions (which fold side by side) when
// every worker still gets two groups. In outer mode every chunk reads a run of each row
// of the reduced axis, and the longer the runs the better the memory streams: about two
// chunks per worker, each of whole cache lines of results. Whole groups of positions go
// out about eight to a worker, so that the workers' shares (which stay the same from
// call to call, and with them what each worker's caches hold) are about even.
std::int64_t axis_chunk_size(const AxisWalk& walk, int workers, std::int64_t result_itemsize, bool by_rows) {
    const std::int64_t chunks = std::int64_t(workers) * (walk.outer ? 2 : 16);
    const std::int64_t size = std::max<std::int64_t>(1, (walk.positions + chunks - 1) / chunks);
    // Groups of positions go out whole when every worker still gets whole groups (a
    // group's values lie together), and when the walk would fold whole groups a few rows
    // at a time and the work is small: rows of parts of such a group are runs of a few
    // values each, slower on several threads than the whole group on one.
    constexpr std::int64_t small_work = std::int64_t(1) << 17;  // values
    const std::int64_t groups = walk.positions / walk.group;
    const std::int64_t group_chunks = std::int64_t(workers) * 8;
    if (walk.outer && ((walk.group < walk.positions && groups >= workers) ||
                       (by_rows && walk.positions * walk.length <= small_work)))
        return (groups + group_chunks - 1) / group_chunks * walk.group;
    if (walk.outer) {
        const std::int64_t item = std::max<std::int64_t>(1, result_itemsize);
        const std::int64_t line = std::max<std::int64_t>(1, std::int64_t(cache_line) / item);
        return (size + line - 1) / line * line;
    }
    constexpr std::int64_t W = reduction_lanes;
    if (walk.positions >= 2 * W * workers) return (size + W - 1) / W * W;
    return size;
}

}  // namespace

bool run_parallel_axis(const vm_params& params, const AxisWalk& walk, std::int32_t* pc_error,
                       char** error_message, int* result) {
    if (JobLock::held_here()) return false;
    JobLock job;
    if (!pool_running()) return false;
    const int workers = gs.thread_count;
    const std::int64_t chunk =
        axis_chunk_size(walk, workers, params.reg_itemsizes[0], rows_follow_each_other(walk, params));
    if (chunk >= walk.positions) return false;  // one chunk: the caller alone, serially
    current_axis_walk = &walk;
    *result = run_job(params, 0, walk.positions, workers, false, false, axis_walk_chunk, pc_error, error_message,
                      chunk);
    current_axis_walk = nullptr;
    return true;
}

bool run_parallel_reduction(const vm_params& params, NpyIter* main, NpyIter* along, bool outer,
                            std::int32_t* pc_error, char** error_message, int* result) {
    if (JobLock::held_here()) return false;
    JobLock job;
    if (!pool_running()) return false;
    const int workers = gs.thread_count;

    npy_intp start, end;
    NpyIter_GetIterIndexRange(main, &start, &end);
    if (end - start < 2) return false;
    WorkerIterators iters(main);
    const int count = workers;
    std::vector<NpyIter*> partners(count, nullptr);
    partners[0] = along;
    int made = 1;
    bool ok = iters.copy_for(count, main);
    for (; ok && made < count; ++made)
        if (!(partners[made] = NpyIter_Copy(along))) ok = false;
    if (ok) {
        reduction_partners = {partners.data(), count};
        *result = run_job(params, start, end, workers, false, true,
                          outer ? outer_reduction_chunk : inner_reduction_chunk, pc_error, error_message,
                          reduction_chunk_size(end - start, workers, outer));
        reduction_partners = {};
    } else {
        *result = status_failure;
    }
    for (int i = made - 1; i >= 1; --i)
        if (partners[i] && NpyIter_Deallocate(partners[i]) != NPY_SUCCEED && *result == status_ok)
            *result = status_failure;
    if (!iters.release() && *result == status_ok) *result = status_failure;
    return true;
}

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
