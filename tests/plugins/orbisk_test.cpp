// orbisk as a host calls it: output shapes, the distance-limit edge cases, and range results
// compared with a brute-force application of the inclusion test.
#include <algorithm>
#include <cstring>

#include "plugin_util.h"

namespace kdtest {
namespace {

using testhost::data;
using testhost::make_empty;
using testhost::make_empty_with_data;
using testhost::make_scalar;

struct Found {
  std::vector<std::vector<double>> points;  // rows of P
  std::vector<double> dist, idx;
};

Found range(double h, const std::vector<double> &q, double limit) {
  Matrix handle = make_scalar(h), query = from_rows({q}), lim = make_scalar(limit);
  CallResult r = orbisk(3, {handle.get(), query.get(), lim.get()});
  EXPECT_FALSE(r.failed) << r.error;
  Found f;
  if (r.failed) return f;
  size_t n = testhost::rows(r.output(0)), d = testhost::cols(r.output(0));
  EXPECT_EQ(d, q.size());
  EXPECT_EQ(testhost::rows(r.output(1)), n);
  EXPECT_EQ(testhost::rows(r.output(2)), n);
  std::vector<double> p = data(r.output(0));
  for (size_t k = 0; k < n; k++) f.points.push_back(row_of(p, n, d, k));
  f.dist = data(r.output(1));
  f.idx = data(r.output(2));
  return f;
}

// Row k of P is reference row IDX[k], DIST[k] is its distance exactly as calcdistance gives it
// (bit for bit) and within the limit, and no row comes twice.
void expect_consistent(const Found &f, const std::vector<std::vector<double>> &ref,
                       const std::vector<double> &q, double limit) {
  std::vector<double> seen = f.idx;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a row came twice";
  for (size_t k = 0; k < f.idx.size(); k++) {
    double row = f.idx[k];
    ASSERT_TRUE(row >= 1 && row <= ref.size() && row == std::floor(row)) << row;
    const std::vector<double> &want = ref[size_t(row) - 1];
    EXPECT_EQ(std::memcmp(f.points[k].data(), want.data(), want.size() * sizeof(double)), 0);
    double x = euclid(f.points[k], q);
    EXPECT_EQ(std::memcmp(&f.dist[k], &x, sizeof x), 0) << f.dist[k] << " vs " << x;
    EXPECT_LE(f.dist[k], limit);
  }
}

// Output slots for nargout 0..3: P always (the search runs whatever is asked), DIST from 2, IDX
// from 3; no other matrix is made. Found nothing: 0 x D, 0 x 1, 0 x 1. More outputs are refused
// (messages_test.cpp).
TEST(OrbiskShapes, OutputsPerNumberAskedFor) {
  Matrix ref = from_rows({{0, 0, 0}, {1, 1, 1}, {9, 9, 9}});
  KeptTree kept(ref);
  Matrix h = make_scalar(kept.handle), q = from_rows({{0.5, 0.5, 0.5}});
  Matrix near = make_scalar(1.0), none = make_scalar(0.1);
  for (const mxArray *lim : {near.get(), none.get()}) {
    size_t n = lim == near.get() ? 2 : 0;
    for (int nlhs = 0; nlhs <= 3; nlhs++) {
      SCOPED_TRACE("nargout " + std::to_string(nlhs) + ", found " + std::to_string(n));
      CallResult r = orbisk(nlhs, {h.get(), q.get(), lim});
      ASSERT_FALSE(r.failed) << r.error;
      size_t made = 0;
      for (int slot = 0; slot < (int)r.outputs.size(); slot++) {
        const mxArray *out = r.output(slot);
        bool expected = slot == 0 || slot < nlhs;
        ASSERT_EQ(out != nullptr, expected) << "slot " << slot;
        if (!out) continue;
        made++;
        EXPECT_EQ(testhost::rows(out), n);
        EXPECT_EQ(testhost::cols(out), slot == 0 ? 3u : 1u);
      }
      EXPECT_EQ(r.created, made);
    }
  }
}

// A 0 x D query passes every check and returns at once: no search, no output.
TEST(OrbiskShapes, NoRowsNoSearch) {
  Matrix ref = from_rows({{0, 0, 0}});
  KeptTree kept(ref);
  Matrix h = make_scalar(kept.handle), q = make_empty_with_data(0, 3), lim = make_scalar(1);
  for (int nlhs : {0, 3}) {
    CallResult r = orbisk(nlhs, {h.get(), q.get(), lim.get()});
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(r.created, 0u);
    for (const Matrix &m : r.outputs) EXPECT_EQ(m.get(), nullptr);
  }
}

TEST(OrbiskLimits, EdgeValues) {
  std::vector<std::vector<double>> ref = {{3, 4},  {0, 0}, {-3, 4}, {6, 8},
                                          {1, 1},  {1, 1}, {0, 5},  {-5, 0.5}};
  Matrix ref_m = from_rows(ref);
  KeptTree kept(ref_m);
  auto rows_found = [](const Found &f) {
    std::vector<double> v = f.idx;
    std::sort(v.begin(), v.end());
    return v;
  };
  {  // exactly at the limit is inside: (3, 4) at 5 from the origin
    Found f = range(kept.handle, {0, 0}, 5);
    expect_consistent(f, ref, {0, 0}, 5);
    EXPECT_EQ(rows_found(f), (std::vector<double>{1, 2, 3, 5, 6, 7}));
    for (size_t k = 0; k < f.idx.size(); k++)
      if (f.idx[k] == 1) {
        EXPECT_EQ(f.dist[k], 5.0);
      }
  }
  for (double zero : {0.0, -0.0}) {  // coincident points only, at distance +0
    Found f = range(kept.handle, {1, 1}, zero);
    expect_consistent(f, ref, {1, 1}, zero);
    EXPECT_EQ(rows_found(f), (std::vector<double>{5, 6}));
    for (double d : f.dist) EXPECT_FALSE(std::signbit(d));
  }
  {  // NaN limit: no error, nothing found
    Found f = range(kept.handle, {0, 0}, NAN);
    EXPECT_TRUE(f.idx.empty());
    EXPECT_TRUE(f.points.empty());
  }
  {  // +Inf: every point once
    Found f = range(kept.handle, {0.25, -7}, INFINITY);
    expect_consistent(f, ref, {0.25, -7}, INFINITY);
    EXPECT_EQ(rows_found(f), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  for (std::vector<double> q : {std::vector<double>{NAN, 0}, std::vector<double>{0, NAN}}) {
    Found f = range(kept.handle, q, INFINITY);  // a NaN coordinate finds nothing
    EXPECT_TRUE(f.idx.empty());
  }
}

// Brute force: a reference row belongs in the result when it passes the inclusion test as
// written (coordinate window on the split coordinate, then the distance); over random data the
// tree's pruning must not lose any such row, and must add none.
TEST(OrbiskSearch, MatchesBruteForce) {
  std::mt19937 rng(31337);
  for (size_t d : {1u, 2u, 3u, 6u}) {
    auto ref = random_rows(rng, 400, d, -1, 1);
    Matrix ref_m = from_rows(ref);
    KeptTree kept(ref_m);
    auto queries = random_rows(rng, 25, d, -1.2, 1.2);
    std::uniform_real_distribution<double> radius(0.0, 0.9);
    for (const auto &q : queries) {
      double limit = radius(rng);
      Found f = range(kept.handle, q, limit);
      expect_consistent(f, ref, q, limit);
      std::vector<double> want;
      for (size_t r = 0; r < ref.size(); r++)
        if (limit >= euclid(q, ref[r])) want.push_back(double(r + 1));
      std::vector<double> got = f.idx;
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "dims " << d;
      // Same inputs, same outputs, in the same order.
      Found again = range(kept.handle, q, limit);
      EXPECT_EQ(again.idx, f.idx);
    }
  }
}

// orbisk never changes the tree: after many range calls tessary still finds the same answers.
TEST(OrbiskSearch, LeavesTheTreeUsable) {
  std::mt19937 rng(5);
  auto ref = random_rows(rng, 64, 2, 0, 1);
  Matrix ref_m = from_rows(ref), q = from_rows(random_rows(rng, 10, 2, 0, 1));
  CallResult before = tessary(3, {ref_m.get(), q.get()});
  ASSERT_FALSE(before.failed) << before.error;
  double h = data(before.output(2))[0];
  for (int k = 0; k < 20; k++) range(h, {k / 20.0, 0.5}, 0.3);
  Matrix handle = make_scalar(h), none = make_empty(0, 0);
  CallResult after = tessary(2, {none.get(), q.get(), handle.get()});  // and releases
  ASSERT_FALSE(after.failed) << after.error;
  EXPECT_EQ(data(after.output(0)), data(before.output(0)));
  EXPECT_EQ(data(after.output(1)), data(before.output(1)));
}

}  // namespace
}  // namespace kdtest
