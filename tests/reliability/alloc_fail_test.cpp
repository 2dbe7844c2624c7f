// For every k, the k-th heap allocation inside one plug-in call fails: a build, a search through
// a kept tree, a range search, a reuse that releases, and searches of batches large enough for
// worker threads (the test runs with TESSARY_THREADS set). Each run must end with the correct
// result or a clear out-of-memory error, with no output created by a failed call, no block
// leaked, and a tree that came through a handle still alive and usable. Thread starts that fail
// must leave the results as they are.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "alloc_inject.h"
#include "thread_inject.h"
#include "support.h"

namespace {

using testhost::CallResult;
using testhost::Matrix;

const std::set<std::string> &out_of_memory_errors() {
  static const std::set<std::string> errors{
      "Not enough free memory to build k-D tree\n",
      "Not enough free memory to search the k-D tree\n",
      "out of memory",  // the host's own, when one of its allocations fails
      "Not enough free memory to build the k-D tree.",
      "Not enough free memory for the search and its results.",
      "Not enough free memory to build the k-D tree.",
      "Not enough free memory for the search and its results.",
  };
  return errors;
}

// The plug-in entry that the host calls is wrapped so that the failure is armed only while the
// plug-in runs, never in the test's or the host's bookkeeping around the call.
testhost::MexFunctionFn wrapped = nullptr;
long fail_at = 0;
bool exhausted = false;

// The code of both plug-ins, core included: the callers whose allocations exhaustion fails.
uintptr_t plugin_code[16][2];
size_t plugin_code_count = 0;

int add_plugin_code(struct dl_phdr_info *info, size_t, void *) {
  std::string name = info->dlpi_name ? info->dlpi_name : "";
  if (name != KD_TESSARY_PATH && name != KD_ORBISK_PATH && name != KD_TESSARY_KNN_PATH &&
      name != KD_TESSARY_RANGE_PATH)
    return 0;
  for (int i = 0; i < info->dlpi_phnum && plugin_code_count < 16; i++) {
    const auto &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    plugin_code[plugin_code_count][0] = start;
    plugin_code[plugin_code_count][1] = start + ph.p_memsz;
    plugin_code_count++;
  }
  return 0;
}

void armed_entry(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  if (exhausted) inject::arm_exhausted(fail_at, plugin_code, plugin_code_count);
  else inject::arm(fail_at);
  wrapped(nlhs, plhs, nrhs, prhs);
  inject::disarm();
}

CallResult injected_call(const testhost::Plugin &plugin, long k, int nlhs,
                         std::vector<const mxArray *> in) {
  testhost::Plugin armed = plugin;
  armed.function = armed_entry;
  wrapped = plugin.function;
  fail_at = k;
  CallResult r = testhost::call(armed, nlhs, std::move(in));
  inject::disarm();  // the call may have ended with a jump past armed_entry's own disarm
  return r;
}

// A batch of `rows` queries over [-1, 10)^2 whose row 2 has no neighbour.
rel::Points batch(size_t rows) {
  rel::Points p{rows, 2, std::vector<double>(rows * 2)};
  for (size_t k = 0; k < p.values.size(); k++) p.values[k] = (double)((k * 7919) % 110) / 10 - 1;
  p.values[2] = NAN;
  return p;
}

// 40 points along a line, 100 times longer than wide: a tree that keeps a search index.
rel::Points wide_points() {
  rel::Points p{40, 2, std::vector<double>(80)};
  for (size_t k = 0; k < 40; k++) {
    p.values[k] = 0.25 * (double)k;
    p.values[40 + k] = 0.01 * (double)(k % 3);
  }
  return p;
}

struct Data {
  explicit Data(bool wide)
      : ref(wide ? wide_points()
                 : rel::Points{9, 2, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3}}),
        point{1, 2, {4, wide ? 0.5 : 5}} {}
  rel::Points ref;
  rel::Points queries{4, 2, {0, 4, NAN, 9, 0, 4, 1, 9}};  // row 2 has no neighbour
  rel::Points many = batch(3100);  // enough rows for three threads
  Matrix qm = rel::to_matrix(many);
  rel::Points point;
  Matrix r = rel::to_matrix(ref), q = rel::to_matrix(queries), x = testhost::make_empty(0, 0);
  Matrix pt = rel::to_matrix(point), lim = testhost::make_scalar(3.0);
  Matrix inf = testhost::make_scalar(INFINITY);
  Matrix k3 = testhost::make_scalar(3.0);
  // Enough rows for two threads, few enough that every host allocation of its cells can fail
  // in turn.
  rel::Points mid = batch(520);
  Matrix qmid = rel::to_matrix(mid);
  Matrix include_ties = testhost::make_text("IncludeTies"), yes = testhost::make_scalar(1.0);
};

