// The batch searches under the city-block, Chebychev and Minkowski distances against a brute
// force written out here, on the input shapes where a bound or a tie rule could go wrong: the
// tree's own walk and the search index forced on every shape, trees holding NaN, K from 1 past
// M, the tie-inclusive form, both orders, range radii on point distances and a step either
// side, and a batch on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "index.h"
#include "seams.h"
#include "search_inputs.h"

using namespace kdtest;

namespace {

// x .^ y as Octave computes it elementwise: products for 2 and 3, pow otherwise.
double octave_pow(double x, double y) {
  if (y == 2) return x * x;
  if (y == 3) return x * x * x;
  return std::pow(x, y);
}

// The distance of reference row r from q, columns in order, as the definition reads.
double plain_distance(const Matrix &m, int r, const std::vector<double> &q, const kd_metric &k) {
  double s = 0.0;
  bool nan = false;
  for (int c = 0; c < m.cols; c++) {
    double e = std::fabs(q[(size_t)c] - m.at(r, c));
    if (k.kind == KD_CITYBLOCK) s = s + e;
    if (k.kind == KD_MINKOWSKI) s = s + octave_pow(e, k.p);
    if (k.kind == KD_CHEBYCHEV) {
      if (std::isnan(e)) nan = true;
      else if (e > s) s = e;
    }
  }
  if (k.kind == KD_CHEBYCHEV) return nan ? NAN : s;
  if (k.kind == KD_MINKOWSKI) return octave_pow(s, 1.0 / k.p);
  return s;
}

struct Hit {
  double dist;
  unsigned row, pos;
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// By distance, then lower row (or, tree rule, greater position).
std::vector<Hit> by_rule(std::vector<Hit> hits, bool tree_ties) {
  std::sort(hits.begin(), hits.end(), [tree_ties](const Hit &a, const Hit &b) {
    if (a.dist != b.dist) return a.dist < b.dist;
    return tree_ties ? a.pos > b.pos : a.row < b.row;
  });
  return hits;
}

// Every row at a distance that is not NaN, in the order of the tie rule.
std::vector<Hit> all_sorted(const Matrix &m, const std::vector<unsigned> &pos,
                            const std::vector<double> &q, const kd_metric &k, bool tree_ties) {
  std::vector<Hit> hits;
  for (int r = 0; r < m.rows; r++) {
    double d = plain_distance(m, r, q, k);
    if (!std::isnan(d)) hits.push_back({d, (unsigned)r, pos[(size_t)r]});
  }
  return by_rule(std::move(hits), tree_ties);
}

std::vector<unsigned> positions_of_rows(const tree *t) {
  std::vector<unsigned> pos((size_t)tree_count(t));
  for (int k = 0; k < tree_count(t); k++) pos[tree_nodes(t)[k].idx] = (unsigned)k;
  return pos;
}

std::vector<Hit> by_position(std::vector<Hit> h) {
  std::sort(h.begin(), h.end(), [](const Hit &a, const Hit &b) { return a.pos < b.pos; });
  return h;
}

// Row i of a batch's points as Hits (rows 0-based).
std::vector<Hit> batch_row_hits(const batch_hits &b, int i) {
  std::vector<Hit> out;
  const point_hit *p = b.count[i] ? batch_row(&b, i) : nullptr;
  for (unsigned j = 0; j < b.count[i]; j++) out.push_back({p[j].dist, p[j].row, p[j].pos});
  return out;
}

void expect_hits(const std::vector<Hit> &got, const std::vector<Hit> &want, const char *what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t j = 0; j < want.size(); j++) {
    ASSERT_EQ(got[j].row, want[j].row) << what << " place " << j;
    ASSERT_TRUE(same_bits(got[j].dist, want[j].dist))
        << what << " place " << j << ": " << got[j].dist << " vs " << want[j].dist;
  }
}

// The first k of `want`, and the ties of the k-th.
std::vector<Hit> with_ties(std::vector<Hit> want, size_t k) {
  if (want.size() > k) {
    size_t n = k;
    while (n < want.size() && want[n].dist <= want[k - 1].dist) n++;
    want.resize(n);
  }
  return want;
}

struct MetricCase {
  Shape shape;
  int cols;
  bool nan;
  kd_metric metric;
};

void PrintTo(const MetricCase &c, std::ostream *os) {
  *os << shape_name(c.shape) << " D=" << c.cols << (c.nan ? " with NaN rows" : "") << " metric "
      << c.metric.kind << " P " << c.metric.p;
}

std::string case_name(const testing::TestParamInfo<MetricCase> &info) {
  const char *names[] = {"euclidean", "cityblock", "chebychev", "minkowski"};
  std::string name = std::string(shape_name(info.param.shape)) + "_D" +
                     std::to_string(info.param.cols) + (info.param.nan ? "_NaN_" : "_") +
                     names[info.param.metric.kind];
  if (info.param.metric.kind == KD_MINKOWSKI)
    name += "_P" + std::to_string((int)(info.param.metric.p * 10));
  for (char &ch : name)
    if (ch == '-') ch = '_';
  return name;
}

const kd_metric METRICS[] = {{KD_CITYBLOCK, 2}, {KD_CHEBYCHEV, 2}, {KD_MINKOWSKI, 3},
                             {KD_MINKOWSKI, 0.5}, {KD_MINKOWSKI, 2.5}, {KD_MINKOWSKI, 2}};

std::vector<MetricCase> metric_cases() {
  std::vector<MetricCase> cases;
  for (const kd_metric &k : METRICS) {
    for (Shape s : {Shape::Random, Shape::TieHeavy, Shape::AllEqual, Shape::Sorted, Shape::Grid,
                    Shape::Infinite, Shape::SignedZero, Shape::Tiny, Shape::Huge, Shape::LastBit,
                    Shape::TimeSeries})
      for (int cols : {1, 3, 12}) cases.push_back({s, cols, false, k});
    for (Shape s : {Shape::Random, Shape::TieHeavy, Shape::Infinite})
      for (int cols : {1, 3}) cases.push_back({s, cols, true, k});
  }
  return cases;
}

class Metrics : public ::testing::TestWithParam<MetricCase> {};

// k nearest (both tie rules, both orders, with ties) and the batch range search (sorted,
// unsorted, counts) from the tree's walk and from the index, each against the brute force.
TEST_P(Metrics, EqualBruteForceOnTheTreeAndTheIndex) {
  const MetricCase c = GetParam();
  std::mt19937 rng(300u * (unsigned)c.shape + 7u * (unsigned)c.cols + (c.nan ? 1u : 0u) +
                   13u * (unsigned)c.metric.kind + (unsigned)(c.metric.p * 10));
  const int rows = 600;
  Matrix m = shaped_matrix(c.shape, rows, c.cols, rng);
  if (c.nan)
    for (int k = 0; k < 30; k++) m.data[rng() % m.data.size()] = NAN;
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  IndexPtr x(build_index(tree_nodes(t.get()), rows, c.cols), free_index);
  ASSERT_NE(x, nullptr);
  std::vector<unsigned> pos = positions_of_rows(t.get());
  Matrix q = queries_for(m, c.shape, 60, rng);
  // The brute force's lists by each tie rule, once for the tree's walk and the index alike.
  std::vector<std::vector<Hit>> by_rows, by_tree;
  for (int i = 0; i < q.rows; i++) {
    by_rows.push_back(all_sorted(m, pos, row_of(q, i), c.metric, false));
    by_tree.push_back(by_rule(by_rows.back(), true));
  }
  ThreadsSetting one(1);
  for (const kd_index *index : {(const kd_index *)nullptr, (const kd_index *)x.get()}) {
    SCOPED_TRACE(index ? "index" : "tree walk");
    for (bool tree_ties : {false, true}) {
      SCOPED_TRACE(tree_ties ? "tree rule" : "row rule");
      const std::vector<std::vector<Hit>> &want = tree_ties ? by_tree : by_rows;
      for (long long k : {1LL, 3LL, 17LL, (long long)rows + 2}) {
        SCOPED_TRACE(testing::Message() << "K " << k);
        size_t kc = (size_t)std::min<long long>(k, rows);
        for (int sort : {1, 0}) {
          std::vector<double> idx((size_t)q.rows * kc, 42), dist(idx.size(), 42);
          ASSERT_EQ(knn_search_on(t.get(), index, q.data.data(), q.rows, k, tree_ties,
                                  idx.data(), dist.data(), c.metric, sort),
                    KD_OK);
          for (int i = 0; i < q.rows; i++) {
            std::vector<Hit> w(want[(size_t)i].begin(),
                               want[(size_t)i].begin() + std::min(kc, want[(size_t)i].size()));
            if (!sort) w = by_position(w);
            for (size_t j = 0; j < kc; j++) {
              size_t at = (size_t)i + j * (size_t)q.rows;
              double wi = j < w.size() ? w[j].row + 1.0 : 0.0, wd = j < w.size() ? w[j].dist : NAN;
              ASSERT_EQ(idx[at], wi) << "query " << i << " column " << j << " sort " << sort;
              ASSERT_TRUE(same_bits(dist[at], wd) || (std::isnan(wd) && std::isnan(dist[at])))
                  << "query " << i << " column " << j << ": " << dist[at] << " vs " << wd;
            }
          }
        }
      }
      for (long long k : {1LL, 5LL}) {
        for (int sort : {1, 0}) {
          batch_hits b = {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
          ASSERT_EQ(knn_search_ties_on(t.get(), index, q.data.data(), q.rows, k, tree_ties, &b,
                                       c.metric, sort),
                    KD_OK);
          for (int i = 0; i < q.rows; i++) {
            std::vector<Hit> w = with_ties(want[(size_t)i], (size_t)k);
            if (!sort) w = by_position(w);
            SCOPED_TRACE(testing::Message() << "query " << i << " K " << k << " sort " << sort);
            expect_hits(batch_row_hits(b, i), w, "IncludeTies");
          }
          free_batch_hits(&b);
        }
      }
    }
    // Radii at point distances, a step either side of them, and fixed ones.
    std::vector<double> radii;
    const double fixed[] = {0.0, 1.0, 3.5, INFINITY, -0.0};
    for (int i = 0; i < q.rows; i++) {
      double d = plain_distance(m, (int)(rng() % (unsigned)rows), row_of(q, i), c.metric);
      if (i % 4 == 0 || !std::isfinite(d)) radii.push_back(fixed[(size_t)i / 4 % 5]);
      else radii.push_back(i % 4 == 1 ? d : std::nextafter(d, i % 4 == 2 ? 0.0 : INFINITY));
    }
    for (int sort : {1, 0}) {
      batch_hits b = {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr}, n = b;
      ASSERT_EQ(range_search_batch_on(t.get(), index, q.data.data(), q.rows, radii.data(), 1,
                                      sort, 0, &b, c.metric),
                KD_OK);
      ASSERT_EQ(range_search_batch_on(t.get(), index, q.data.data(), q.rows, radii.data(), 1,
                                      sort, 1, &n, c.metric),
                KD_OK);
      for (int i = 0; i < q.rows; i++) {
        std::vector<Hit> w;
        for (const Hit &h : by_rows[(size_t)i])
          if (h.dist <= radii[(size_t)i]) w.push_back(h);
        if (!sort) w = by_position(w);
        SCOPED_TRACE(testing::Message() << "query " << i << " radius " << radii[(size_t)i]
                                        << " sort " << sort);
        expect_hits(batch_row_hits(b, i), w, "range");
        ASSERT_EQ(n.count[i], w.size());
      }
      free_batch_hits(&b);
      free_batch_hits(&n);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Metrics, ::testing::ValuesIn(metric_cases()), case_name);

// A batch large enough for several threads and for the rows' order by cells, on tie-heavy data
// and on a time series (which gets an index): the same bits for every thread count.
TEST(MetricThreads, SameOutputsForEveryThreadCount) {
  std::mt19937 rng(77);
  for (Shape s : {Shape::TieHeavy, Shape::TimeSeries}) {
    Matrix m = shaped_matrix(s, 5000, 3, rng);
    Matrix q = queries_for(m, s, 2600, rng);
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    std::vector<double> radii(1, s == Shape::TieHeavy ? 1.0 : 3.0);
    for (const kd_metric &k : METRICS) {
      std::vector<std::vector<double>> first;
      for (int threads : {1, 3, 8}) {
        ThreadsSetting n(threads);
        std::vector<double> idx((size_t)q.rows * 6), dist(idx.size());
        ASSERT_EQ(knn_search(t.get(), q.data.data(), q.rows, 6, 0, idx.data(), dist.data(), k),
                  KD_OK);
        batch_hits b = {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
        ASSERT_EQ(range_search_batch(t.get(), q.data.data(), q.rows, radii.data(), 0, 1, 0, &b, k),
                  KD_OK);
        std::vector<double> flat;
        for (int i = 0; i < q.rows; i++)
          for (const Hit &h : batch_row_hits(b, i)) {
            flat.push_back(h.row);
            flat.push_back(h.dist);
          }
        free_batch_hits(&b);
        std::vector<std::vector<double>> got = {idx, dist, flat};
        if (first.empty()) first = got;
        for (size_t o = 0; o < got.size(); o++) {
          ASSERT_EQ(got[o].size(), first[o].size()) << threads << " threads, output " << o;
          ASSERT_EQ(std::memcmp(got[o].data(), first[o].data(), got[o].size() * sizeof(double)), 0)
              << threads << " threads, output " << o;
        }
      }
      // Every 50th row against the brute force.
      std::vector<unsigned> pos = positions_of_rows(t.get());
      for (int i = 0; i < q.rows; i += 50) {
        std::vector<Hit> w = all_sorted(m, pos, row_of(q, i), k, false);
        for (size_t j = 0; j < 6 && j < w.size(); j++) {
          ASSERT_EQ(first[0][(size_t)i + j * (size_t)q.rows], w[j].row + 1.0) << "row " << i;
          ASSERT_TRUE(same_bits(first[1][(size_t)i + j * (size_t)q.rows], w[j].dist));
        }
      }
    }
  }
}

}  // namespace
