// tessary as a host calls it: output shapes per number of outputs, empty model matrices, the
// call forms with a handle, and nearest neighbours compared with a brute-force search.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "plugin_util.h"

namespace kdtest {
namespace {

using testhost::data;
using testhost::make_empty;
using testhost::make_empty_with_data;
using testhost::make_scalar;

// Brute force: the row of least distance; NaN distances never win (every comparison with NaN is
// false). -1 when there is none. Ties are the tie rule's business and are kept out of random data.
int nearest_row(const std::vector<std::vector<double>> &ref, const std::vector<double> &q,
                double *dist) {
  int best = -1;
  for (size_t r = 0; r < ref.size(); r++) {
    double x = euclid(ref[r], q);
    if (best < 0 ? !std::isnan(x) : x < *dist) {
      best = (int)r;
      *dist = x;
    }
  }
  return best;
}

// Output slots for nargout 0..3: only the first always, the second from 2, the handle from 3;
// no other matrix is made. More outputs are refused (messages_test.cpp).
TEST(TessaryShapes, OutputsPerNumberAskedFor) {
  Matrix ref = from_rows({{0, 0}, {1, 0}, {0, 1}, {5, 5}});
  Matrix q = from_rows({{0.1, 0.1}, {4, 4}, {1.2, 0.1}});
  for (int nlhs = 0; nlhs <= 3; nlhs++) {
    SCOPED_TRACE("nargout " + std::to_string(nlhs));
    CallResult r = tessary(nlhs, {ref.get(), q.get()});
    ASSERT_FALSE(r.failed) << r.error;
    ASSERT_EQ(r.outputs.size(), size_t(std::max(nlhs, 1)));
    size_t made = 0;
    for (int slot = 0; slot < (int)r.outputs.size(); slot++) {
      const mxArray *out = r.output(slot);
      bool expected = slot == 0 || slot < nlhs;
      ASSERT_EQ(out != nullptr, expected) << "slot " << slot;
      if (!out) continue;
      made++;
      EXPECT_EQ(testhost::rows(out), slot == 2 ? 1u : 3u);
      EXPECT_EQ(testhost::cols(out), 1u);
    }
    EXPECT_EQ(r.created, made);
    EXPECT_EQ(data(r.output(0)), (std::vector<double>{1, 4, 2}));
    if (nlhs >= 2) {
      EXPECT_EQ(data(r.output(1))[1], euclid({5, 5}, {4, 4}));
    }
    if (nlhs >= 3) {
      EXPECT_EQ(release_tree(data(r.output(2))[0]), "");
    }
  }
}

// Model matrices with no rows: without data any width passes and nothing is searched; with data
// the width must match. The outputs are 0 x 1 and the tree follows the number of outputs.
TEST(TessaryShapes, EmptyModelMatrices) {
  Matrix ref = from_rows({{0, 0, 0}, {1, 2, 3}});
  Matrix no_data = make_empty(0, 0), no_data_wide = make_empty(0, 7);
  Matrix with_data = make_empty_with_data(0, 3);
  for (const mxArray *q : {no_data.get(), no_data_wide.get(), with_data.get()}) {
    for (int nlhs : {0, 2, 3}) {
      CallResult r = tessary(nlhs, {ref.get(), q});
      ASSERT_FALSE(r.failed) << r.error;
      EXPECT_EQ(testhost::rows(r.output(0)), 0u);
      EXPECT_EQ(testhost::cols(r.output(0)), 1u);
      if (nlhs >= 2) {
        EXPECT_EQ(testhost::rows(r.output(1)), 0u);
      }
      if (nlhs >= 3) {
        EXPECT_EQ(release_tree(data(r.output(2))[0]), "");
      }
    }
  }
}

// [i, d, h] = tessary(R, Q); [i, d, g] = tessary(X, Q, h) gives g == h and the same answers,
// whatever X is; i = tessary(X, Q, h) searches once more and releases the tree.
TEST(TessaryCallForms, KeepReuseRelease) {
  std::mt19937 rng(7);
  auto ref_rows = random_rows(rng, 50, 3, -1, 1);
  Matrix ref = from_rows(ref_rows);
  Matrix q = from_rows(random_rows(rng, 20, 3, -1, 1));
  CallResult first = tessary(3, {ref.get(), q.get()});
  ASSERT_FALSE(first.failed) << first.error;
  double h = data(first.output(2))[0];
  Matrix handle = make_scalar(h);
  // A reference of another width shows it is not built over: its width would then rule.
  Matrix other = from_rows({{9, 9}, {8, 8}});
  CallResult again = tessary(3, {other.get(), q.get(), handle.get()});
  ASSERT_FALSE(again.failed) << again.error;
  EXPECT_EQ(data(again.output(2))[0], h);
  EXPECT_EQ(data(again.output(0)), data(first.output(0)));
  EXPECT_EQ(data(again.output(1)), data(first.output(1)));
  // Only the handle's first element is read.
  Matrix block = testhost::make_double(2, 2, {h, 7, 9, 3});
  CallResult block_call = tessary(3, {other.get(), q.get(), block.get()});
  EXPECT_FALSE(block_call.failed) << block_call.error;

  CallResult last = tessary(1, {other.get(), q.get(), handle.get()});
  ASSERT_FALSE(last.failed) << last.error;
  EXPECT_EQ(data(last.output(0)), data(first.output(0)));
  expect_rejected_by_both(h, "released by a search with one output");
}

// Fewer than three outputs release a tree that came through a handle, also without a search.
TEST(TessaryCallForms, ReleaseByNumberOfOutputs) {
  Matrix ref = from_rows({{0, 0}, {1, 1}, {2, 2}});
  Matrix q = from_rows({{1.2, 0.9}});
  Matrix no_data = make_empty(0, 0), with_data = make_empty_with_data(0, 2);
  struct Form {
    const char *name;
    int nlhs;
    const mxArray *model;
  };
  for (Form f : {Form{"search, no output", 0, q.get()}, Form{"search, two outputs", 2, q.get()},
                 Form{"[] without data, no output", 0, no_data.get()},
                 Form{"[] without data, two outputs", 2, no_data.get()},
                 Form{"0 x D with data, one output", 1, with_data.get()}}) {
    double h = keep_tree(ref);
    Matrix handle = make_scalar(h);
    CallResult r = tessary(f.nlhs, {no_data.get(), f.model, handle.get()});
    ASSERT_FALSE(r.failed) << f.name << ": " << r.error;
    if (f.model == q.get()) {
      EXPECT_EQ(data(r.output(0)), std::vector<double>{2}) << f.name;
    }
    expect_rejected_by_both(h, f.name);
  }
}

// A failed call leaves a tree that came through a handle alive and unchanged.
TEST(TessaryCallForms, FailedCallKeepsTheTree) {
  Matrix ref = from_rows({{0, 0}, {3, 4}});
  KeptTree kept(ref);
  Matrix handle = make_scalar(kept.handle);
  Matrix wrong = make_empty_with_data(0, 3), q = from_rows({{3, 3.9}});
  for (int nlhs : {0, 1, 2}) {
    CallResult bad = tessary(nlhs, {ref.get(), wrong.get(), handle.get()});
    EXPECT_TRUE(bad.failed);
  }
  CallResult good = tessary(2, {ref.get(), q.get(), handle.get()});
  ASSERT_FALSE(good.failed) << good.error;
  EXPECT_EQ(data(good.output(0)), std::vector<double>{2});
  double h = kept.handle;
  kept.forget();  // the two-output search released it
  expect_rejected_by_both(h, "released after the search");
}

// Nearest neighbours of random queries against a brute-force search, on trees with and without
// NaN rows (those are searched without pruning); distances are bit for bit.
TEST(TessarySearch, MatchesBruteForce) {
  std::mt19937 rng(2024);
  struct Shape {
    size_t m, d, nan_rows;
  };
  for (Shape s : {Shape{1, 1, 0}, Shape{2, 2, 0}, Shape{37, 1, 0}, Shape{200, 2, 0},
                  Shape{300, 3, 0}, Shape{150, 5, 0}, Shape{120, 3, 7}}) {
    SCOPED_TRACE(std::to_string(s.m) + " x " + std::to_string(s.d) + ", NaN rows " +
                 std::to_string(s.nan_rows));
    auto ref_rows = random_rows(rng, s.m, s.d, -10, 10);
    for (size_t k = 0; k < s.nan_rows; k++) ref_rows[(k * 17) % s.m][k % s.d] = NAN;
    auto q_rows = random_rows(rng, 80, s.d, -12, 12);
    Matrix ref = from_rows(ref_rows), q = from_rows(q_rows);
    CallResult r = tessary(2, {ref.get(), q.get()});
    ASSERT_FALSE(r.failed) << r.error;
    std::vector<double> idx = data(r.output(0)), dist = data(r.output(1));
    for (size_t k = 0; k < q_rows.size(); k++) {
      double want_dist = 0;
      int want = nearest_row(ref_rows, q_rows[k], &want_dist);
      ASSERT_GE(want, 0);
      EXPECT_EQ(idx[k], want + 1.0) << "query " << k;
      EXPECT_EQ(dist[k], want_dist) << "query " << k;
    }
    EXPECT_EQ(r.console, "");
  }
}

// Among several reference rows at the least distance (duplicates and grid ties) exactly one is
// reported: the last in the tree's pre-order, which is the order orbisk lists its results in.
TEST(TessarySearch, TiesGoToTheLastInTreeOrder) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> cell(0, 3);
  std::vector<std::vector<double>> ref_rows(60, std::vector<double>(2));
  for (auto &r : ref_rows)
    for (double &v : r) v = cell(rng);
  Matrix ref = from_rows(ref_rows);
  KeptTree kept(ref);
  Matrix handle = make_scalar(kept.handle);
  for (int x = -1; x <= 4; x++) {
    for (int y = -1; y <= 4; y++) {
      Matrix q = from_rows({{x + 0.5 * (y % 2), y + 0.0}});
      CallResult nn = tessary(3, {ref.get(), q.get(), handle.get()});
      ASSERT_FALSE(nn.failed) << nn.error;
      double least = 0;
      nearest_row(ref_rows, {x + 0.5 * (y % 2), y + 0.0}, &least);
      Matrix lim = make_scalar(least);
      CallResult within = orbisk(3, {handle.get(), q.get(), lim.get()});
      ASSERT_FALSE(within.failed) << within.error;
      std::vector<double> order = data(within.output(2));
      ASSERT_FALSE(order.empty());
      EXPECT_EQ(data(nn.output(0))[0], order.back()) << x << "," << y;
      EXPECT_EQ(data(nn.output(1))[0], least);
    }
  }
}

// A model row with a NaN coordinate has no neighbour: index 0, distance 0, and one "Null LL\n"
// on the console per such row; the other rows are answered as usual. Same with the distances
// going to scratch (one output).
TEST(TessarySearch, NaNRowsHaveNoNeighbour) {
  Matrix ref = from_rows({{0, 0}, {10, 10}, {5, 0}});
  Matrix q = from_rows({{NAN, 1}, {9, 9}, {1, NAN}, {NAN, NAN}});
  for (int nlhs : {1, 2}) {
    CallResult r = tessary(nlhs, {ref.get(), q.get()});
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(data(r.output(0)), (std::vector<double>{0, 2, 0, 0}));
    if (nlhs == 2) {
      EXPECT_EQ(data(r.output(1)), (std::vector<double>{0, euclid({10, 10}, {9, 9}), 0, 0}));
    }
    EXPECT_EQ(r.console, "Null LL\nNull LL\nNull LL\n");
  }
}

// A model row equal to a reference row gets distance 0 and that row (or an identical one).
TEST(TessarySearch, ExactHitsAndDuplicates) {
  Matrix ref = from_rows({{1, 2, 3}, {4, 5, 6}, {1, 2, 3}, {7, 8, 9}});
  Matrix q = from_rows({{4, 5, 6}, {1, 2, 3}, {7, 8, 9}});
  CallResult r = tessary(2, {ref.get(), q.get()});
  ASSERT_FALSE(r.failed) << r.error;
  std::vector<double> idx = data(r.output(0));
  EXPECT_EQ(idx[0], 2);
  EXPECT_TRUE(idx[1] == 1 || idx[1] == 3) << idx[1];
  EXPECT_EQ(idx[2], 4);
  EXPECT_EQ(data(r.output(1)), (std::vector<double>{0, 0, 0}));
}

// --- threads -------------------------------------------------------------------------------------

// TESSARY_THREADS for the lifetime of the object.
struct ThreadsSetting {
  explicit ThreadsSetting(int n) { setenv("TESSARY_THREADS", std::to_string(n).c_str(), 1); }
  ~ThreadsSetting() { unsetenv("TESSARY_THREADS"); }
};

bool same_bits(const mxArray *a, const mxArray *b) {
  std::vector<double> x = data(a), y = data(b);
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

// The same outputs, bit for bit, and the same console for every thread count, building and
// searching in one call and searching a kept tree; batches large enough to be split (one of
// them into 64 parts).
TEST(TessaryThreads, SameOutputsAndConsoleForEveryThreadCount) {
  struct Input {
    const char *what;
    size_t m, d, nq;
    int grid;        // 0: reals; else integers in [0, grid)
    bool sorted;     // column 0 ascending
    size_t nan_ref;  // reference rows holding NaN (the tree is then scanned whole)
  };
  const Input inputs[] = {
      {"random", 3000, 3, 66000, 0, false, 0},
      {"tie-heavy", 2500, 2, 9000, 4, false, 0},
      {"NaN", 2000, 3, 9000, 0, false, 5},
      {"sorted", 2000, 2, 9000, 0, true, 0},
  };
  std::mt19937 rng(4242);
  for (const Input &in : inputs) {
    SCOPED_TRACE(in.what);
    std::uniform_int_distribution<int> cell(0, in.grid > 0 ? in.grid - 1 : 0);
    auto ref_rows = random_rows(rng, in.m, in.d, -10, 10);
    auto q_rows = random_rows(rng, in.nq, in.d, -11, 11);
    if (in.grid > 0) {
      for (auto *rows : {&ref_rows, &q_rows})
        for (auto &r : *rows)
          for (double &v : r) v = cell(rng);
    }
    if (in.sorted)
      std::sort(ref_rows.begin(), ref_rows.end(),
                [](const std::vector<double> &a, const std::vector<double> &b) { return a[0] < b[0]; });
    for (size_t k = 0; k < in.nan_ref; k++) ref_rows[(k * 131) % in.m][k % in.d] = NAN;
    for (size_t k = 7; k < in.nq; k += 1001) q_rows[k][k % in.d] = NAN;  // no neighbour
    Matrix ref = from_rows(ref_rows), q = from_rows(q_rows);
    KeptTree kept(ref);
    Matrix handle = make_scalar(kept.handle);
    CallResult one, kept_one;
    {
      ThreadsSetting threads(1);
      one = tessary(2, {ref.get(), q.get()});
      kept_one = tessary(3, {ref.get(), q.get(), handle.get()});
    }
    ASSERT_FALSE(one.failed || kept_one.failed) << one.error << kept_one.error;
    size_t null_lines = (in.nq - 7 + 1000) / 1001;
    std::string console;
    for (size_t k = 0; k < null_lines; k++) console += "Null LL\n";
    EXPECT_EQ(one.console, console);
    EXPECT_TRUE(same_bits(kept_one.output(0), one.output(0)));
    // Spot checks against brute force; the core tests compare every row.
    std::vector<double> idx = data(one.output(0)), dist = data(one.output(1));
    for (size_t k = 0; k < in.nq; k += 997) {
      double least = 0;
      int want = nearest_row(ref_rows, q_rows[k], &least);
      if (want < 0) {
        EXPECT_EQ(idx[k], 0.0);
        continue;
      }
      EXPECT_EQ(dist[k], least) << "query " << k;
      EXPECT_EQ(euclid(ref_rows[(size_t)idx[k] - 1], q_rows[k]), least) << "query " << k;
    }
    for (int n : {2, 3, 8, 64}) {
      ThreadsSetting threads(n);
      CallResult r = tessary(2, {ref.get(), q.get()});
      ASSERT_FALSE(r.failed) << r.error;
      EXPECT_TRUE(same_bits(r.output(0), one.output(0)) && same_bits(r.output(1), one.output(1)))
          << n << " threads";
      EXPECT_EQ(r.console, one.console) << n << " threads";
      CallResult k = tessary(3, {ref.get(), q.get(), handle.get()});
      ASSERT_FALSE(k.failed) << k.error;
      EXPECT_TRUE(same_bits(k.output(0), kept_one.output(0)) &&
                  same_bits(k.output(1), kept_one.output(1)))
          << n << " threads, kept tree";
      EXPECT_EQ(k.console, one.console) << n << " threads, kept tree";
    }
  }
}

}  // namespace
}  // namespace kdtest