// The scenarios run over both sets of reference points: a tree searched by its own walk, and
// one searched from its index.
bool g_wide = false;

Data &data() {
  static Data plain(false), wide(true);
  return g_wide ? wide : plain;
}

double keep_tree() {
  CallResult r = testhost::call(rel::plugins().tessary, 3, {data().r.get(), data().x.get()});
  EXPECT_FALSE(r.failed) << r.error;
  return r.failed ? 0.0 : testhost::data(r.output(2))[0];
}

// Whether `h` still denotes the tree over `ref`, answering both plug-ins fully.
std::string tree_usable(double h) {
  Data &d = data();
  Matrix handle = testhost::make_scalar(h);
  CallResult all = testhost::call(rel::plugins().orbisk, 3, {handle.get(), d.pt.get(), d.inf.get()});
  if (all.failed) return "orbisk refused the tree: " + all.error;
  std::string bad = rel::check_range(d.ref, d.point, INFINITY, all.output(0), all.output(1),
                                     all.output(2));
  if (!bad.empty()) return "orbisk: " + bad;
  CallResult nn = testhost::call(rel::plugins().tessary, 3, {d.x.get(), d.q.get(), handle.get()});
  if (nn.failed) return "tessary refused the tree: " + nn.error;
  bad = rel::check_nearest(d.ref, d.queries, nn.output(0), nn.output(1));
  return bad.empty() ? "" : "tessary: " + bad;
}

bool handle_refused(double h) {
  Matrix handle = testhost::make_scalar(h);
  Data &d = data();
  CallResult r = testhost::call(rel::plugins().orbisk, 1, {handle.get(), d.pt.get(), d.lim.get()});
  return r.failed && r.error == "First argument must be a valid pointer to a k-D tree\n";
}

void release(double h) {
  Matrix handle = testhost::make_scalar(h);
  CallResult r = testhost::call(rel::plugins().tessary, 0, {data().x.get(), data().x.get(),
                                                            handle.get()});
  EXPECT_FALSE(r.failed) << r.error;
}

struct Scenario {
  const char *name;
  bool orbisk;        // else tessary
  bool many;          // tessary searches the large batch
  bool through_handle;  // a tree is kept before the call and passed as its handle
  int nlhs;
  // The inputs, given the kept tree's handle matrix (null when there is none).
  std::function<std::vector<const mxArray *>(const mxArray *handle)> inputs;
  enum { NONE, KNN, KNN_TIES, RANGE } batch = NONE;  // a batch plug-in's call
  bool mid = false;  // searches the middle batch
  bool allocates = true;  // else the plug-in may take no memory of its own for the call
};

