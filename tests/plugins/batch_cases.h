// Inputs and brute-force references for the batch plug-ins (tessary_knn, tessary_range): data
// shapes on which a tree walk could go wrong, every distance computed and sorted by the tie
// rule, and the tree's pre-order read back through orbisk.
#ifndef KD_TESTS_BATCH_CASES_H
#define KD_TESTS_BATCH_CASES_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "plugin_util.h"

namespace kdtest {

using Rows = std::vector<std::vector<double>>;

struct BatchCase {
  std::string name;
  Rows ref, queries;
  bool infinite;  // the reference holds +-Inf (orbisk cannot list every point then)
};

inline Rows integer_rows(std::mt19937 &rng, size_t m, size_t d, int lo, int hi) {
  std::uniform_int_distribution<int> u(lo, hi);
  Rows rows(m, std::vector<double>(d));
  for (auto &r : rows)
    for (double &v : r) v = u(rng);
  return rows;
}

inline Rows scaled(Rows rows, double by) {
  for (auto &r : rows)
    for (double &v : r) v *= by;
  return rows;
}

// Queries for ref: some of its rows, rows near them, integer points and reals over the range,
// and a row holding NaN.
inline Rows queries_near(std::mt19937 &rng, const Rows &ref, double lo, double hi, size_t n) {
  Rows q;
  size_t d = ref[0].size();
  std::uniform_real_distribution<double> u(lo, hi);
  std::uniform_int_distribution<size_t> pick(0, ref.size() - 1);
  for (size_t k = 0; k < n; k++) {
    std::vector<double> row = ref[pick(rng)];
    if (k % 4 == 1)
      for (double &v : row) v += (hi - lo) * 0.01 * (double(k % 3) - 1.0);
    if (k % 4 == 2)
      for (double &v : row) v = std::round(u(rng));
    if (k % 4 == 3)
      for (double &v : row) v = u(rng);
    q.push_back(row);
  }
  q.push_back(std::vector<double>(d, 1.0));
  q.back()[d - 1] = std::numeric_limits<double>::quiet_NaN();
  return q;
}

inline std::vector<BatchCase> batch_cases() {
  std::mt19937 rng(20261218);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<BatchCase> cases;
  auto add = [&](const std::string &name, Rows ref, double lo, double hi, bool infinite = false) {
    Rows q = queries_near(rng, ref, lo, hi, 40);
    cases.push_back({name, ref, q, infinite});
  };
  add("random 3-D", random_rows(rng, 400, 3, -10, 10), -10, 10);
  add("tie-heavy 2-D", integer_rows(rng, 300, 2, 0, 2), -1, 3);
  Rows dup;
  Rows distinct = integer_rows(rng, 40, 3, -3, 3);
  for (int k = 0; k < 8; k++) dup.insert(dup.end(), distinct.begin(), distinct.end());
  std::shuffle(dup.begin(), dup.end(), rng);
  add("duplicates", dup, -3, 3);
  Rows grid;
  for (int x = 0; x < 17; x++)
    for (int y = 0; y < 17; y++) grid.push_back({double(x), double(y)});
  add("grid", grid, 0, 16);
  add("all equal", Rows(60, {2.5, -1.0}), -1, 4);
  Rows line = random_rows(rng, 150, 1, -2, 2);
  for (size_t k = 0; k < line.size(); k += 5) line[k][0] = k % 2 ? -0.0 : 0.0;
  for (size_t k = 2; k < line.size(); k += 7) line[k][0] = k % 2 ? -1.0 : 1.0;
  add("1-D with signed zeros", line, -2, 2);
  add("12-D", random_rows(rng, 300, 12, -1, 1), -1, 1);
  add("huge scale", scaled(random_rows(rng, 200, 3, -1, 1), 1e160), -1e160, 1e160);
  add("tiny scale", scaled(integer_rows(rng, 200, 2, -4, 4), 1e-160), -4e-160, 4e-160);
  Rows withinf = integer_rows(rng, 200, 2, -3, 3);
  for (size_t k = 0; k < withinf.size(); k += 9) withinf[k][k % 2] = k % 4 ? inf : -inf;
  add("infinite", withinf, -3, 3, true);
  cases.back().queries.push_back({inf, 0.0});
  cases.back().queries.push_back({-inf, inf});
  Rows withnan = random_rows(rng, 200, 3, -5, 5);
  for (size_t k = 0; k < withnan.size(); k += 11) withnan[k][k % 3] = nan;
  add("NaN rows", withnan, -5, 5);
  return cases;
}

// Bitwise equality, which tells +0 from -0 and takes NaN as equal to NaN.
inline bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

struct Hit {
  double dist;
  int row;  // 0-based
  int pos;  // pre-order position, -1 when unknown
};

// Every reference row at a distance that is not NaN, by distance, ties by the rule: lower row
// first, or (tree rule) greater position first.
inline std::vector<Hit> all_sorted(const Rows &ref, const std::vector<double> &q,
                                   const std::vector<int> &pos, bool tree_ties) {
  std::vector<Hit> hits;
  for (size_t r = 0; r < ref.size(); r++) {
    double x = euclid(ref[r], q);
    if (!std::isnan(x)) hits.push_back({x, int(r), pos.empty() ? -1 : pos[r]});
  }
  std::sort(hits.begin(), hits.end(), [tree_ties](const Hit &a, const Hit &b) {
    if (a.dist != b.dist) return a.dist < b.dist;
    return tree_ties ? a.pos > b.pos : a.row < b.row;
  });
  return hits;
}

// The pre-order position of every reference row: orbisk lists a finite tree in pre-order when
// the radius is infinite.
inline std::vector<int> positions(double handle, const Rows &ref) {
  Matrix h = testhost::make_scalar(handle), lim = testhost::make_scalar(INFINITY);
  Matrix q = from_rows({std::vector<double>(ref[0].size(), 0.0)});
  CallResult r = orbisk(3, {h.get(), q.get(), lim.get()});
  EXPECT_FALSE(r.failed) << r.error;
  std::vector<int> pos(ref.size(), -1);
  if (r.failed) return pos;
  std::vector<double> idx = testhost::data(r.output(2));
  for (size_t k = 0; k < idx.size(); k++) pos[size_t(idx[k]) - 1] = int(k);
  return pos;
}

// The values of a 1 x n row vector held in a cell.
inline std::vector<double> cell_row(const mxArray *cell, size_t i) {
  const mxArray *e = testhost::cell_element(cell, i);
  EXPECT_NE(e, nullptr);
  if (!e) return {};
  EXPECT_EQ(testhost::rows(e), 1u);
  return testhost::data(e);
}

// Sets TESSARY_THREADS for the scope.
struct ThreadCount {
  std::string before;
  bool was_set;
  explicit ThreadCount(int n) {
    const char *v = std::getenv("TESSARY_THREADS");
    was_set = v != nullptr;
    if (v) before = v;
    setenv("TESSARY_THREADS", std::to_string(n).c_str(), 1);
  }
  ~ThreadCount() {
    if (was_set) setenv("TESSARY_THREADS", before.c_str(), 1);
    else unsetenv("TESSARY_THREADS");
  }
};

}  // namespace kdtest

#endif
