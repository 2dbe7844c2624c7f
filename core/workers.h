// Worker threads for construction and batch searches.
//
// Work is split into tasks whose results do not depend on which thread runs them or in which
// order, so every output is the same for any thread count. A worker never calls into the host:
// it only reads its inputs and writes its own part of the outputs; whatever must be printed or
// raised is left to the calling thread once all workers have stopped.
#ifndef KD_CORE_WORKERS_H
#define KD_CORE_WORKERS_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>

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

// run_tasks for a caller that has nothing left to do once its tasks are done (the sides of a
// split, say): while its last tasks run on other threads it takes tasks of other open calls
// instead of sleeping. That delays its own return, so it suits only callers whose return
// nothing else waits on. A thread helps inside at most a few such calls at once, which bounds
// the depth its stack grows to.
void run_tasks_helping(int threads, int tasks, void (*task)(void *ctx, int k), void *ctx);

template <typename F>
void run_tasks_helping(int threads, int tasks, F &f) {
  run_tasks_helping(threads, tasks, [](void *ctx, int k) { (*(F *)ctx)(k); }, &f);
}

// Whether a task offered now (a run_tasks call of `threads` threads) would likely be taken by a
// thread that has nothing to do: a hint for splitting work further only while threads idle.
bool worker_idle(int threads);

// --- pieces of a range ---------------------------------------------------------------------------
// Pieces a pass over one range is cut into when it runs on several threads: a few per thread,
// so that a slow thread (on a busy machine, one that is not running) holds up little.
const int MAX_PIECES = 256;
inline int pieces_for(int threads) { return std::min(4 * threads, MAX_PIECES); }

// Where piece k of `pieces` starts in a range of n entries (64-bit products on 32-bit builds).
inline ptrdiff_t piece_start(ptrdiff_t n, int k, int pieces) {
  return (ptrdiff_t)((int64_t)n * k / pieces);
}

// Runs f(k, from, to) for every piece k of `pieces` equal pieces of [a, a+n), on up to
// `threads` threads.
template <typename F>
void run_pieces(int threads, int pieces, ptrdiff_t a, ptrdiff_t n, F f) {
  auto run = [&](int k) { f(k, a + piece_start(n, k, pieces), a + piece_start(n, k + 1, pieces)); };
  run_tasks(threads, pieces, run);
}

// The same cut into pieces_for(threads) pieces, or one piece on the calling thread.
template <typename F>
void for_pieces(int threads, ptrdiff_t a, ptrdiff_t n, F f) {
  if (threads <= 1) {
    f(0, a, a + n);
    return;
  }
  run_pieces(threads, pieces_for(threads), a, n, f);
}

#endif