std::vector<Scenario> scenarios() {
  Data &d = data();
  return {
      {"[i,d] = tessary(R,Q): build, search, release", false, false, false, 2,
       [&d](const mxArray *) { return std::vector<const mxArray *>{d.r.get(), d.q.get()}; }},
      {"[i,d,h] = tessary(R,Q): build, search, keep", false, false, false, 3,
       [&d](const mxArray *) { return std::vector<const mxArray *>{d.r.get(), d.q.get()}; }},
      {"[i,d,h] = tessary(X,Q,h): search a kept tree", false, false, true, 3,
       [&d](const mxArray *h) { return std::vector<const mxArray *>{d.x.get(), d.q.get(), h}; }},
      {"i = tessary(X,Q,h): search a kept tree, release", false, false, true, 1,
       [&d](const mxArray *h) { return std::vector<const mxArray *>{d.x.get(), d.q.get(), h}; }},
      {"[P,D,I] = orbisk(h,q,r): range search", true, false, true, 3,
       [&d](const mxArray *h) { return std::vector<const mxArray *>{h, d.pt.get(), d.lim.get()}; }},
      // Every point of a tree without NaN is written straight from the tree.
      {"P = orbisk(h,q,Inf): every point", true, false, true, 1,
       [&d](const mxArray *h) { return std::vector<const mxArray *>{h, d.pt.get(), d.inf.get()}; },
       Scenario::NONE, false, false},
      {"[i,d] = tessary(R,Qmany): build, threaded search", false, true, false, 2,
       [&d](const mxArray *) { return std::vector<const mxArray *>{d.r.get(), d.qm.get()}; }},
      {"i = tessary(X,Qmany,h): threaded search, release", false, true, true, 1,
       [&d](const mxArray *h) { return std::vector<const mxArray *>{d.x.get(), d.qm.get(), h}; }},
      {"[I,D] = tessary_knn(R,Q,3): build, search, release", false, false, false, 2,
       [&d](const mxArray *) { return std::vector<const mxArray *>{d.r.get(), d.q.get(), d.k3.get()}; },
       Scenario::KNN},
      {"[I,D] = tessary_knn([],Qmany,3,h): threaded", false, true, true, 2,
       [&d](const mxArray *h) { return std::vector<const mxArray *>{d.x.get(), d.qm.get(), d.k3.get(), h}; },
       Scenario::KNN},
      {"I = tessary_knn([],Qmid,3,h,'IncludeTies',1)", false, false, true, 1,
       [&d](const mxArray *h) {
         return std::vector<const mxArray *>{d.x.get(), d.qmid.get(), d.k3.get(), h,
                                             d.include_ties.get(), d.yes.get()};
       },
       Scenario::KNN_TIES, true},
      {"[I,D] = tessary_range(R,Q,r): build, search, release", false, false, false, 2,
       [&d](const mxArray *) { return std::vector<const mxArray *>{d.r.get(), d.q.get(), d.lim.get()}; },
       Scenario::RANGE},
      {"I = tessary_range([],Qmid,r,h): threaded", false, false, true, 1,
       [&d](const mxArray *h) { return std::vector<const mxArray *>{d.x.get(), d.qmid.get(), d.lim.get(), h}; },
       Scenario::RANGE, true},
  };
}

// What a correct run of the scenario returns, or why the outputs are wrong.
std::string check_outputs(const Scenario &s, const CallResult &r) {
  Data &d = data();
  const rel::Points &queries = s.mid ? d.mid : s.many ? d.many : d.queries;
  const mxArray *dist = s.nlhs >= 2 ? r.output(1) : nullptr;
  if (s.batch == Scenario::RANGE)
    return rel::check_batch_range(d.ref, queries, 3.0, r.output(0), dist);
  if (s.batch != Scenario::NONE)
    return rel::check_knn(d.ref, queries, 3, s.batch == Scenario::KNN_TIES, r.output(0), dist);
  if (s.orbisk)
    return rel::check_range(d.ref, d.point, s.nlhs == 1 ? INFINITY : 3.0, r.output(0),
                            s.nlhs >= 2 ? r.output(1) : nullptr, s.nlhs >= 3 ? r.output(2) : nullptr);
  if (r.console != "Null LL\n") return "printed \"" + r.console + "\"";
  return rel::check_nearest(d.ref, s.many ? d.many : d.queries, r.output(0),
                            s.nlhs >= 2 ? r.output(1) : nullptr);
}

// Where the blocks that the last call allocated and never freed came from.
std::string leak_origins() {
  void *callers[16];
  size_t n = inject::call_blocks(callers, 16);
  std::string out = std::to_string(n) + " block(s) of the call still live:";
  for (size_t i = 0; i < n && i < 16; i++) {
    Dl_info info{};
    out += "\n  ";
    if (dladdr(callers[i], &info) && info.dli_sname) {
      out += info.dli_sname;
    } else if (info.dli_fname) {
      char offset[32];
      std::snprintf(offset, sizeof offset, "+0x%lx",
                    (unsigned long)((char *)callers[i] - (char *)info.dli_fbase));
      out += std::string(info.dli_fname) + offset;
    }
  }
  return out;
}

