// The batch searches from the search index. k nearest neighbours against brute force and
// against the tree's own walk, on the input shapes where a bound or a tie rule could go wrong:
// both tie rules, K from 1 past a bucket to past M, the tie-inclusive form, trees holding NaN,
// and a time series large enough for ordered batches on several threads. The batch range
// search against the documented walk, with radii on point distances and a step either side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "copy_runs.h"
#include "index.h"
#include "seams.h"
#include "search_inputs.h"

using namespace kdtest;

namespace {

IndexPtr index_for(const tree *t) {
  return IndexPtr(build_index(tree_nodes(t), tree_count(t), t->dims), free_index);
}

struct Hit {
  double dist;
  unsigned row, pos;
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every reference row at a distance that is not NaN, sorted by distance, equal distances by the
// rule: lower row first, or (tree rule) greater pre-order position first. Distances are squares
// summed in column order and rooted, written out here.
std::vector<Hit> all_sorted(const Matrix &m, const std::vector<unsigned> &pos_of_row,
                            const std::vector<double> &q, bool tree_ties) {
  std::vector<Hit> hits;
  for (int r = 0; r < m.rows; r++) {
    double sum = 0.0;
    for (int c = 0; c < m.cols; c++) {
      double diff = m.at(r, c) - q[(size_t)c];
      sum += diff * diff;
    }
    double d = std::sqrt(sum);
    if (!std::isnan(d)) hits.push_back({d, (unsigned)r, pos_of_row[(size_t)r]});
  }
  std::sort(hits.begin(), hits.end(), [tree_ties](const Hit &a, const Hit &b) {
    if (a.dist != b.dist) return a.dist < b.dist;
    return tree_ties ? a.pos > b.pos : a.row < b.row;
  });
  return hits;
}

std::vector<unsigned> positions_of_rows(const tree *t, int rows) {
  std::vector<unsigned> pos((size_t)rows);
  std::vector<unsigned> idx = idx_of(preorder(t->root));
  for (size_t k = 0; k < idx.size(); k++) pos[idx[k]] = (unsigned)k;
  return pos;
}

struct Knn {
  std::vector<double> idx, dist;
  size_t kcols;
};

Knn knn(const tree *t, const kd_index *x, const Matrix &q, long long k, bool tree_ties,
        bool runs = true) {
  Knn a;
  a.kcols = (size_t)std::min<long long>(k, tree_count(t));
  a.idx.assign((size_t)q.rows * a.kcols, 42.0);
  a.dist.assign(a.idx.size(), 42.0);
  EXPECT_EQ(knn_search_on(t, x, q.data.data(), q.rows, k, tree_ties, a.idx.data(), a.dist.data(),
                          KD_EUCLIDEAN_METRIC, 1, runs),
            KD_OK);
  return a;
}

// Row i's points of the tie-inclusive search, as (row, distance) pairs.
std::vector<std::pair<unsigned, double>> ties_row(const batch_hits &b, int i) {
  std::vector<std::pair<unsigned, double>> out;
  const point_hit *p = b.count[i] ? batch_row(&b, i) : nullptr;
  for (unsigned j = 0; j < b.count[i]; j++) out.push_back({p[j].row, p[j].dist});
  return out;
}

std::vector<std::vector<std::pair<unsigned, double>>> knn_ties(const tree *t, const kd_index *x,
                                                               const Matrix &q, long long k,
                                                               bool tree_ties) {
  batch_hits b = {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(knn_search_ties_on(t, x, q.data.data(), q.rows, k, tree_ties, &b), KD_OK);
  std::vector<std::vector<std::pair<unsigned, double>>> rows;
  for (int i = 0; i < q.rows && b.count; i++) rows.push_back(ties_row(b, i));
  free_batch_hits(&b);
  return rows;
}

// Query row i of `got` against the first min(k, M) places of the brute force.
void expect_row(const Knn &got, int nq, int i, const std::vector<Hit> &want) {
  for (size_t j = 0; j < got.kcols; j++) {
    size_t at = (size_t)i + j * (size_t)nq;
    double wi = j < want.size() ? want[j].row + 1.0 : 0.0;
    double wd = j < want.size() ? want[j].dist : NAN;
    ASSERT_EQ(got.idx[at], wi) << "query " << i << " column " << j;
    ASSERT_TRUE(same_bits(got.dist[at], wd) || (std::isnan(wd) && std::isnan(got.dist[at])))
        << "query " << i << " column " << j << ": " << got.dist[at] << " vs " << wd;
  }
}

void expect_ties_row(const std::vector<std::pair<unsigned, double>> &got, int i,
                     std::vector<Hit> want, size_t k) {
  if (want.size() > k) {
    size_t n = k;
    while (n < want.size() && want[n].dist <= want[k - 1].dist) n++;
    want.resize(n);
  }
  ASSERT_EQ(got.size(), want.size()) << "query " << i;
  for (size_t j = 0; j < want.size(); j++) {
    ASSERT_EQ(got[j].first, want[j].row) << "query " << i << " place " << j;
    ASSERT_TRUE(same_bits(got[j].second, want[j].dist)) << "query " << i << " place " << j;
  }
}

struct KnnCase {
  Shape shape;
  int cols;
  bool nan;  // some reference rows hold NaN
};

void PrintTo(const KnnCase &c, std::ostream *os) {
  *os << shape_name(c.shape) << " D=" << c.cols << (c.nan ? " with NaN rows" : "");
}

std::string case_name(const testing::TestParamInfo<KnnCase> &info) {
  std::string name = shape_name(info.param.shape);
  for (char &ch : name)
    if (ch == '-') ch = '_';
  return name + "_D" + std::to_string(info.param.cols) + (info.param.nan ? "_NaN" : "");
}

std::vector<KnnCase> knn_cases() {
  std::vector<KnnCase> cases;
  for (Shape s : {Shape::Random, Shape::TieHeavy, Shape::AllEqual, Shape::Sorted, Shape::Grid,
                  Shape::Infinite, Shape::SignedZero, Shape::Tiny, Shape::Huge, Shape::LastBit,
                  Shape::TimeSeries})
    for (int cols : {1, 2, 3, 12}) cases.push_back({s, cols, false});
  for (Shape s : {Shape::Random, Shape::TieHeavy, Shape::Infinite, Shape::Huge, Shape::TimeSeries})
    for (int cols : {1, 3}) cases.push_back({s, cols, true});
  return cases;
}

// A case's reference: CASE_ROWS rows of its shape, 30 entries NaN where it has NaN rows, their
// tree, the search index forced on it (null where either could not be had) and the generator
// they came from (seeded by the test and the case), for the test's queries.
const int CASE_ROWS = 700;
struct IndexedCase {
  Matrix m;
  TreePtr t;
  IndexPtr x;
  std::mt19937 rng;
};
IndexedCase indexed_case(const KnnCase &c, unsigned shape_seed, unsigned cols_seed) {
  std::mt19937 rng(shape_seed * (unsigned)c.shape + cols_seed * (unsigned)c.cols +
                   (c.nan ? 1u : 0u));
  Matrix m = shaped_matrix(c.shape, CASE_ROWS, c.cols, rng);
  if (c.nan)
    for (int k = 0; k < 30; k++) m.data[rng() % m.data.size()] = NAN;
  TreePtr t(build(m));
  IndexPtr x = t != nullptr ? index_for(t.get()) : IndexPtr(nullptr, free_index);
  return IndexedCase{std::move(m), std::move(t), std::move(x), rng};
}

class IndexKnn : public ::testing::TestWithParam<KnnCase> {};

// The index forced on every shape, whether or not the tree would get one: every output equals
// the brute force and the tree's walk, for both rules, with queries enough for the per-cell
// least rows (120) and too few for them (20).
TEST_P(IndexKnn, EqualsBruteForceAndTheTreeWalk) {
  const KnnCase c = GetParam();
  const int rows = CASE_ROWS;
  auto [m, t, x, rng] = indexed_case(c, 500u, 7u);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tree_has_nan(t.get()), c.nan ? 1 : 0);
  ASSERT_NE(x, nullptr);
  std::vector<unsigned> pos = positions_of_rows(t.get(), rows);
  ThreadsSetting one(1);
  for (int nq : {120, 20}) {
    Matrix q = queries_for(m, c.shape, nq, rng);
    for (bool tree_ties : {false, true}) {
      SCOPED_TRACE(testing::Message() << nq << " queries, " << (tree_ties ? "tree" : "row")
                                      << " rule");
      std::vector<std::vector<Hit>> want;
      for (int i = 0; i < q.rows; i++) want.push_back(all_sorted(m, pos, row_of(q, i), tree_ties));
      for (long long k : {1, 3, 17, rows + 2}) {
        SCOPED_TRACE(testing::Message() << "K " << k);
        Knn got = knn(t.get(), x.get(), q, k, tree_ties);
        Knn walk = knn(t.get(), nullptr, q, k, tree_ties);
        for (int i = 0; i < q.rows; i++) ASSERT_NO_FATAL_FAILURE(expect_row(got, q.rows, i, want[i]));
        ASSERT_EQ(std::memcmp(got.idx.data(), walk.idx.data(), got.idx.size() * sizeof(double)), 0);
      }
      for (long long k : {1, 5}) {
        SCOPED_TRACE(testing::Message() << "IncludeTies, K " << k);
        auto got = knn_ties(t.get(), x.get(), q, k, tree_ties);
        ASSERT_EQ(got.size(), (size_t)q.rows);
        for (int i = 0; i < q.rows; i++)
          ASSERT_NO_FATAL_FAILURE(expect_ties_row(got[(size_t)i], i, want[(size_t)i], (size_t)k));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, IndexKnn, ::testing::ValuesIn(knn_cases()), case_name);

// Batches large enough to go in the order of the tree's parts (or the index's cells) and on
// several threads: the same bits for every thread count, equal to the brute force on every 25th
// row; and the tree given the index by construction answers the same as the forced one. A time
// series (one long axis), which the gateways answer from the index, and a grid (equal
// distances) on a tree without one, large enough that the lower-row rule's least rows of its
// subtrees are filled on several threads.
class KnnOnThreads : public ::testing::TestWithParam<Shape> {};

TEST_P(KnnOnThreads, AsOnOneThreadAndTheBruteForce) {
  const bool series = GetParam() == Shape::TimeSeries;
  std::mt19937 rng(series ? 14 : 31);
  const int rows = series ? 30000 : 70000;
  Matrix m = shaped_matrix(GetParam(), rows, 2, rng);
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tree_index(t.get()) != nullptr, series);
  std::vector<unsigned> pos = positions_of_rows(t.get(), rows);
  Matrix q = queries_for(m, GetParam(), series ? 6000 : 5000, rng);
  for (bool tree_ties : {false, true}) {
    SCOPED_TRACE(tree_ties ? "tree rule" : "row rule");
    Knn first;
    std::vector<std::vector<std::pair<unsigned, double>>> first_ties;
    {
      ThreadsSetting one(1);
      first = knn(t.get(), tree_index(t.get()), q, 10, tree_ties);
      first_ties = knn_ties(t.get(), tree_index(t.get()), q, 10, tree_ties);
    }
    for (int i = 0; i < q.rows; i += 25) {
      std::vector<Hit> want = all_sorted(m, pos, row_of(q, i), tree_ties);
      ASSERT_NO_FATAL_FAILURE(expect_row(first, q.rows, i, want));
      ASSERT_NO_FATAL_FAILURE(expect_ties_row(first_ties[(size_t)i], i, want, 10));
    }
    for (int threads : {3, 8}) {
      ThreadsSetting n(threads);
      Knn a = knn(t.get(), tree_index(t.get()), q, 10, tree_ties);
      EXPECT_EQ(std::memcmp(a.idx.data(), first.idx.data(), a.idx.size() * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(a.dist.data(), first.dist.data(), a.dist.size() * sizeof(double)), 0);
      EXPECT_EQ(knn_ties(t.get(), tree_index(t.get()), q, 10, tree_ties), first_ties) << threads;
      // In steps, the search on a thread of its own while this one waits, its blocks taken
      // here first or there too; also without the distances.
      for (bool blocks_aside : {false, true})
      for (bool with_dist : {true, false}) {
        SCOPED_TRACE(blocks_aside ? "blocks taken aside" : "blocks taken first");
        knn_job job;
        if (blocks_aside) {
          ASSERT_EQ(knn_begin_aside(t.get(), q.data.data(), q.rows, 10, tree_ties, &job,
                                    with_dist),
                    KD_OK);
        } else {
          ASSERT_EQ(knn_prepare(t.get(), q.data.data(), q.rows, 10, tree_ties, &job), KD_OK);
          knn_start(&job, true, with_dist);
        }
        std::vector<double> idx(a.idx.size(), -1.0), dist(a.dist.size(), -1.0);
        EXPECT_EQ(knn_finish(&job, idx.data(), with_dist ? dist.data() : nullptr), KD_OK);
        knn_free(&job);
        EXPECT_EQ(std::memcmp(idx.data(), first.idx.data(), idx.size() * sizeof(double)), 0);
        if (with_dist) {
          EXPECT_EQ(std::memcmp(dist.data(), first.dist.data(), dist.size() * sizeof(double)), 0);
        }
      }
    }
    ThreadsSetting eight(8);
    Knn forced = knn(t.get(), index_for(t.get()).get(), q, 10, tree_ties);
    EXPECT_EQ(forced.idx, first.idx);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, KnnOnThreads, ::testing::Values(Shape::TimeSeries, Shape::Grid),
                         [](const testing::TestParamInfo<Shape> &info) {
                           return info.param == Shape::TimeSeries ? "time_series" : "grid";
                         });

// --- batch range search ---------------------------------------------------------------------------

struct RangeRows {
  std::vector<unsigned> count;
  std::vector<std::vector<std::pair<unsigned, double>>> rows;  // (row, distance) per query
};

RangeRows range_batch(const tree *t, const kd_index *x, const Matrix &q,
                      const std::vector<double> &radii, int sort, int count_only) {
  batch_hits b = {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(range_search_batch_on(t, x, q.data.data(), q.rows, radii.data(), 1, sort, count_only,
                                  &b),
            KD_OK);
  RangeRows r;
  for (int i = 0; i < q.rows && b.count; i++) {
    r.count.push_back(b.count[i]);
    if (!count_only) r.rows.push_back(ties_row(b, i));
  }
  free_batch_hits(&b);
  return r;
}

class IndexRangeBatch : public ::testing::TestWithParam<KnnCase> {};

// Each row's points are the documented walk's (orbisk's) for a finite radius, every point at a
// distance that is not NaN for an infinite one, in pre-order or sorted by distance and then
// row, with their distances; the counts alone agree; the tree's own walk gives the
// same.
TEST_P(IndexRangeBatch, EqualsTheDocumentedWalk) {
  const KnnCase c = GetParam();
  const int rows = CASE_ROWS;
  auto [m, t, x, rng] = indexed_case(c, 900u, 11u);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(x, nullptr);
  Matrix q = queries_for(m, c.shape, 90, rng);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> radii;
  for (int i = 0; i < q.rows; i++) {
    std::vector<double> qi = row_of(q, i), p = row_of(m, (int)(rng() % (unsigned)rows));
    double d = calcdistance(qi.data(), p.data(), c.cols);
    const double fixed[] = {0.0, 1.0, 3.5, inf, -0.0};
    if (i % 4 == 0 || !std::isfinite(d)) radii.push_back(fixed[(size_t)i / 4 % 5]);
    else radii.push_back(i % 4 == 1 ? d : std::nextafter(d, i % 4 == 2 ? 0.0 : inf));
  }
  ThreadsSetting one(1);
  RangeRows tree_order = range_batch(t.get(), x.get(), q, radii, 0, 0);
  RangeRows sorted = range_batch(t.get(), x.get(), q, radii, 1, 0);
  RangeRows counts = range_batch(t.get(), x.get(), q, radii, 0, 1);
  RangeRows walk = range_batch(t.get(), nullptr, q, radii, 0, 0);
  ASSERT_EQ(tree_order.rows.size(), (size_t)q.rows);
  EXPECT_EQ(tree_order.rows, walk.rows);
  EXPECT_EQ(counts.count, tree_order.count);
  EXPECT_TRUE(counts.rows.empty());
  for (int i = 0; i < q.rows; i++) {
    std::vector<double> qi = row_of(q, i);
    std::vector<unsigned> want = c.nan ? ref_filter(t->root, radii[(size_t)i], qi.data(), c.cols)
                                       : ref_range(t->root, radii[(size_t)i], qi.data(), c.cols);
    if (radii[(size_t)i] == inf) {
      // Every row at a distance that is not NaN, in pre-order; the walk's Inf - Inf would
      // leave some out.
      want.clear();
      for (int pos = 0; pos < rows; pos++) {
        const node &n = tree_nodes(t.get())[pos];
        if (!std::isnan(calcdistance(qi.data(), n.value, c.cols))) want.push_back(n.idx);
      }
    }
    std::vector<std::pair<unsigned, double>> hits;
    for (unsigned r : want) hits.push_back({r, calcdistance(qi.data(), row_of(m, (int)r).data(), c.cols)});
    const auto &got = tree_order.rows[(size_t)i];
    ASSERT_EQ(got.size(), hits.size()) << "query " << i << " radius " << radii[(size_t)i];
    for (size_t j = 0; j < hits.size(); j++) {
      ASSERT_EQ(got[j].first, hits[j].first) << "query " << i << " place " << j;
      ASSERT_TRUE(same_bits(got[j].second, hits[j].second)) << "query " << i << " place " << j;
    }
    std::stable_sort(hits.begin(), hits.end(), [](const std::pair<unsigned, double> &a,
                                                  const std::pair<unsigned, double> &b) {
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    ASSERT_EQ(sorted.rows[(size_t)i], hits) << "query " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, IndexRangeBatch, ::testing::ValuesIn(knn_cases()), case_name);

// The time series from its index on several threads, rows in the index's cell order: the same
// as on one thread and as the tree's walk.
TEST(IndexRangeBatch, TimeSeriesOnThreads) {
  std::mt19937 rng(15);
  Matrix m = shaped_matrix(Shape::TimeSeries, 30000, 2, rng);
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  ASSERT_NE(tree_index(t.get()), nullptr);
  Matrix q = queries_for(m, Shape::TimeSeries, 6000, rng);
  std::vector<double> radii;
  for (int i = 0; i < q.rows; i++) radii.push_back(i % 3 == 0 ? 2.0 : 12.5);
  RangeRows want;
  {
    ThreadsSetting one(1);
    want = range_batch(t.get(), nullptr, q, radii, 1, 0);
  }
  ASSERT_EQ(want.rows.size(), (size_t)q.rows);
  for (int threads : {1, 8}) {
    ThreadsSetting n(threads);
    RangeRows got = range_batch(t.get(), tree_index(t.get()), q, radii, 1, 0);
    EXPECT_EQ(got.rows, want.rows) << threads << " threads";
  }
}

// Rows of a few points among rows of every point, on one thread and on eight: a thread's
// chunks share growing blocks, a chunk outgrowing what is left of one moves to the next, and a
// chunk of many rows of every point then grows its block alone. Each row is still the
// documented walk's, with its distances.
TEST(IndexRangeBatch, ChunksOfEverySizeOnThreads) {
  std::mt19937 rng(23);
  Matrix m = shaped_matrix(Shape::Random, 4000, 3, rng);
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  Matrix q = queries_for(m, Shape::Random, 3000, rng);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> radii;
  for (int i = 0; i < q.rows; i++) radii.push_back(i % 7 == 0 ? inf : i % 7 == 1 ? 0.0 : 1.5);
  for (int threads : {1, 8}) {
    ThreadsSetting n(threads);
    RangeRows got = range_batch(t.get(), tree_index(t.get()), q, radii, 0, 0);
    ASSERT_EQ(got.rows.size(), (size_t)q.rows);
    for (int i = 0; i < q.rows; i++) {
      std::vector<double> qi = row_of(q, i);
      std::vector<unsigned> want;
      bool nan = std::any_of(qi.begin(), qi.end(), [](double v) { return std::isnan(v); });
      if (radii[(size_t)i] == inf) {
        for (int pos = 0; pos < m.rows && !nan; pos++) want.push_back(tree_nodes(t.get())[pos].idx);
      } else {
        want = ref_range(t->root, radii[(size_t)i], qi.data(), m.cols);
      }
      const auto &row = got.rows[(size_t)i];
      ASSERT_EQ(row.size(), want.size()) << threads << " threads, query " << i;
      for (size_t j = 0; j < want.size(); j++) {
        ASSERT_EQ(row[j].first, want[j]) << threads << " threads, query " << i;
        ASSERT_TRUE(same_bits(row[j].second,
                              calcdistance(qi.data(), row_of(m, (int)want[j]).data(), m.cols)))
            << threads << " threads, query " << i;
      }
    }
  }
}

// Sorted rows whose points are many at one distance (copies of one point, with or without
// other points about them), with and without a search index, on either side of the row counts
// where a sort by rows takes one digit or two: each row is its unsorted points sorted by
// distance, then row.
TEST(IndexRangeBatch, ManyPointsAtOneDistanceSortByRow) {
  struct Case {
    const char *what;
    int copies, others;  // copies of one point, then other points
    bool indexed;        // two copies moved far along x: the spread takes an index
  } cases[] = {
      {"1500 copies", 1500, 0, false},  {"5000 copies", 5000, 0, false},
      {"5000 copies and 40 more", 5000, 40, false}, {"3000 copies, indexed", 3000, 0, true},
      {"300 copies", 300, 0, false},
  };
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int n = c.copies + c.others;
    Matrix m;
    m.rows = n;
    m.cols = 2;
    m.data.assign((size_t)n * 2, 0.5);
    // The copies' rows mixed with the others' (copies first would leave them in order).
    std::vector<int> rows(n);
    for (int r = 0; r < n; r++) rows[r] = r;
    std::shuffle(rows.begin(), rows.end(), rng);
    for (int k = c.copies; k < n; k++) {
      m.data[(size_t)rows[k]] = u(rng) * 4.0;
      m.data[(size_t)rows[k] + (size_t)n] = u(rng);
    }
    if (c.indexed) {  // two of the copies moved far out along the first coordinate
      m.data[(size_t)rows[0]] = 1e4;
      m.data[(size_t)rows[1]] = -1e4;
    }
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tree_index(t.get()) != nullptr, c.indexed);
    Matrix q = from_rows({{0.5, 0.5}, {0.0, 0.0}, {2.0, 0.5}, {0.5, 9.0}});
    std::vector<double> radii = {0.0, 1.0, std::numeric_limits<double>::infinity(), 8.6};
    ThreadsSetting one(1);
    RangeRows plain = range_batch(t.get(), tree_index(t.get()), q, radii, 0, 0);
    RangeRows sorted = range_batch(t.get(), tree_index(t.get()), q, radii, 1, 0);
    ASSERT_EQ(sorted.rows.size(), plain.rows.size());
    for (size_t i = 0; i < plain.rows.size(); i++) {
      auto want = plain.rows[i];
      std::sort(want.begin(), want.end(), [](const std::pair<unsigned, double> &a,
                                             const std::pair<unsigned, double> &b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
      });
      EXPECT_GE(want.size(), (size_t)std::min(c.copies, 1000)) << "query " << i;
      EXPECT_EQ(sorted.rows[i], want) << "query " << i;
    }
  }
}

// Many exact copies: ten values on a tenth of the rows each, as (x, 0), which keeps a search
// index, and as (x, x), which does not. Halves of a cell (or subtree) then hold the same points
// at the same bound, and the order they are visited in decides only the cost: the answers of
// the index, of the tree's walk and of the brute force agree, for both rules, at the copies and
// halfway between two values (equal distances to two groups of copies).
// K nearest of every row of q under one tie rule against the brute force `want`, with and
// without the runs of copies, and, where the tree has an index (`indexed`), the same rows as the
// tree's own walk.
void expect_knn(const tree *t, const Matrix &q, long long k, bool tree_ties,
                const std::vector<std::vector<Hit>> &want, bool indexed) {
  SCOPED_TRACE(testing::Message() << "K " << k);
  for (bool runs : {true, false}) {
    SCOPED_TRACE(runs ? "with runs" : "without runs");
    Knn got = knn(t, tree_index(t), q, k, tree_ties, runs);
    for (int i = 0; i < q.rows; i++) ASSERT_NO_FATAL_FAILURE(expect_row(got, q.rows, i, want[i]));
    if (indexed) {
      Knn walk = knn(t, nullptr, q, k, tree_ties, runs);
      ASSERT_EQ(got.idx, walk.idx);
    }
  }
}

TEST(IndexKnn, CopiesGiveTheSameAnswersOnTheIndexAndTheTree) {
  std::mt19937 rng(16);
  const int rows = 20000;
  TreePtr distinct(build(random_matrix(rng, rows, 2, 0)));
  ASSERT_NE(distinct, nullptr);
  EXPECT_FALSE(tree_has_copies(distinct.get()));
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "(x, 0)" : "(x, x)");
    Matrix m;
    m.rows = rows;
    m.cols = 2;
    m.data.resize(2 * (size_t)rows);
    for (int r = 0; r < rows; r++) {
      m.data[(size_t)r] = 1000.0 * (r % 10);
      m.data[(size_t)rows + r] = indexed ? 0.0 : m.data[(size_t)r];
    }
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tree_index(t.get()) != nullptr, indexed);
    ASSERT_TRUE(tree_has_copies(t.get()));  // so the batches below make the tree's least rows
    std::vector<unsigned> pos = positions_of_rows(t.get(), rows);
    Matrix q;
    q.rows = 40;
    q.cols = 2;
    q.data.resize(80);
    for (int i = 0; i < q.rows; i++) {
      double x = 1000.0 * (rng() % 10) + (i % 4 == 3 ? 500.0 : 0.0);
      q.data[(size_t)i] = x;
      q.data[(size_t)q.rows + i] = indexed ? 0.0 : x;
    }
    ThreadsSetting one(1);
    for (bool tree_ties : {false, true}) {
      SCOPED_TRACE(tree_ties ? "tree rule" : "row rule");
      std::vector<std::vector<Hit>> want;
      for (int i = 0; i < q.rows; i++) want.push_back(all_sorted(m, pos, row_of(q, i), tree_ties));
      // 3000 passes two groups of copies and meets more tied cells than a walk queues at once.
      for (long long k : {1, 10, 3000})
        ASSERT_NO_FATAL_FAILURE(expect_knn(t.get(), q, k, tree_ties, want, indexed));
      auto ties = knn_ties(t.get(), tree_index(t.get()), q, 1, tree_ties);
      for (int i = 0; i < q.rows; i++)
        ASSERT_NO_FATAL_FAILURE(expect_ties_row(ties[(size_t)i], i, want[(size_t)i], 1));
    }
    // 1-NN: the tree rule's first place.
    std::vector<double> idx((size_t)q.rows), dist((size_t)q.rows);
    ASSERT_EQ(search_nearest(t.get(), q.data.data(), q.rows, 2, idx.data(), dist.data(),
                             KD_ROWS_MODE),
              KD_OK);
    for (int i = 0; i < q.rows; i++) {
      std::vector<Hit> w = all_sorted(m, pos, row_of(q, i), true);
      ASSERT_EQ(idx[(size_t)i], (double)w[0].row) << "query " << i;
      ASSERT_TRUE(same_bits(dist[(size_t)i], w[0].dist)) << "query " << i;
    }
  }
}

// Runs of copies mixed with other points: groups of copies of a few points among distinct ones,
// rows shuffled, the groups holding most rows or few; the same with NaN rows (which give the tree an index), with copies of +0 and -0
// (equal distances, other bits), and with copies far enough apart that distances overflow. On
// (x, c) the tree keeps an index, on (x, x) it does not. K from 1 to past a group's copies and
// past M, at the copies, between two groups and elsewhere, under both rules.
struct RunsCase {
  const char *name;
  double scale;    // of the values: 1e200 makes every distance between groups overflow
  bool nan;        // a few rows all NaN
  bool zeros;      // the groups are +0 and -0 in each coordinate
  int copies;      // rows of each of the three groups
};

TEST(IndexKnn, RunsOfCopiesAmongOtherPointsGiveTheBruteForceAnswers) {
  const RunsCase cases[] = {{"groups", 1.0, false, false, 1500},
                            {"small groups", 1.0, false, false, 150},
                            {"groups with NaN rows", 1.0, true, false, 1500},
                            {"signed zeros", 1.0, false, true, 1500},
                            {"overflowing", 1e200, false, false, 1500}};
  const int rows = 6000;
  for (const RunsCase &c : cases) {
    const int copies = c.copies;
    for (bool indexed : {true, false}) {
      if (c.nan && !indexed) continue;  // NaN rows always take an index
      SCOPED_TRACE(testing::Message() << c.name << (indexed ? ", (x, c)" : ", (x, x)"));
      std::mt19937 rng(21);
      Matrix m;
      m.rows = rows;
      m.cols = 2;
      m.data.resize(2 * (size_t)rows);
      std::vector<int> order((size_t)rows);
      for (int r = 0; r < rows; r++) order[(size_t)r] = r;
      std::shuffle(order.begin(), order.end(), rng);
      for (int j = 0; j < rows; j++) {
        const int r = order[(size_t)j], group = j / copies;  // groups 0, 1, 2; then distinct
        double x = group < 3 ? 1000.0 * group : 3000.0 * (double)(rng() % 100000) / 1e5;
        if (c.zeros && group < 2) x = group == 0 ? 0.0 : -0.0;
        x *= c.scale;
        m.data[(size_t)r] = x;
        m.data[(size_t)rows + r] = indexed ? (c.zeros ? x : 0.0) * 1e-6 : x;
        if (c.nan && j % 500 == 499) m.data[(size_t)r] = m.data[(size_t)rows + r] = NAN;
      }
      TreePtr t(build(m));
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(tree_index(t.get()) != nullptr, indexed);
      if (!c.zeros) {
        ASSERT_NE(tree_copy_runs(t.get(), indexed), nullptr);
      }
      std::vector<unsigned> pos = positions_of_rows(t.get(), rows);
      Matrix q;
      q.rows = 30;
      q.cols = 2;
      q.data.resize(60);
      for (int i = 0; i < q.rows; i++) {
        // At a group, halfway between two, or at a reference row.
        int r = order[(size_t)(rng() % rows)];
        double x = i % 3 == 0 ? 1000.0 * (double)(i % 9 / 3) * c.scale
                   : i % 3 == 1 ? 500.0 * c.scale : m.at(r, 0);
        q.data[(size_t)i] = x;
        q.data[(size_t)q.rows + i] = i % 3 == 2 ? m.at(r, 1) : indexed ? 0.0 : x;
      }
      ThreadsSetting one(1);
      for (bool tree_ties : {false, true}) {
        SCOPED_TRACE(tree_ties ? "tree rule" : "row rule");
        std::vector<std::vector<Hit>> want;
        for (int i = 0; i < q.rows; i++)
          want.push_back(all_sorted(m, pos, row_of(q, i), tree_ties));
        for (long long k : {1, 10, copies + 7, rows + 2})
          ASSERT_NO_FATAL_FAILURE(expect_knn(t.get(), q, k, tree_ties, want, indexed));
      }
    }
  }
}

// Coordinates near 1e200, where every squared difference overflows: every distance is +Inf and
// the tie rule alone orders the points, on the index ((10x, y, z) keeps one) and on the tree,
// with a batch too small to make the tree's least rows but for the overflow. Query rows of
// the same scale, and a few of ordinary size (their distances overflow as well).
TEST(IndexKnn, OverflowingDistancesGiveTheSameAnswersOnTheIndexAndTheTree) {
  std::mt19937 rng(17);
  const int rows = 20000;
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "index" : "tree");
    Matrix m = random_matrix(rng, rows, 3, 0);
    for (size_t j = 0; j < m.data.size(); j++)
      m.data[j] *= (indexed && j < (size_t)rows ? 1e201 : 1e200);
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tree_index(t.get()) != nullptr, indexed);
    std::vector<unsigned> pos = positions_of_rows(t.get(), rows);
    Matrix q = random_matrix(rng, 40, 3, 0);
    for (size_t j = 0; j < q.data.size(); j++)
      if (j % 40 > 3) q.data[j] *= (indexed && j < 40 ? 1e201 : 1e200);
    ThreadsSetting one(1);
    for (bool tree_ties : {false, true}) {
      SCOPED_TRACE(tree_ties ? "tree rule" : "row rule");
      std::vector<std::vector<Hit>> want;
      for (int i = 0; i < q.rows; i++) want.push_back(all_sorted(m, pos, row_of(q, i), tree_ties));
      ASSERT_EQ(want[5][0].dist, std::numeric_limits<double>::infinity());
      for (long long k : {1, 10, 600})
        ASSERT_NO_FATAL_FAILURE(expect_knn(t.get(), q, k, tree_ties, want, indexed));
    }
  }
}

// An index over other columns than the tree's is never handed to a batch search. Should one be,
// a build with assertions stops there, and a release build searches the tree alone, with its
// answers.
TEST(IndexMismatchDeathTest, AnIndexOverOtherColumnsIsNeverSearched) {
  std::mt19937 rng(16);
  Matrix m2 = random_matrix(rng, 400, 2, 0), m3 = random_matrix(rng, 400, 3, 0);
  TreePtr t(build(m2)), other(build(m3));
  ASSERT_NE(t, nullptr);
  ASSERT_NE(other, nullptr);
  IndexPtr x3 = index_for(other.get());
  ASSERT_NE(x3, nullptr);
  Matrix q = random_matrix(rng, 50, 2, 0);
  std::vector<double> radii((size_t)q.rows, 0.2);
#ifdef KD_ASSERTIONS
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(range_batch(t.get(), x3.get(), q, radii, 1, 0), "core invariant failed: never");
  EXPECT_DEATH(knn(t.get(), x3.get(), q, 5, 0), "core invariant failed: never");
#else
  EXPECT_EQ(range_batch(t.get(), x3.get(), q, radii, 1, 0).rows,
            range_batch(t.get(), nullptr, q, radii, 1, 0).rows);
  EXPECT_EQ(knn(t.get(), x3.get(), q, 5, 0).idx, knn(t.get(), nullptr, q, 5, 0).idx);
#endif
}

}  // namespace
