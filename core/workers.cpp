// Worker threads: the thread count, and one pool of threads per process (per copy of the core:
// each plug-in has its own) that every run_tasks call shares.
//
// Starting a thread costs tens to hundreds of microseconds, and construction alone calls
// run_tasks dozens of times, so threads are started once, on first use, and then sleep until a
// call has work for them. The pool grows when a call asks for more threads than it has (a raised
// TESSARY_THREADS); a call that asks for fewer uses only that many, the rest sleep on.
//
// What hosts do to a process the pool must survive:
// - fork: the child has only the forking thread, and the pool's lock may be held by a thread that
//   is not there. The pool records the process that started it; a call in another process
//   leaves that record untouched and starts a pool of its own.
// - unloading (`clear mex`): the pool is stopped and its threads joined by this module's
//   destructor, so no thread is left running code that is gone.
// - a thread that cannot be started: the call runs with those that exist (on the calling thread
//   alone if need be), and a later call tries again.
#include "workers.h"

#include "kd_assert.h"
#include "platform.h"

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

int configured_threads(void) {
  // Digits only: anything else ("0", "abc", "4x", "2.5", "-3", " 4") means the default.
  char text[64];
  if (read_environment("TESSARY_THREADS", text, sizeof text)) {
    const char *c = text;
    long n = 0;
    for (; *c >= '0' && *c <= '9'; c++) {
      n = 10 * n + (*c - '0');
      if (n > KD_MAX_THREADS) n = KD_MAX_THREADS;  // also keeps a long run of digits in range
    }
    if (*c == '\0' && n >= 1) return (int)n;
  }
  int n = process_cpu_count();
  return n < KD_MAX_THREADS ? n : KD_MAX_THREADS;
}

int worker_count(size_t items, size_t min_items) {
  size_t most = min_items > 0 ? items / min_items : items;
  int n = configured_threads();
  if ((size_t)n > most) n = (int)most;
  return n >= 1 ? n : 1;
}

namespace {

// One run_tasks call: the caller and the workers that join take its tasks from `next`. It lives
// on the caller's stack; all but `next` and the task's own data are guarded by the pool's lock.
struct job {
  void (*task)(void *ctx, int k);
  void *ctx;
  int tasks;
  std::atomic<int> next;
  int seats;    // workers that may still join
  int running;  // workers in it now
  job *later;   // the next open job
};

void work_on(job &j) {
  for (int k; (k = j.next.fetch_add(1, std::memory_order_relaxed)) < j.tasks;) j.task(j.ctx, k);
}

struct pool {
  long pid;  // the process whose threads these are
  std::mutex lock;
  std::condition_variable wake;  // a job has seats, or the pool stops
  std::condition_variable left;  // a worker has left a job
  // Jobs with free seats, newest first. A task may itself call run_tasks (construction splits
  // its first levels that way), so several jobs can be open at once.
  job *open = NULL;
  bool stopping = false;
  int helpers = 0;  // callers of run_tasks_helping waiting for their workers, who would help
  // Workers asleep and helpers waiting: threads that would take a task offered now. Read
  // without the lock, as a hint.
  std::atomic<int> idle{0};
  bool left_to_exit = false;  // the module is pinned: its threads end with the process
  int started = 0;
  std::thread workers[KD_MAX_THREADS - 1];
  pool *stale;  // the pool of the process this one was forked from: no thread of it is here

