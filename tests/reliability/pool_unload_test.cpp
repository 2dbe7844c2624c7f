// Unloading code that keeps a thread pool: dlclose must stop and join the pool's threads (they
// would otherwise sleep on in code that is gone and fault when woken), and a new load of the
// module starts a pool of its own.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

int threads_in_process() {
  int n = 0;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  for (struct dirent *e; (e = readdir(dir)) != nullptr;) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// The thread count once it has settled at `expected` (a joined thread may linger a moment, and
// on a loaded machine or under valgrind a long one: up to 20 s are allowed).
int settled_threads(int expected) {
  int n = threads_in_process();
  for (int k = 0; k < 2000 && n != expected; k++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threads_in_process();
  }
  return n;
}

// The thread count once it has held still for half a second (at most 20 s): a thread just
// joined may still be listed, for long under an emulator, whose own threads come and go too.
int steady_threads() {
  int n = threads_in_process();
  for (int k = 0, same = 0; k < 2000 && same < 50; k++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int now = threads_in_process();
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

TEST(PoolUnload, UnloadingJoinsThePoolAndALaterLoadStartsAnew) {
  // A thread started and joined first: a sanitizer's runtime starts helper threads of its own
  // with the first thread, and those must count as there before.
  std::thread([] {}).join();
  const int before = steady_threads();
  ASSERT_GT(before, 0) << "/proc/self/task cannot be read: this test counts the process's threads "
                          "there (a kernel with /proc mounted)";
  for (int load = 0; load < 3; load++) {
    SCOPED_TRACE(testing::Message() << "load " << load);
    void *module = dlopen(KD_POOL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto all_at_once = (int (*)(int))dlsym(module, "pool_module_all_at_once");
    ASSERT_NE(all_at_once, nullptr);
    ASSERT_EQ(all_at_once(4), 1) << "the pool did not give four threads at once";
    ASSERT_EQ(all_at_once(3), 1);
    EXPECT_EQ(settled_threads(before + 3), before + 3) << "the pool's three workers";
    ASSERT_EQ(dlclose(module), 0);
    void *still = dlopen(KD_POOL_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the module stayed loaded, the test shows nothing";
    if (still) dlclose(still);
    EXPECT_EQ(settled_threads(before), before) << "pool threads outlived the unloaded module";
  }
}

}  // namespace
