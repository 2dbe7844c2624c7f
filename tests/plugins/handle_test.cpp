// Tree handles across the two plug-ins in one process: a live handle works in both, a released
// one is refused by both, and no other number is ever taken for a tree (or read as one).
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "plugin_util.h"
#ifndef _WIN32
#include "../core/vm_readv_refusal.h"
#endif

namespace kdtest {
namespace {

using testhost::data;
using testhost::make_empty;
using testhost::make_scalar;

double as_handle(const void *p) { return (double)(intptr_t)p; }

// A tree from tessary is searched by orbisk; released by tessary, its handle is stale in both.
TEST(Handles, SharedAndReleasedAcrossPlugins) {
  Matrix ref = from_rows({{0, 0, 0}, {1, 0, 0}, {0, 2, 0}});
  double h = keep_tree(ref);
  ASSERT_NE(h, 0.0);
  EXPECT_EQ(h, std::trunc(h));
  Matrix handle = make_scalar(h), q = from_rows({{0.9, 0, 0}}), lim = make_scalar(1.0);
  CallResult o = orbisk(3, {handle.get(), q.get(), lim.get()});
  ASSERT_FALSE(o.failed) << o.error;
  std::vector<double> rows = data(o.output(2));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<double>{1, 2}));
  EXPECT_EQ(release_tree(h), "");
  expect_rejected_by_both(h, "released");
  // Releasing again is refused too, not a second free.
  EXPECT_EQ(release_tree(h), TESSARY_HANDLE_MSG);
}

// Numbers that are not the handle of a live tree: each is refused by both plug-ins with their
// own messages, and the live trees involved stay usable.
TEST(Handles, GarbageIsRefusedByBoth) {
  Matrix ref = from_rows({{0, 0, 0}, {1, 1, 1}});
  KeptTree kept(ref);
  ASSERT_NE(kept.handle, 0.0);
  double released = keep_tree(ref);
  ASSERT_EQ(release_tree(released), "");

  // A heap block of ours full of bytes, and a copy of a live tree record's bytes elsewhere.
  std::unique_ptr<unsigned char[]> heap(new unsigned char[256]);
  for (int k = 0; k < 256; k++) heap[k] = (unsigned char)(k * 37 + 11);
  const void *record = (const void *)(intptr_t)kept.handle;
  std::unique_ptr<unsigned char[]> copy(new unsigned char[256]());
  std::memcpy(copy.get(), record, 8 * sizeof(void *));  // the whole record, seal included
  int on_stack = 42;
  const double pointer_limit = std::ldexp(1.0, 8 * (int)sizeof(void *) - 1);

  struct Value {
    const char *name;
    double h;
  };
  std::vector<Value> values = {
      {"NaN", NAN},
      {"+Inf", INFINITY},
      {"-Inf", -INFINITY},
      {"a fraction", 12345.5},
      {"a live handle plus a half", kept.handle + 0.5},
      {"huge", 1e300},
      {"huge negative", -1e300},
      {"just out of pointer range", pointer_limit},
      {"just below pointer range", -pointer_limit - 4096},
      {"negative", -4096},
      {"minus one", -1},
      {"one", 1},
      {"the first page", 4096},
      {"2^32", 4294967296.0},
      {"2^53", 9007199254740992.0},
      {"a heap block of random bytes", as_handle(heap.get())},
      {"a copy of a live tree record", as_handle(copy.get())},
      {"a stack variable", as_handle(&on_stack)},
      {"code", as_handle((const void *)&as_handle)},
      {"a live tree + 8", kept.handle + 8},
      {"a live tree - 16", kept.handle - 16},
      {"a live tree + 4", kept.handle + 4},
      {"a released tree", released},
  };
  for (const Value &v : values) expect_rejected_by_both(v.h, v.name);

  Matrix handle = make_scalar(kept.handle), q = from_rows({{1, 1, 0.5}}), lim = make_scalar(2);
  CallResult o = orbisk(3, {handle.get(), q.get(), lim.get()});
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(testhost::rows(o.output(0)), 2u);
}