// Runs the scenario with the k-th allocation failing (k = 0: none) and checks everything the
// run must leave behind. Returns the number of allocations the call made.
long run_once(const Scenario &s, long k, bool count_leaks = true) {
  SCOPED_TRACE(testing::Message() << s.name << ", allocation " << k << " fails");
  const long blocks = inject::live_blocks();
  const size_t matrices = testhost::live_matrices();
  double kept = s.through_handle ? keep_tree() : 0.0;
  long seen = 0;
  {
    Matrix handle = testhost::make_scalar(kept);
    const testhost::Plugin &plugin = s.batch == Scenario::RANGE ? rel::plugins().range
                                     : s.batch != Scenario::NONE ? rel::plugins().knn
                                     : s.orbisk                  ? rel::plugins().orbisk
                                                                 : rel::plugins().tessary;
    CallResult r = injected_call(plugin, k, s.nlhs, s.inputs(handle.get()));
    seen = inject::seen();
    bool fired = inject::fired();
    if (!fired) {
      EXPECT_TRUE(k == 0 || k > seen) << "no failure at " << k << " of " << seen;
    }
    if (r.failed) {
      EXPECT_TRUE(fired) << "failed without a failed allocation: " << r.error;
      EXPECT_EQ(out_of_memory_errors().count(r.error), 1u) << "unclear error \"" << r.error << "\"";
      for (const Matrix &out : r.outputs) EXPECT_EQ(out, nullptr) << "a failed call left an output";
    } else {
      EXPECT_EQ(check_outputs(s, r), "");
    }
    // The batch plug-ins never release a tree that came through a handle.
    bool released = !r.failed && s.through_handle && !s.orbisk && s.batch == Scenario::NONE &&
                    s.nlhs < 3;
    if (kept != 0.0) {
      if (released) {
        EXPECT_TRUE(handle_refused(kept)) << "the tree outlived its release";
      } else {
        EXPECT_EQ(tree_usable(kept), "") << "the tree that came through the handle";
        release(kept);
      }
    }
    if (!r.failed && !s.through_handle && s.nlhs >= 3) {
      double h = testhost::data(r.output(2))[0];
      EXPECT_EQ(tree_usable(h), "") << "the tree the call kept";
      release(h);
    }
  }
  // A call the host abandoned may leave the plug-in's blocks for its next call to free; one
  // more call of each plug-in must both work and reclaim them.
  {
    Data &d = data();
    CallResult again = testhost::call(rel::plugins().tessary, 1, {d.r.get(), d.q.get()});
    EXPECT_EQ(again.failed ? again.error : rel::check_nearest(d.ref, d.queries, again.output(0), nullptr), "")
        << "the call after";
    CallResult refused = testhost::call(rel::plugins().orbisk, 1, {d.x.get(), d.pt.get(), d.lim.get()});
    EXPECT_TRUE(refused.failed);
    // Each batch plug-in keeps the spare tree block of its own copy of the core; a build there
    // takes it again.
    CallResult knn = testhost::call(rel::plugins().knn, 2, {d.r.get(), d.q.get(), d.k3.get()});
    EXPECT_EQ(knn.failed ? knn.error : rel::check_knn(d.ref, d.queries, 3, false, knn.output(0), knn.output(1)), "")
        << "the call after";
    CallResult range = testhost::call(rel::plugins().range, 2, {d.r.get(), d.q.get(), d.lim.get()});
    EXPECT_EQ(range.failed ? range.error : rel::check_batch_range(d.ref, d.queries, 3.0, range.output(0), range.output(1)), "")
        << "the call after";
  }
  testhost::clear_console();
  if (!count_leaks) return seen;
  EXPECT_EQ(inject::live_blocks(), blocks) << "heap blocks leaked; " << leak_origins();
  EXPECT_EQ(testhost::live_matrices(), matrices) << "host matrices leaked";
  return seen;
}

// Tries every allocation point of every scenario over both sets of reference points; returns
// how many there were.
long sweep(const char *mode) {
  long points = 0;
  for (bool wide : {false, true}) {
    g_wide = wide;
    SCOPED_TRACE(wide ? "tree with an index" : "tree alone");
    for (const Scenario &s : scenarios()) {
      long total = run_once(s, 0);
      if (s.allocates) {
        EXPECT_GT(total, 0) << s.name;
      }
      for (long k = 1; k <= total + 1; k++) run_once(s, k);
      points += total;
      std::printf("%s%s: %-50s %ld allocation points\n", mode, wide ? " (index)" : "", s.name,
                  total);
      if (testing::Test::HasFailure()) break;
    }
  }
  g_wide = false;
  return points;
}

