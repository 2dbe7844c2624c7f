// Worker threads for construction and batch searches.
//
// Work is split into tasks whose results do not depend on which thread runs them or in which
// order, so every output is the same for any thread count. A worker never calls into the host:
// it only reads its inputs and writes its own part of the outputs; whatever must be printed or
// raised is left to the calling thread once all workers have stopped.
#ifndef KD_CORE_WORKERS_H
#define KD_CORE_WORKERS_H

#include <stddef.h>

// The most threads a call may use: TESSARY_THREADS when it holds a whole number >= 1 in digits
// alone, else (unset, empty or anything else, such as "0", "abc", "4x" or "2.5") the number of
// CPUs this process may run on (its affinity mask, so taskset and container limits count). Read
// at every call, never more than KD_MAX_THREADS.
const int KD_MAX_THREADS = 256;
int configured_threads(void);

// Threads for a job of `items` units when each thread should have at least `min_items` of
// them: configured_threads(), but no more than items / min_items, and at least 1. Small jobs
// thus stay on the calling thread.
int worker_count(size_t items, size_t min_items);

// Runs task(ctx, k) once for every k in 0 .. tasks-1, on the calling thread and up to
// threads - 1 workers of the process's pool, each taking the next k from a shared counter. The
// pool is started on first use, grows to what a call asks, and starts anew in a child made by
// fork. A thread that cannot be started is not an error: its share runs on the threads that
// exist. A task may itself call run_tasks. Returns once every task has run. `task` must not
// throw.
void run_tasks(int threads, int tasks, void (*task)(void *ctx, int k), void *ctx);

template <typename F>
void run_tasks(int threads, int tasks, F &f) {
  run_tasks(threads, tasks, [](void *ctx, int k) { (*(F *)ctx)(k); }, &f);
}

#endif