// Many trees at once, from both ends of their lives: each handle names its own tree.
TEST(Handles, ManyTreesStaySeparate) {
  std::vector<std::unique_ptr<KeptTree>> trees;
  std::vector<Matrix> refs;
  for (int k = 0; k < 40; k++) {
    refs.push_back(from_rows({{double(k), 0}, {double(k), 1}}));
    trees.push_back(std::make_unique<KeptTree>(refs.back()));
  }
  for (int k = 0; k < 40; k += 2) {  // release every other one
    EXPECT_EQ(release_tree(trees[k]->handle), "");
    trees[k]->forget();
  }
  Matrix q = from_rows({{0.0, 0.0}}), lim = make_scalar(INFINITY);
  for (int k = 0; k < 40; k++) {
    if (k % 2 == 0) continue;
    Matrix h = make_scalar(trees[k]->handle);
    CallResult o = orbisk(3, {h.get(), q.get(), lim.get()});
    ASSERT_FALSE(o.failed) << o.error;
    std::vector<double> p = data(o.output(0));  // rows (k, 0) and (k, 1), in tree order
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0], k);
    EXPECT_EQ(p[1], k);
    EXPECT_EQ(p[2] + p[3], 1.0);
    EXPECT_EQ(data(o.output(2))[0], p[2] + 1);
  }
}

#ifndef _WIN32  // seccomp and fork are Linux's; the 32-bit build is Linux's
// Runs in a child whose process_vm_readv is refused; the exit code names the first check that
// failed. orbisk has never seen the new tree, so only the pipe fallback can prove it readable.
int other_plugins_tree_with_fallback() {
  if (!refuse_process_vm_readv()) return 10;
  if (!process_vm_readv_refused()) return 11;
  Matrix ref = from_rows({{0, 0}, {3, 4}}), none = make_empty(0, 0);
  CallResult kept = testhost::call(tessary_plugin(), 3, {ref.get(), none.get()});
  if (kept.failed) return 12;
  Matrix handle = make_scalar(data(kept.output(2))[0]), q = from_rows({{3, 3}});
  Matrix lim = make_scalar(1.5);
  CallResult found = testhost::call(orbisk_plugin(), 3, {handle.get(), q.get(), lim.get()});
  if (found.failed) return 1;
  if (data(found.output(2)) != std::vector<double>{2}) return 2;
  if (testhost::call(tessary_plugin(), 0, {none.get(), none.get(), handle.get()}).failed) return 13;
  CallResult stale = testhost::call(orbisk_plugin(), 1, {handle.get(), q.get(), lim.get()});
  if (stale.error != ORBISK_HANDLE_MSG) return 3;
  return 0;
}

TEST(Handles, OtherPluginsTreeThroughThePipeFallback) {
  if (kArch == 0) GTEST_SKIP() << "no seccomp architecture code for this target";
  tessary_plugin();  // loaded before the fork
  orbisk_plugin();
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) _exit(other_plugins_tree_with_fallback());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "first failed check: " << WEXITSTATUS(status);
}

// In the 32-bit build a tree at or above 2^31 has a negative handle that must work in both
// plug-ins. Tree records come from reserved address space, which the system places high.
TEST(Handles, NegativeHandleIn32Bit) {
  if (sizeof(void *) != 4) GTEST_SKIP() << "only the 32-bit build has negative handles";
  Matrix ref = from_rows({{1, 2}, {3, 4}, {5, 6}});
  std::vector<double> kept;
  double negative = 0;
  for (int k = 0; k < 100000 && negative == 0; k++) {
    double h = keep_tree(ref);
    if (h == 0) break;
    if (h < 0) negative = h;
    else kept.push_back(h);
  }
  for (double h : kept) EXPECT_EQ(release_tree(h), "");
  if (negative == 0) GTEST_SKIP() << "no tree landed at or above 2^31";

  Matrix handle = make_scalar(negative), q = from_rows({{3, 4.5}}), lim = make_scalar(1);
  CallResult t = tessary(3, {ref.get(), q.get(), handle.get()});
  ASSERT_FALSE(t.failed) << t.error;
  EXPECT_EQ(data(t.output(0)), std::vector<double>{2});
  EXPECT_EQ(data(t.output(2))[0], negative);
  CallResult o = orbisk(3, {handle.get(), q.get(), lim.get()});
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(data(o.output(2)), std::vector<double>{2});
  expect_rejected_by_both(negative - 8, "a negative handle's neighbour");
  EXPECT_EQ(release_tree(negative), "");
  expect_rejected_by_both(negative, "a released negative handle");
}
#endif

}  // namespace
}  // namespace kdtest