class AllocationFailure : public testing::Test {
 protected:
  void SetUp() override {
    // Grow the host's console once, so that later text fits without a new block.
    testhost::run_in_host([] { mexPrintf("%4096s", ""); });
    testhost::clear_console();
    out_of_memory_errors();
    // Once through everything, so that what the process keeps for good (loaded plug-ins,
    // lazily made statics) exists before blocks are counted.
    for (bool wide : {false, true}) {
      g_wide = wide;
      for (const Scenario &s : scenarios()) run_once(s, 0, false);
    }
    g_wide = false;
    dl_iterate_phdr(add_plugin_code, nullptr);
    ASSERT_GE(plugin_code_count, 2u) << "plug-in code not found";
  }
};

// One allocation fails, the plug-in's or the host's.
TEST_F(AllocationFailure, EachSingleAllocation) {
  exhausted = false;
  long points = sweep("single");
  std::printf("allocation points tried (one failing): %ld\n", points);
  RecordProperty("allocation_points", (int)points);
}

// From the k-th allocation of the plug-in on, all of its allocations fail: its error paths
// must not need memory themselves.
TEST_F(AllocationFailure, PluginHeapExhausted) {
  exhausted = true;
  long points = sweep("exhausted");
  exhausted = false;
  std::printf("allocation points tried (heap exhausted): %ld\n", points);
  RecordProperty("allocation_points", (int)points);
}

// A build that runs out of memory part-way (its blocks, its construction scratch) must leave
// every released tree's handle refused, and read nothing it freed: a released record is the
// one a later build is most likely to meet again. The memory checker runs this test too.
TEST(FailedBuild, ReleasedHandleStaysRefused) {
  Data &d = data();
  testhost::run_in_host([] { mexPrintf("%4096s", ""); });
  testhost::clear_console();
  long failures = 0;
  for (long k = 1;; k++) {
    SCOPED_TRACE(testing::Message() << "allocation " << k << " of the build fails");
    double stale = keep_tree();
    release(stale);
    CallResult r = injected_call(rel::plugins().tessary, k, 2, {d.r.get(), d.q.get()});
    bool fired = inject::fired();
    if (r.failed) {
      EXPECT_EQ(out_of_memory_errors().count(r.error), 1u) << r.error;
      failures++;
    }
    EXPECT_TRUE(handle_refused(stale)) << "orbisk took the released handle";
    Matrix handle = testhost::make_scalar(stale);
    CallResult t = testhost::call(rel::plugins().tessary, 1, {d.x.get(), d.q.get(), handle.get()});
    EXPECT_EQ(t.error, "Third argument is not a valid pointer to a k-D tree\n");
    testhost::clear_console();
    if (!fired) break;
  }
  EXPECT_GE(failures, 4) << "the build's own allocations were not reached";
}

