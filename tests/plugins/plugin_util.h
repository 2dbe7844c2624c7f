// Helpers for the plug-in tests: the two built plug-ins loaded once into this process, calls
// that check what every call must respect, matrices from rows, kept trees, and an independent
// distance and brute-force search to compare with.
#ifndef KD_TESTS_PLUGIN_UTIL_H
#define KD_TESTS_PLUGIN_UTIL_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../posix_env.h"
#include "mxrecord.h"
#include "testhost.h"

namespace kdtest {

using testhost::CallResult;
using testhost::ClassId;
using testhost::Matrix;

// Paths of the built plug-ins, fixed at build time.
inline const testhost::Plugin &tessary_plugin() {
  static const testhost::Plugin p = testhost::load_plugin(KD_TESSARY_PATH);
  return p;
}
inline const testhost::Plugin &orbisk_plugin() {
  static const testhost::Plugin p = testhost::load_plugin(KD_ORBISK_PATH);
  return p;
}

inline const testhost::Plugin &knn_plugin() {
  static const testhost::Plugin p = testhost::load_plugin(KD_TESSARY_KNN_PATH);
  return p;
}
inline const testhost::Plugin &range_plugin() {
  static const testhost::Plugin p = testhost::load_plugin(KD_TESSARY_RANGE_PATH);
  return p;
}

using Inputs = std::vector<const mxArray *>;

// What every call must respect: inputs are never written, and a failed call leaves every output
// slot empty and has made no matrix at all.
inline CallResult checked_call(const testhost::Plugin &plugin, int nlhs, const Inputs &in) {
  CallResult r = testhost::call(plugin, nlhs, in);
  EXPECT_FALSE(r.inputs_changed);
  if (r.failed) {
    EXPECT_EQ(r.created, 0u) << r.error;
    for (const Matrix &m : r.outputs) EXPECT_EQ(m.get(), nullptr);
  }
  return r;
}
inline CallResult tessary(int nlhs, const Inputs &in) {
  return checked_call(tessary_plugin(), nlhs, in);
}
inline CallResult orbisk(int nlhs, const Inputs &in) {
  return checked_call(orbisk_plugin(), nlhs, in);
}
inline CallResult tessary_knn(int nlhs, const Inputs &in) {
  return checked_call(knn_plugin(), nlhs, in);
}
inline CallResult tessary_range(int nlhs, const Inputs &in) {
  return checked_call(range_plugin(), nlhs, in);
}

// An m x d real double matrix from its rows.
inline Matrix from_rows(const std::vector<std::vector<double>> &rows) {
  size_t m = rows.size(), d = m ? rows[0].size() : 0;
  std::vector<double> cm(m * d);
  for (size_t r = 0; r < m; r++)
    for (size_t c = 0; c < d; c++) cm[r + c * m] = rows[r][c];
  return testhost::make_double(m, d, cm);
}
inline std::vector<double> row_of(const std::vector<double> &cm, size_t m, size_t d, size_t r) {
  std::vector<double> out(d);
  for (size_t c = 0; c < d; c++) out[c] = cm[r + c * m];
  return out;
}

// A matrix that claims m x n elements but holds no data. The host API makes data-less matrices
// only when they are empty, so an empty one's record is edited; a plug-in that read such a
// matrix before refusing it would fault.
inline Matrix claimed_size(size_t m, size_t n) {
  Matrix a = testhost::make_empty(0, 0);
  a->m = m;
  a->n = n;
  return a;
}

// The distance the system is built on: squares summed in coordinate order from +0.0, rooted.
inline double euclid(const std::vector<double> &a, const std::vector<double> &b) {
  double sum = 0.0;
  for (size_t c = 0; c < a.size(); c++) {
    double diff = a[c] - b[c];
    double sq = diff * diff;
    sum = sum + sq;
  }
  return std::sqrt(sum);
}

inline std::vector<std::vector<double>> random_rows(std::mt19937 &rng, size_t m, size_t d,
                                                    double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<std::vector<double>> rows(m, std::vector<double>(d));
  for (auto &r : rows)
    for (double &v : r) v = u(rng);
  return rows;
}

// Builds a tree over `ref` with three outputs and no search, and returns its handle.
inline double keep_tree(const Matrix &ref) {
  Matrix none = testhost::make_empty(0, 0);
  CallResult r = tessary(3, {ref.get(), none.get()});
  EXPECT_FALSE(r.failed) << r.error;
  if (r.failed) return 0.0;
  return testhost::data(r.output(2))[0];
}

// tessary(X, [], h) with no output: releases the tree of h. Returns the call's error, if any.
inline std::string release_tree(double h) {
  Matrix none = testhost::make_empty(0, 0);
  Matrix handle = testhost::make_scalar(h);
  CallResult r = tessary(0, {none.get(), none.get(), handle.get()});
  return r.error;
}

// A tree kept for a test and released when the test ends, however it ends, so that leak
// checking sees every tree go.
struct KeptTree {
  double handle;
  explicit KeptTree(const Matrix &ref) : handle(keep_tree(ref)) {}
  ~KeptTree() {
    if (handle != 0.0) {
      EXPECT_EQ(release_tree(handle), "");
    }
  }
  void forget() { handle = 0.0; }  // the test released it itself
  KeptTree(const KeptTree &) = delete;
  KeptTree &operator=(const KeptTree &) = delete;
};

const char *const TESSARY_HANDLE_MSG = "Third argument is not a valid pointer to a k-D tree\n";
const char *const ORBISK_HANDLE_MSG = "First argument must be a valid pointer to a k-D tree\n";

// Whether h is rejected by both plug-ins with their handle messages.
inline void expect_rejected_by_both(double h, const std::string &what) {
  Matrix handle = testhost::make_scalar(h);
  Matrix q = from_rows({{0.0, 0.0, 0.0}});
  Matrix lim = testhost::make_scalar(1.0);
  CallResult t = tessary(2, {q.get(), q.get(), handle.get()});
  EXPECT_EQ(t.error, TESSARY_HANDLE_MSG) << what;
  CallResult o = orbisk(3, {handle.get(), q.get(), lim.get()});
  EXPECT_EQ(o.error, ORBISK_HANDLE_MSG) << what;
}

}  // namespace kdtest

#endif
