// The thread count read from TESSARY_THREADS, and the pool behind run_tasks: every task runs
// once, also when tasks call run_tasks themselves; a call gets as many threads as it asks for at
// once, from threads that stay for later calls; a child made by fork gets threads of its own.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kdtree.h"
#include "platform.h"
#include "support.h"
#include "workers.h"

namespace {

using kdtest::ThreadsSetting;

TEST(ConfiguredThreads, WholeNumbersInDigitsCountAnythingElseMeansTheDefault) {
  const int cpus = process_cpu_count() < KD_MAX_THREADS ? process_cpu_count() : KD_MAX_THREADS;
  const struct {
    const char *value;
    int threads;
  } cases[] = {{nullptr, cpus}, {"", cpus},     {"0", cpus},    {"abc", cpus}, {"4x", cpus},
               {"2.5", cpus},   {"-3", cpus},   {" 4", cpus},   {"4 ", cpus},  {"+4", cpus},
               {"00", cpus},    {"1", 1},       {"7", 7},       {"007", 7},    {"256", 256},
               {"257", 256},    {"99999999999999999999999", 256}};
  for (const auto &c : cases) {
    ThreadsSetting setting(c.value);
    EXPECT_EQ(configured_threads(), c.threads) << "TESSARY_THREADS=" << (c.value ? c.value : "(unset)");
  }
}

long thread_id() { return (long)syscall(SYS_gettid); }

TEST(RunTasks, EveryTaskRunsOnceForAnyThreadCount) {
  const struct {
    int threads, tasks;
  } cases[] = {{1, 1}, {1, 50}, {4, 1}, {4, 3}, {4, 4}, {4, 1000}, {16, 7}, {300, 2000}, {0, 5}};
  for (const auto &c : cases) {
    std::vector<std::atomic<int>> runs(c.tasks);
    auto task = [&runs](int k) { runs[k]++; };
    run_tasks(c.threads, c.tasks, task);
    for (int k = 0; k < c.tasks; k++)
      ASSERT_EQ(runs[k].load(), 1) << c.threads << " threads, " << c.tasks << " tasks, task " << k;
  }
}

// Construction's first levels call run_tasks from inside tasks, which must neither wait for one
// another nor lose work.
TEST(RunTasks, TasksMayRunTasksOfTheirOwn) {
  const int outer = 6, inner = 500;
  std::vector<std::atomic<int>> runs(outer * inner);
  auto task = [&runs](int o) {
    auto part = [&runs, o](int i) { runs[o * inner + i]++; };
    run_tasks(4, inner, part);
  };
  for (int round = 0; round < 20; round++) {
    for (auto &r : runs) r = 0;
    run_tasks(3, outer, task);
    for (int k = 0; k < outer * inner; k++) ASSERT_EQ(runs[k].load(), 1) << "round " << round;
  }
}

// Splits forked the way construction forks them: each task halves its part and hands both
// halves to run_tasks_helping, whose callers run other calls' tasks while they wait, beside
// plain calls in the same tree. Every leaf must run once, whatever thread ends up with it.
void fork_halves(int from, int to, std::vector<std::atomic<int>> &runs) {
  if (to - from == 1) {
    if (from % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));  // uneven sides
    runs[from]++;
    return;
  }
  if (to - from <= 8) {
    auto each = [&](int k) { runs[from + k]++; };
    run_tasks(3, to - from, each);
    return;
  }
  const int mid = from + (to - from) / 2;
  auto side = [&](int k) { k == 0 ? fork_halves(from, mid, runs) : fork_halves(mid, to, runs); };
  run_tasks_helping(2, 2, side);
}

TEST(RunTasks, HelpingCallersLoseNoTaskAndRunNoneTwice) {
  const int leaves = 3000;
  std::vector<std::atomic<int>> runs(leaves);
  for (int round = 0; round < 10; round++) {
    for (auto &r : runs) r = 0;
    auto top = [&](int k) { fork_halves(k * leaves / 4, (k + 1) * leaves / 4, runs); };
    run_tasks_helping(4, 4, top);
    for (int k = 0; k < leaves; k++)
      ASSERT_EQ(runs[k].load(), 1) << "round " << round << ", leaf " << k;
  }
}