// Runs `body` in a child made by fork, where the plug-ins' thread pools have no threads and start
// anew; the child exits (running the destructors, which stop its pools) with what body returns.
// Returns that status, or -1 when the child did not exit normally.
int in_child(const std::function<int()> &body) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) std::exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Thread starts fail from the k-th on, for every k up to what a fresh pool starts for the batch:
// each call gives the single-threaded outputs and console (the missing threads' share runs on
// the others), with a tree kept before the fork as with one built in the child; calls while
// starts keep failing leave no block behind; once threads can start again, the pool grows.
TEST(ThreadStartFailure, SameResultsWithTheThreadsThatStart) {
  Data &d = data();
  const char *setting = getenv("TESSARY_THREADS");
  ASSERT_TRUE(setting != nullptr && atoi(setting) > 1) << "needs TESSARY_THREADS > 1";
  testhost::run_in_host([] { mexPrintf("%4096s", ""); });
  testhost::clear_console();
  double h = keep_tree();
  Matrix handle = testhost::make_scalar(h);
  CallResult full = testhost::call(rel::plugins().tessary, 2, {d.r.get(), d.qm.get()});
  ASSERT_FALSE(full.failed) << full.error;
  EXPECT_EQ(rel::check_nearest(d.ref, d.many, full.output(0), full.output(1)), "");
  ASSERT_FALSE(testing::Test::HasFailure());  // a child's failures show in its exit status
  const int starts = in_child([&d] {
    inject::fail_thread_starts_from(-1);
    CallResult r = testhost::call(rel::plugins().tessary, 2, {d.r.get(), d.qm.get()});
    return r.failed ? 255 : (int)inject::thread_starts();
  });
  ASSERT_GT(starts, 0) << "the batch ran on the calling thread alone";
  ASSERT_LT(starts, 255);
  // Small jobs start no thread, however many CPUs there are: their cost stays that of one.
  EXPECT_EQ(in_child([&d, &handle] {
              setenv("TESSARY_THREADS", "256", 1);
              inject::fail_thread_starts_from(-1);
              testhost::call(rel::plugins().tessary, 2, {d.r.get(), d.q.get()});
              testhost::call(rel::plugins().tessary, 3, {d.x.get(), d.q.get(), handle.get()});
              return (int)inject::thread_starts();
            }),
            0);
  auto same_as_full = [&full](const CallResult &r) {
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_TRUE(rel::same_matrix(r.output(0), full.output(0)));
    EXPECT_TRUE(rel::same_matrix(r.output(1), full.output(1)));
    EXPECT_EQ(r.console, full.console);
  };
  for (int k = 0; k <= starts; k++) {
    SCOPED_TRACE(testing::Message() << "thread starts fail from the " << k << "th on");
    int status = in_child([&] {
      inject::fail_thread_starts_from(k);
      same_as_full(testhost::call(rel::plugins().tessary, 2, {d.r.get(), d.qm.get()}));
      same_as_full(testhost::call(rel::plugins().tessary, 3, {d.x.get(), d.qm.get(), handle.get()}));
      EXPECT_EQ(inject::thread_starts(), k);
      testhost::clear_console();
      inject::fail_thread_starts_from(0);
      const long blocks = inject::live_blocks();
      same_as_full(testhost::call(rel::plugins().tessary, 2, {d.r.get(), d.qm.get()}));
      testhost::clear_console();
      EXPECT_EQ(inject::live_blocks(), blocks) << "heap blocks leaked";
      inject::fail_thread_starts_from(-1);
      same_as_full(testhost::call(rel::plugins().tessary, 2, {d.r.get(), d.qm.get()}));
      EXPECT_EQ(inject::thread_starts(), starts - k) << "the pool did not try again";
      return testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
  }
  release(h);
}

// The same for the batch plug-ins: k nearest (fixed and with ties) and range searches.
TEST(ThreadStartFailure, BatchPluginsSameResultsWithTheThreadsThatStart) {
  Data &d = data();
  testhost::run_in_host([] { mexPrintf("%4096s", ""); });
  testhost::clear_console();
  struct Call {
    const testhost::Plugin *plugin;
    std::vector<const mxArray *> in;
  } calls[] = {
      {&rel::plugins().knn, {d.r.get(), d.qm.get(), d.k3.get()}},
      {&rel::plugins().knn, {d.r.get(), d.qm.get(), d.k3.get(), d.include_ties.get(), d.yes.get()}},
      {&rel::plugins().range, {d.r.get(), d.qm.get(), d.lim.get()}},
  };
  for (const Call &c : calls) {
    CallResult full = testhost::call(*c.plugin, 2, c.in);
    ASSERT_FALSE(full.failed) << full.error;
    // Each case in a child, whose pool starts anew (see in_child).
    const int starts = in_child([&c] {
      inject::fail_thread_starts_from(-1);
      CallResult r = testhost::call(*c.plugin, 2, c.in);
      return r.failed ? 255 : (int)inject::thread_starts();
    });
    ASSERT_GT(starts, 0) << "the batch ran on the calling thread alone";
    ASSERT_LT(starts, 255) << "the call failed";
    for (long k = 0; k <= starts; k++) {
      SCOPED_TRACE(testing::Message() << c.plugin->path << ", thread starts fail from " << k);
      int status = in_child([&c, &full, k] {
        inject::fail_thread_starts_from(k);
        auto same = [&full](const CallResult &r) {
          return !r.failed && rel::same_matrix(r.output(0), full.output(0)) &&
                 rel::same_matrix(r.output(1), full.output(1));
        };
        if (!same(testhost::call(*c.plugin, 2, c.in))) return 2;
        // The pool stays once made: a second call shows what a call leaves behind.
        const long blocks = inject::live_blocks();
        if (!same(testhost::call(*c.plugin, 2, c.in))) return 3;
        return inject::live_blocks() == blocks ? 0 : 4;
      });
      EXPECT_EQ(status, 0) << "2: other outputs, 3: other outputs on a second call, 4: leak";
    }
  }
}

}  // namespace