  pool(long id, pool *parent) : pid(id), stale(parent) {}
};

// The newest open job that still has tasks to take, with a seat taken in it; null when there is
// none. Jobs whose tasks are all taken are closed on the way. Called with the lock held.
job *take_seat(pool *p) {
  for (job *j; (j = p->open) != NULL;) {
    KD_ASSERT(j->seats > 0);
    if (j->next.load(std::memory_order_relaxed) >= j->tasks) {  // all taken: nothing to join
      p->open = j->later;
      j->seats = 0;
      continue;
    }
    if (--j->seats == 0) p->open = j->later;
    j->running++;
    return j;
  }
  return NULL;
}

// Runs the tasks of a job whose seat the caller took; the lock is held before and after.
void sit_in(pool *p, job *j, std::unique_lock<std::mutex> &hold) {
  hold.unlock();
  work_on(*j);
  hold.lock();
  if (--j->running == 0) p->left.notify_all();
}

void serve(pool *p) {
  std::unique_lock<std::mutex> hold(p->lock);
  for (;;) {
    if (p->stopping) return;
    job *j = take_seat(p);
    if (j != NULL) {
      sit_in(p, j, hold);
      continue;
    }
    p->idle.fetch_add(1, std::memory_order_relaxed);
    p->wake.wait(hold);
    p->idle.fetch_sub(1, std::memory_order_relaxed);
  }
}

// This process's pool. Null when there is none and none can be had (no memory): callers then
// run on the calling thread.
std::atomic<pool *> current(nullptr);
// Pools copied from a parent by fork, kept reachable once their successor is gone: their memory
// belongs to threads of another process and is never freed here.
pool *abandoned = NULL;

pool *current_pool() {
  long pid = process_id();
  pool *p = current.load(std::memory_order_acquire);
  if (p != NULL && p->pid == pid) return p;
  pool *fresh = new (std::nothrow) pool(pid, p);
  if (fresh == NULL) return NULL;
  if (current.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another thread of this process made one first: p is that one now
  return p != NULL && p->pid == pid ? p : NULL;
}

// Starts workers until there are `wanted` (or one cannot be started). Called with the lock held.
void grow(pool *p, int wanted) {
  // Where the module cannot join its threads while it unloads, it stays loaded once it has any.
  if (p->started == 0 && wanted > 0) p->left_to_exit = pin_module_while_threads_run();
  while (p->started < wanted) {
    try {
      p->workers[p->started] = std::thread(serve, p);
    } catch (...) {  // no thread (or no memory for one): the others take its share
      return;
    }
    p->started++;
  }
}

void unlink_job(pool *p, job *j) {
  for (job **at = &p->open; *at != NULL; at = &(*at)->later) {
    if (*at == j) {
      *at = j->later;
      return;
    }
  }
}

// Stops this process's pool and joins its threads: run when the module is unloaded or the
// process exits, once no call is running.
void stop_pool() {
  pool *p = current.exchange(nullptr, std::memory_order_acq_rel);
  if (p == NULL) return;
  if (p->pid != process_id()) {  // a forked child that never ran a threaded call
    abandoned = p;
    return;
  }
  if (p->left_to_exit) {  // the module stays loaded, so this runs at exit: the system ends them
    abandoned = p;
    return;
  }
  {
    std::lock_guard<std::mutex> hold(p->lock);
    p->stopping = true;
  }
  p->wake.notify_all();
  for (int k = 0; k < p->started; k++) p->workers[k].join();
  abandoned = p->stale;
  delete p;
}

struct pool_stopper {
  ~pool_stopper() { stop_pool(); }
} stopper;

// How many run_tasks_helping calls this thread is inside while it helps: each help adds the
// frames of another task to its stack, so it stops helping at HELP_DEPTH.
const int HELP_DEPTH = 2;
thread_local int helping = 0;

void run_tasks_in(int threads, int tasks, void (*task)(void *ctx, int k), void *ctx, bool help) {
  if (threads > tasks) threads = tasks;
  if (threads > KD_MAX_THREADS) threads = KD_MAX_THREADS;
  job j;
  j.task = task;
  j.ctx = ctx;
  j.tasks = tasks;
  j.next.store(0, std::memory_order_relaxed);
  j.seats = 0;
  j.running = 0;
  j.later = NULL;
  pool *p = threads > 1 ? current_pool() : NULL;
  if (p == NULL) {
    work_on(j);
    return;
  }
  int seats;
  bool helpers;
  {
    std::lock_guard<std::mutex> hold(p->lock);
    grow(p, threads - 1);
    seats = threads - 1 < p->started ? threads - 1 : p->started;
    j.seats = seats;
    if (seats > 0) {
      j.later = p->open;
      p->open = &j;
    }
    helpers = seats > 0 && p->helpers > 0;
  }
  if (seats == 1) p->wake.notify_one();
  else if (seats > 1) p->wake.notify_all();
  if (helpers) p->left.notify_all();
  work_on(j);
  // Every task has been taken: no worker may join any more, and those that did are waited for.
  std::unique_lock<std::mutex> hold(p->lock);
  if (j.seats > 0) unlink_job(p, &j);
  j.seats = 0;
  help = help && helping < HELP_DEPTH;
  while (j.running > 0) {
    job *other = help ? take_seat(p) : NULL;
    if (other != NULL) {
      helping++;
      sit_in(p, other, hold);
      helping--;
      continue;
    }
    p->helpers += help;
    p->idle.fetch_add(help, std::memory_order_relaxed);
    p->left.wait(hold);
    p->idle.fetch_sub(help, std::memory_order_relaxed);
    p->helpers -= help;
  }
}

}  // namespace

bool worker_idle(int threads) {
  pool *p = current.load(std::memory_order_acquire);
  if (threads <= 1 || p == NULL || p->idle.load(std::memory_order_relaxed) == 0) return false;
  if (p->pid != process_id()) return false;
  // A pool grown by an earlier call beyond `threads` would let a task offered now run on more
  // threads than this call may use.
  std::lock_guard<std::mutex> hold(p->lock);
  return p->started <= threads - 1;
}

void run_tasks(int threads, int tasks, void (*task)(void *ctx, int k), void *ctx) {
  run_tasks_in(threads, tasks, task, ctx, false);
}

void run_tasks_helping(int threads, int tasks, void (*task)(void *ctx, int k), void *ctx) {
  run_tasks_in(threads, tasks, task, ctx, true);
}