// Each task waits until `threads` of them run at once: true when they did, false after a few
// seconds (a call that got fewer threads than it asked for).
bool all_at_once(int threads, std::set<long> *ids) {
  std::atomic<int> arrived(0);
  std::atomic<bool> timed_out(false);
  std::mutex lock;
  auto task = [&](int) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (ids) ids->insert(thread_id());
    }
    arrived++;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < threads && !timed_out) {
      if (std::chrono::steady_clock::now() > until) timed_out = true;
      std::this_thread::yield();
    }
  };
  run_tasks(threads, threads, task);
  return !timed_out;
}

// The process's threads, by id.
std::set<long> process_threads() {
  std::set<long> ids;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent *e = readdir(dir))
    if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
  closedir(dir);
  return ids;
}

// The threads are started once and serve later calls, also calls asking for fewer; a call asking
// for more starts only the ones missing. Earlier tests in the same process may have left a
// larger pool, so the process's threads are compared, not a count.
TEST(RunTasks, ThreadsAreStartedOnceAndServeLaterCalls) {
  ASSERT_TRUE(all_at_once(4, nullptr));
  const std::set<long> pool = process_threads();
  ASSERT_FALSE(pool.empty());
  std::set<long> ids;
  for (int round = 0; round < 20; round++) ASSERT_TRUE(all_at_once(4, &ids)) << "round " << round;
  ASSERT_TRUE(all_at_once(2, &ids));
  EXPECT_EQ(process_threads(), pool) << "threads were started anew for a call";
  for (long id : ids) EXPECT_EQ(pool.count(id), 1u) << "a task ran on a thread not in the pool";
  ASSERT_TRUE(all_at_once(6, nullptr));
  EXPECT_LE(process_threads().size(), pool.size() + 2) << "more threads started than were missing";
}

// The hint that a task offered now would find a thread with nothing to do: never for a call on
// one thread or one allowed fewer threads than the pool holds, and soon once a call's workers
// have gone back to sleep.
TEST(WorkerIdle, OnlyForCallsThePoolFitsOnceAWorkerSleeps) {
  EXPECT_FALSE(worker_idle(1));
  ASSERT_TRUE(all_at_once(4, nullptr));  // at least three workers, asleep once it returns
  EXPECT_FALSE(worker_idle(2)) << "a task offered could run on more threads than allowed";
  bool idle = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(idle = worker_idle(KD_MAX_THREADS)) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_TRUE(idle) << "no worker counted asleep after its call";
}

bool under_thread_sanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// A child made by fork has none of the parent's threads: its calls must still get all the
// threads they ask for (a pool of its own), and its exit must not wait for the parent's threads.
TEST(RunTasks, AForkedChildStartsThreadsOfItsOwn) {
  if (under_thread_sanitizer()) GTEST_SKIP() << "the thread checker stops a forked child's threads";
  ASSERT_TRUE(all_at_once(4, nullptr));  // the parent's pool is up
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = all_at_once(4, nullptr) && all_at_once(3, nullptr);
    if (ok && fork() == 0) std::exit(all_at_once(4, nullptr) ? 0 : 1);  // and a grandchild
    int status = 0;
    ok = ok && wait(&status) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::exit(ok ? 0 : 1);  // exit() runs the destructors: the child's pool is stopped
  }
  int status = 0;
  pid_t ended = 0;
  for (int waited = 0; waited < 300 && (ended = waitpid(child, &status, WNOHANG)) == 0; waited++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child hung";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(all_at_once(4, nullptr)) << "the parent's pool after the fork";
}

// Work run aside while the calling thread calls the host: on a thread of its own, where it may
// use the workers, and done once aside_wait returns; with one thread allowed, on the calling
// thread before aside_begin returns. Waiting with nothing running returns at once.
TEST(Aside, RunsBesideTheCallerOrHereWithOneThread) {
  for (const char *threads : {"1", "4"}) {
    ThreadsSetting setting(threads);
    struct Work {
      long caller, ran_on = 0;
      std::atomic<int> tasks{0};
      void operator()() {
        ran_on = thread_id();
        auto task = [this](int) { tasks++; };
        run_tasks(4, 100, task);
      }
    } work;
    work.caller = thread_id();
    aside_job job = {nullptr};
    aside_begin(&job, work);
    if (std::string(threads) == "1") {
      EXPECT_EQ(job.thread, nullptr);
      EXPECT_EQ(work.ran_on, work.caller);
    }
    aside_wait(&job);
    EXPECT_EQ(job.thread, nullptr);
    EXPECT_EQ(work.tasks.load(), 100) << threads;
    if (std::string(threads) == "4") {
      EXPECT_NE(work.ran_on, work.caller);
    }
    aside_wait(&job);
  }
}

}  // namespace
