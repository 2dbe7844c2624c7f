// A module holding nothing but the core's thread pool, for the unload test: unlike a plug-in it
// never pins itself, so dlclose really unloads it.
#include <atomic>
#include <chrono>
#include <thread>

#include "workers.h"

// Runs `threads` tasks that each wait until all of them run at once: returns 1 when they did
// (the pool gave every thread asked for), 0 after a few seconds without.
extern "C" __attribute__((visibility("default"))) int pool_module_all_at_once(int threads) {
  std::atomic<int> arrived(0);
  std::atomic<bool> timed_out(false);
  auto task = [&](int) {
    arrived++;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() < threads && !timed_out) {
      if (std::chrono::steady_clock::now() > until) timed_out = true;
      std::this_thread::yield();
    }
  };
  run_tasks(threads, threads, task);
  return timed_out ? 0 : 1;
}
