// Process-wide state of the worker pool. Until worker threads are built in, the pool
// has one thread (the caller's) and every evaluation runs serially.
#pragma once

#include <Python.h>

namespace tarquil {

struct global_state {
    int thread_count = 1;  // threads that evaluate; 1 means serial evaluation
};
extern global_state gs;

// The module functions of the pool.
extern PyMethodDef pool_methods[];

// Allocates the per-thread tables at module load; 0, or -1 with an exception.
int pool_allocate_tables();

// Run at the start of every evaluation: readies the pool for this process.
void pool_entry_check();

}  // namespace tarquil
