// Worker threads: the thread count and a task loop shared by the calling thread and its helpers.
#include "workers.h"

#include "platform.h"

#include <stdlib.h>

#include <atomic>
#include <thread>

int configured_threads(void) {
  char text[64];
  if (read_environment("TESSARY_THREADS", text, sizeof text)) {
    char *end = NULL;
    long n = strtol(text, &end, 10);
    if (*end == '\0' && n >= 1) return n < KD_MAX_THREADS ? (int)n : KD_MAX_THREADS;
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

void run_tasks(int threads, int tasks, void (*task)(void *ctx, int k), void *ctx) {
  if (threads > tasks) threads = tasks;
  if (threads > KD_MAX_THREADS) threads = KD_MAX_THREADS;
  std::atomic<int> next(0);
  auto work = [&] {
    for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) task(ctx, k);
  };
  std::thread helpers[KD_MAX_THREADS];
  int started = 0;
  for (; started < threads - 1; started++) {
    try {
      helpers[started] = std::thread(work);
    } catch (...) {  // no thread (or no memory for one): the others take its share
      break;
    }
  }
  work();
  for (int k = 0; k < started; k++) helpers[k].join();
}
