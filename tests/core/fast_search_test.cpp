// The searches against their plain forms, answer by answer, on the input shapes where a fast
// path could go wrong, at sizes where the bucket scans, the pruning by rank, the ordered batches
// and the worker threads all run: the nearest neighbour against brute force (least calcdistance,
// the last in pre-order among ties), the range search against the documented walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <memory>
#include <string>

#include "index.h"
#include "seams.h"
#include "search_inputs.h"
#include "testhost.h"

using namespace kdtest;

namespace {

struct Answer {
  std::vector<double> dst, dist;
  std::string console;
};

// The searches answer from the tree's walk or from a search index, whichever the tree was
// given; both are compared on every shape, the index built here where the tree has none.
enum class Via { Tree, Index };

const char *via_name(Via v) { return v == Via::Tree ? "tree walk" : "index"; }

// Built as a tree built from the rows of m builds its own: rows in order on a coordinate may keep
// that order.
IndexPtr index_for(const tree *t, const Matrix &m) {
  return IndexPtr(build_index(tree_nodes(t), tree_count(t), t->dims, m.data.data(), m.rows),
                  free_index);
}

// The nearest neighbours with dst and dist pre-filled with a sentinel, so untouched entries
// show.
Answer ask(const tree *t, const Matrix &m, const Matrix &q, short mode, Via via = Via::Index) {
  Answer a;
  size_t width = mode == KD_ROWS_MODE ? 1 : (size_t)q.cols;
  a.dst.assign((size_t)q.rows * width, 42.0);
  a.dist.assign((size_t)q.rows, 42.0);
  int status = KD_NOMEM;
  IndexPtr x = via == Via::Index ? index_for(t, m) : IndexPtr(nullptr, free_index);
  if (via == Via::Index) {
    EXPECT_NE(x, nullptr);
  }
  testhost::CallResult r = testhost::run_in_host([&] {
    status = run_queries_on(t->root, tree_preorder(t), x.get(), q.data.data(), q.rows, q.cols,
                            a.dst.data(), a.dist.data(), mode, !tree_has_nan(t));
  });
  EXPECT_FALSE(r.failed) << r.error;
  EXPECT_EQ(status, KD_OK);
  a.console = r.console;
  return a;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Brute force over the tree's pre-order (the plain search for rows with an infinite coordinate),
// row by row; worked out once for all the ways a case searches the same rows.
std::vector<Nearest> expected_answers(const tree *t, const Matrix &q) {
  std::vector<Nearest> want;
  for (int i = 0; i < q.rows; i++) want.push_back(expected_nearest(t, row_of(q, i).data()));
  return want;
}

// Every row of both modes against the brute force's answers.
void expect_nearest_answers(const std::vector<Nearest> &want, const Matrix &m, const Matrix &q,
                            const Answer &index, const Answer &coords) {
  std::string console;
  for (int i = 0; i < q.rows; i++) {
    const Nearest &b = want[(size_t)i];
    SCOPED_TRACE(testing::Message() << "query row " << i);
    if (!b.found) {
      console += "Null LL\n";
      ASSERT_EQ(index.dst[i], -1.0);
      ASSERT_EQ(index.dist[i], 42.0);
      for (int c = 0; c < q.cols; c++) ASSERT_EQ(coords.dst[(size_t)i + (size_t)c * q.rows], -1.0);
      continue;
    }
    ASSERT_EQ(index.dst[i], (double)b.idx);
    ASSERT_TRUE(index.dist[i] == b.dist && std::signbit(index.dist[i]) == std::signbit(b.dist));
    ASSERT_EQ(coords.dist[i], b.dist);
    for (int c = 0; c < q.cols; c++) {
      double got = coords.dst[(size_t)i + (size_t)c * q.rows], want = m.at((int)b.idx, c);
      ASSERT_TRUE(got == want && std::signbit(got) == std::signbit(want)) << "column " << c;
    }
  }
  EXPECT_EQ(index.console, console);
  EXPECT_EQ(coords.console, console);
}

struct SearchCase {
  Shape shape;
  int rows, cols, queries;
};

void PrintTo(const SearchCase &c, std::ostream *os) {
  *os << shape_name(c.shape) << " " << c.rows << " x " << c.cols << ", " << c.queries
      << " queries";
}

std::string case_name(const testing::TestParamInfo<SearchCase> &info) {
  std::string name = shape_name(info.param.shape);
  for (char &ch : name)
    if (ch == '-') ch = '_';
  return name + "_D" + std::to_string(info.param.cols) + "_M" + std::to_string(info.param.rows);
}

std::vector<SearchCase> small_cases() {
  std::vector<SearchCase> cases;
  for (Shape s : {Shape::Random, Shape::TieHeavy, Shape::AllEqual, Shape::Sorted,
                  Shape::ReverseSorted, Shape::Grid, Shape::Sawtooth, Shape::Infinite,
                  Shape::SignedZero, Shape::Tiny, Shape::Huge, Shape::LastBit,
                  Shape::TimeSeries})
    for (int cols : {1, 2, 3, 10}) cases.push_back({s, 700, cols, 160});
  return cases;
}

class FastNearest : public ::testing::TestWithParam<SearchCase> {};

// With many queries a batch bounds subtrees by their extents (boxes); with few it uses only the
// splits: both are compared.
TEST_P(FastNearest, EqualsBruteForceInBothModes) {
  const SearchCase c = GetParam();
  std::mt19937 rng(1000u * (unsigned)c.shape + 10u * c.cols + (unsigned)c.rows);
  Matrix m = shaped_matrix(c.shape, c.rows, c.cols, rng);
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tree_has_nan(t.get()), 0);
  ThreadsSetting one(1);
  for (int rows : {c.queries, c.rows / 20}) {
    Matrix q = queries_for(m, c.shape, rows, rng);
    const std::vector<Nearest> want = expected_answers(t.get(), q);
    for (Via via : {Via::Tree, Via::Index}) {
      SCOPED_TRACE(testing::Message() << rows << " queries, " << via_name(via));
      expect_nearest_answers(want, m, q, ask(t.get(), m, q, KD_ROWS_MODE, via),
                             ask(t.get(), m, q, 0, via));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FastNearest, ::testing::ValuesIn(small_cases()), case_name);

// Batches large enough to be answered in tree order and on several threads: the same answers
// as brute force, and the same bits and console for every thread count.
class ThreadedNearest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(ThreadedNearest, SameForEveryThreadCount) {
  const SearchCase c = GetParam();
  std::mt19937 rng(77u * (unsigned)c.shape + (unsigned)c.cols);
  Matrix m = shaped_matrix(c.shape, c.rows, c.cols, rng);
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  Matrix q = queries_for(m, c.shape, c.queries, rng);
  const std::vector<Nearest> want = expected_answers(t.get(), q);
  for (Via via : {Via::Tree, Via::Index}) {
    SCOPED_TRACE(via_name(via));
    Answer index, coords;
    {
      ThreadsSetting one(1);
      index = ask(t.get(), m, q, KD_ROWS_MODE, via);
      coords = ask(t.get(), m, q, 0, via);
    }
    expect_nearest_answers(want, m, q, index, coords);
    for (int threads : {2, 3, 8, 64}) {
      ThreadsSetting n(threads);
      Answer a = ask(t.get(), m, q, KD_ROWS_MODE, via);
      EXPECT_TRUE(same_bits(a.dst, index.dst) && same_bits(a.dist, index.dist)) << threads;
      EXPECT_EQ(a.console, index.console) << threads;
      Answer b = ask(t.get(), m, q, 0, via);
      EXPECT_TRUE(same_bits(b.dst, coords.dst) && same_bits(b.dist, coords.dist)) << threads;
    }
  }
}

// The index is built on several threads into the same blocks as on one.
TEST(SearchIndex, SameForEveryThreadCount) {
  std::mt19937 rng(8);
  for (Shape shape : {Shape::Random, Shape::TieHeavy, Shape::TimeSeries}) {
    Matrix m = shaped_matrix(shape, 200000, 3, rng);
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    IndexPtr one(nullptr, free_index);
    {
      ThreadsSetting s(1);
      one = index_for(t.get(), m);
    }
    ThreadsSetting s(8);
    IndexPtr many = index_for(t.get(), m);
    ASSERT_TRUE(one && many);
    ASSERT_EQ(one->depth, many->depth);
    const size_t n = (size_t)one->count, cells = ((size_t)1 << one->depth) - 1;
    EXPECT_EQ(std::memcmp(one->coords, many->coords, n * 3 * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(one->rank, many->rank, n * sizeof(unsigned)), 0);
    for (size_t i = 0; i < cells; i++) {
      const kd_split &a = one->splits[i], &b = many->splits[i];
      ASSERT_TRUE(a.dim == b.dim && std::memcmp(&a.lo_cut, &b.lo_cut, sizeof a.lo_cut) == 0 &&
                  std::memcmp(&a.hi_cut, &b.hi_cut, sizeof a.hi_cut) == 0)
          << "split " << i;
    }
    EXPECT_EQ(std::memcmp(one->max_rank, many->max_rank, (2 * cells + 1) * sizeof(unsigned)), 0);
  }
}

// Which trees get an index: those whose coordinates spread very differently, and every tree
// holding NaN; trees of even spread are searched as fast by their own walk.
TEST(SearchIndex, BuiltWhereItPays) {
  std::mt19937 rng(9);
  struct Case {
    Shape shape;
    int cols;
    bool nan;
    bool index;
  } cases[] = {{Shape::Random, 3, false, false}, {Shape::TimeSeries, 2, false, true},
               {Shape::Random, 3, true, true},   {Shape::AllEqual, 3, false, false},
               {Shape::Random, 1, false, false}};
  for (const Case &c : cases) {
    Matrix m = shaped_matrix(c.shape, 3000, c.cols, rng);
    if (c.nan) m.data[17] = NAN;
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_index(t.get()) != nullptr, c.index) << shape_name(c.shape) << " " << c.nan;
    if (c.nan && tree_index(t.get())) {
      EXPECT_EQ(tree_index(t.get())->count, 2999);
    }
  }
}

// A tree with an index keeps each point's coordinates once: its records point into the index's
// block (the NaN rows too), one slot each, with the matrix's bits; a tree without one keeps
// them in pre-order. An index built again from the records and the matrix is the tree's own,
// bit for bit.
TEST(SearchIndex, CoordinatesStoredOnce) {
  const int rows = 3000;
  struct Case {
    const char *what;
    bool wide, nan;
  } cases[] = {{"time series", true, false},
               {"time series with NaN rows", true, true},
               {"even spread", false, false},
               {"even spread with NaN rows", false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Matrix m{rows, 2, std::vector<double>(2 * rows)};
    for (int k = 0; k < rows; k++) {
      m.data[k] = c.wide ? (double)k : std::sin(k * 0.37);
      m.data[rows + k] = k % 7 == 0 ? -0.0 : std::cos(k * 0.61);
    }
    if (c.nan) {
      for (int k : {5, 1234, 2999}) m.data[(size_t)k + (k % 2 ? rows : 0)] = NAN;
    }
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    const kd_index *x = tree_index(t.get());
    ASSERT_EQ(x != nullptr, c.wide || c.nan);
    const node *nodes = tree_nodes(t.get());
    std::vector<bool> taken(rows, false);
    for (int k = 0; k < rows; k++) {
      const double *p = nodes[k].value;
      ASSERT_EQ(tree_point(t.get(), k), p);
      if (x == nullptr) {
        ASSERT_EQ(p, tree_preorder(t.get()) + (size_t)k * 2) << "record " << k;
      } else {
        ptrdiff_t slot = (p - x->coords) / 2;
        ASSERT_TRUE(p >= x->coords && p < x->coords + (size_t)rows * 2 && (p - x->coords) % 2 == 0)
            << "record " << k << " outside the index's block";
        ASSERT_FALSE(taken[slot]) << "record " << k << " shares a slot";
        taken[slot] = true;
        ASSERT_EQ(x->rank[slot], (unsigned)k);
      }
      for (int d = 0; d < 2; d++) {
        double want = m.at((int)nodes[k].idx, d);
        ASSERT_EQ(std::memcmp(&p[d], &want, sizeof want), 0) << "record " << k << " column " << d;
      }
    }
    if (x == nullptr) continue;
    EXPECT_EQ(tree_preorder(t.get()), nullptr);
    IndexPtr again(build_index(nodes, rows, 2, m.data.data(), rows), free_index);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->count, x->count);
    EXPECT_EQ(std::memcmp(again->coords, x->coords, sizeof(double) * 2 * rows), 0);
    EXPECT_EQ(std::memcmp(again->rank, x->rank, sizeof(unsigned) * rows), 0);
  }
}

// The spread test itself, on coordinates laid out as a tree's (a row's coordinates together):
// the rows are cut into parts on several threads and wide rows into groups of columns, so a
// lone outlying row at either end or in a later column must still count, an infinite one not.
TEST(SearchIndex, SpreadsCountEveryRowAndColumn) {
  struct Case {
    const char *what;
    int dims, row, col;
    double value;
    bool pays;
  } cases[] = {{"even spreads", 3, 0, 0, 0.5, false},
               {"wide first row", 3, 0, 1, -3.5, true},
               {"wide last row", 3, -1, 2, 4.5, true},
               {"four times is not enough", 3, -1, 2, 4.0, false},
               {"wide last row, column 18 of 20", 20, -1, 18, 4.5, true},
               {"an infinite coordinate says nothing", 3, -1, 1, INFINITY, false}};
  const int count = 300001;
  ThreadsSetting threads(8);
  for (const Case &c : cases) {
    std::vector<double> values((size_t)count * c.dims);
    for (int k = 0; k < count; k++)
      for (int j = 0; j < c.dims; j++) values[(size_t)k * c.dims + j] = (k % 1000) / 999.0;
    int row = c.row < 0 ? count - 1 : c.row;
    values[(size_t)row * c.dims + c.col] = c.value;
    EXPECT_EQ(index_pays(values.data(), count, c.dims, false), c.pays) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ThreadedNearest,
                         ::testing::Values(SearchCase{Shape::Random, 6000, 3, 6000},
                                           SearchCase{Shape::TieHeavy, 6000, 2, 6000},
                                           SearchCase{Shape::Sorted, 5000, 2, 5000},
                                           SearchCase{Shape::Grid, 4900, 2, 5000},
                                           SearchCase{Shape::AllEqual, 5000, 3, 5000},
                                           SearchCase{Shape::LastBit, 6000, 1, 6000},
                                           SearchCase{Shape::TimeSeries, 6000, 2, 6000},
                                           SearchCase{Shape::Infinite, 6000, 3, 6000},
                                           SearchCase{Shape::Huge, 6000, 3, 6000}),
                         case_name);

// A tree holding NaN is searched from its index, which leaves the NaN rows out, or scanned
// whole; the same answers, and threads and order must not change them either.
// With infinities in the tree and the queries, every distance of such a row is +Inf or NaN and
// the last row in pre-order at +Inf wins, as in the whole scan; on huge coordinates most
// distances overflow to +Inf, and the last row in pre-order among them wins.
TEST(ThreadedNearest, TreeWithNaN) {
  std::mt19937 rng(5);
  for (Shape shape : {Shape::TieHeavy, Shape::Infinite, Shape::Huge}) {
    Matrix m = shaped_matrix(shape, 5000, 2, rng);
    for (int k = 0; k < 40; k++) m.data[rng() % m.data.size()] = NAN;
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tree_has_nan(t.get()), 1);
    Matrix q = queries_for(m, shape, 4500, rng);
    const std::vector<Nearest> want = expected_answers(t.get(), q);
    for (Via via : {Via::Tree, Via::Index}) {
      SCOPED_TRACE(testing::Message() << shape_name(shape) << ", " << via_name(via));
      Answer index, coords;
      {
        ThreadsSetting one(1);
        index = ask(t.get(), m, q, KD_ROWS_MODE, via);
        coords = ask(t.get(), m, q, 0, via);
      }
      expect_nearest_answers(want, m, q, index, coords);
      ThreadsSetting eight(8);
      Answer a = ask(t.get(), m, q, KD_ROWS_MODE, via);
      EXPECT_TRUE(same_bits(a.dst, index.dst) && same_bits(a.dist, index.dist));
      EXPECT_EQ(a.console, index.console);
    }
  }
}

// --- range search --------------------------------------------------------------------------------

// The least, then the greatest coordinate of every row of m: the bounds the walk narrows
// towards subtrees wholly inside the radius.
std::vector<double> extent_of(const Matrix &m) {
  std::vector<double> box((size_t)2 * m.cols);
  for (int c = 0; c < m.cols; c++) {
    box[c] = INFINITY;
    box[m.cols + c] = -INFINITY;
    for (int r = 0; r < m.rows; r++) {
      box[c] = std::min(box[c], m.at(r, c));
      box[m.cols + c] = std::max(box[m.cols + c], m.at(r, c));
    }
  }
  return box;
}

// The rows found through the tree's walk (x null; bounded by `extent` when given) or the index
// x, in the order given.
std::vector<unsigned> positions_idx(const tree *t, const kd_index *x, double radius,
                                    const std::vector<double> &q,
                                    const double *extent = nullptr) {
  range_hits hits = {nullptr, 0, 0};
  int prune = !tree_has_nan(t);
  EXPECT_EQ(x ? index_range(x, t->root, radius, q.data(), prune, &hits)
              : range_positions_on(t->root, tree_preorder(t), radius, q.data(), t->dims, prune,
                                   &hits, extent),
            KD_OK);
  std::vector<unsigned> out;
  for (size_t k = 0; k < hits.count; k++) out.push_back(t->root[hits.pos[k]].idx);
  free(hits.pos);
  return out;
}

// The rows search_range finds (what the gateway calls), in the order given.
std::vector<unsigned> searched_idx(const tree *t, double radius, const std::vector<double> &q) {
  range_hits hits = {nullptr, 0, 0};
  EXPECT_EQ(search_range(t, radius, q.data(), &hits), KD_OK);
  std::vector<unsigned> out;
  for (size_t k = 0; k < hits.count; k++) out.push_back(t->root[hits.pos[k]].idx);
  free(hits.pos);
  return out;
}

// run_range_search's packed arrays, checked against the tree, as the rows they name.
std::vector<unsigned> packed_idx(const tree *t, double radius, const std::vector<double> &q) {
  double *coords = nullptr;
  unsigned count = 0, *idx = nullptr;
  EXPECT_EQ(run_range_search(t->root, q.data(), 1, t->dims, radius, &coords, &count, &idx,
                             !tree_has_nan(t)),
            KD_OK);
  std::vector<unsigned> out(idx, idx + count);
  std::vector<const node *> nodes = preorder(t->root);
  for (unsigned k = 0; k < count; k++) {
    for (const node *n : nodes) {
      if (n->idx != idx[k]) continue;
      for (int c = 0; c < t->dims; c++)
        EXPECT_EQ(std::memcmp(&coords[k + (size_t)c * count], &n->value[c], sizeof(double)), 0);
    }
  }
  if (count > 0) {
    free(idx);
    free(coords);
  }
  return out;
}

class FastRange : public ::testing::TestWithParam<SearchCase> {};

TEST_P(FastRange, EqualsTheDocumentedWalk) {
  const SearchCase c = GetParam();
  std::mt19937 rng(300u * (unsigned)c.shape + 3u * c.cols + 1u);
  Matrix m = shaped_matrix(c.shape, c.rows, c.cols, rng);
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  IndexPtr x = index_for(t.get(), m);
  ASSERT_NE(x, nullptr);
  Matrix qs = queries_for(m, c.shape, 24, rng);
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> box = extent_of(m);
  for (int i = 0; i < qs.rows; i++) {
    std::vector<double> q = row_of(qs, i);
    // Radii on the distance to some points, and a step either side: boundaries the walk's own
    // rounding decides.
    std::vector<double> radii = {0.0, -0.0, 0.5, 1.0, 2.5, 7.0, 30.0, inf, -1.0, (double)NAN};
    for (int k = 0; k < 3; k++) {
      std::vector<double> p = row_of(m, (int)(rng() % (unsigned)m.rows));
      double d = calcdistance(q.data(), p.data(), c.cols);
      if (!std::isfinite(d)) continue;
      for (double r : {d, std::nextafter(d, 0.0), std::nextafter(d, inf)}) radii.push_back(r);
    }
    for (double r : radii) {
      std::vector<unsigned> want = ref_range(t->root, r, q.data(), c.cols);
      ASSERT_EQ(positions_idx(t.get(), nullptr, r, q), want) << "row " << i << " radius " << r;
      ASSERT_EQ(positions_idx(t.get(), x.get(), r, q), want) << "row " << i << " radius " << r;
      if (!tree_has_nan(t.get())) {
        ASSERT_EQ(positions_idx(t.get(), nullptr, r, q, box.data()), want)
            << "row " << i << " radius " << r << ", bounded by the extent";
      }
      if (i % 4 == 0) {
        ASSERT_EQ(searched_idx(t.get(), r, q), want) << "row " << i << " radius " << r;
        ASSERT_EQ(packed_idx(t.get(), r, q), want) << "row " << i << " radius " << r;
      }
    }
  }
}

// With NaN in the tree no descent test applies: every passing row, in pre-order.
TEST_P(FastRange, TreeWithNaNGivesEveryPassingRow) {
  const SearchCase c = GetParam();
  std::mt19937 rng(301u * (unsigned)c.shape + 3u * c.cols);
  Matrix m = shaped_matrix(c.shape, c.rows / 4, c.cols, rng);
  m.data[rng() % m.data.size()] = NAN;
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  ASSERT_NE(tree_index(t.get()), nullptr);
  Matrix qs = queries_for(m, c.shape, 8, rng);
  for (int i = 0; i < qs.rows; i++) {
    std::vector<double> q = row_of(qs, i);
    for (double r : {0.0, 1.0, 7.0, (double)INFINITY}) {
      std::vector<unsigned> want = ref_filter(t->root, r, q.data(), c.cols);
      ASSERT_EQ(positions_idx(t.get(), nullptr, r, q), want);
      ASSERT_EQ(positions_idx(t.get(), tree_index(t.get()), r, q), want);
      ASSERT_EQ(searched_idx(t.get(), r, q), want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FastRange, ::testing::ValuesIn(small_cases()), case_name);

// Trees of every size up to a few times the subtrees the walk takes in one pass and a few
// larger ones (whose passes start on every coordinate), in the widths
// made at compile time, the general one and one past 64 coordinates, bounded by their extent
// and not: radii at the distance of a point and a step either side, and at the distance to the
// farthest point and to the extent's farthest corner, where subtrees and then the whole tree
// lie inside the radius.
TEST(FastRange, SmallTreesAndRadiiAroundTheExtent) {
  struct Case {
    Shape shape;
    int cols;
  };
  const Case cases[] = {{Shape::Random, 1},   {Shape::Random, 2},   {Shape::Random, 3},
                        {Shape::Grid, 3},     {Shape::TieHeavy, 4}, {Shape::Random, 5},
                        {Shape::AllEqual, 5}, {Shape::Random, 10},  {Shape::Random, 70}};
  std::mt19937 rng(99);
  for (const Case &c : cases) {
    std::vector<int> sizes = {44, 54, 64, 100, 300, 700, 2000};
    for (int n = 33; n >= 1; n--) sizes.insert(sizes.begin(), n);
    for (int rows : sizes) {
      SCOPED_TRACE(testing::Message() << shape_name(c.shape) << " " << rows << " x " << c.cols);
      Matrix m = shaped_matrix(c.shape, rows, c.cols, rng);
      TreePtr t(build(m));
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(tree_has_nan(t.get()), 0);
      const std::vector<double> box = extent_of(m);
      Matrix qs = queries_for(m, c.shape, 6, rng);
      for (int i = 0; i < qs.rows; i++) {
        std::vector<double> q = row_of(qs, i), corner((size_t)c.cols), dist;
        for (int r = 0; r < m.rows; r++)
          dist.push_back(calcdistance(q.data(), row_of(m, r).data(), c.cols));
        std::sort(dist.begin(), dist.end());  // NaN-free: the shapes hold none
        for (int k = 0; k < c.cols; k++) {
          double lo = box[k], hi = box[c.cols + k];
          corner[k] = std::fabs(q[k] - lo) > std::fabs(q[k] - hi) ? lo : hi;
        }
        // The third nearest point's distance, the median, the farthest, the extent's corner.
        std::vector<double> at = {dist[std::min(2, rows - 1)], dist[rows / 2], dist.back(),
                                  calcdistance(q.data(), corner.data(), c.cols)};
        std::vector<double> radii = {0.0};
        for (double d : at)
          if (std::isfinite(d))
            for (double r : {d, std::nextafter(d, 0.0), std::nextafter(d, INFINITY), 2 * d})
              radii.push_back(r);
        for (double r : radii) {
          std::vector<unsigned> want = ref_range(t->root, r, q.data(), c.cols);
          ASSERT_EQ(positions_idx(t.get(), nullptr, r, q, box.data()), want)
              << "row " << i << " radius " << r;
          ASSERT_EQ(positions_idx(t.get(), nullptr, r, q), want) << "row " << i << " radius " << r;
        }
      }
    }
  }
}

// An infinite radius on a tree with a search index reads the index's block in one pass; the
// points whose split coordinate is infinite fail their inclusion test there as in the walk.
TEST(FastRange, InfiniteRadiusOnAnIndexedTreeWithInfinities) {
  std::mt19937 rng(17);
  for (int infinities : {0, 1, 40}) {
    SCOPED_TRACE(std::to_string(infinities) + " infinite coordinates");
    Matrix m = shaped_matrix(Shape::TimeSeries, 3000, 2, rng);
    for (int k = 0; k < infinities; k++)
      m.data[rng() % m.data.size()] = k % 2 ? INFINITY : -INFINITY;
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    ASSERT_NE(tree_index(t.get()), nullptr);
    for (int i = 0; i < 12; i++) {
      std::vector<double> q = row_of(m, (int)(rng() % (unsigned)m.rows));
      if (!std::isfinite(q[0]) || !std::isfinite(q[1])) continue;
      std::vector<unsigned> want = ref_range(t->root, INFINITY, q.data(), 2);
      // One infinity may lie off its point's split coordinate, where it passes; of many, some
      // lie on it.
      if (infinities == 0) {
        ASSERT_EQ(want.size(), (size_t)m.rows);
      } else if (infinities > 1) {
        ASSERT_LT(want.size(), (size_t)m.rows);
      }
      ASSERT_EQ(searched_idx(t.get(), INFINITY, q), want) << "query " << i;
    }
  }
}

// --- parts of the fast paths ---------------------------------------------------------------------

// root_limit(d) is the largest sum whose root is at most d: exactly the sums a distance test
// against d admits.
TEST(RootLimit, LargestSumWhoseRootIsAtMostD) {
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(9);
  std::vector<double> ds = {0.0, -0.0, 1.0, 2.0, 0.1, 1e-160, 1e-300, 4.9e-324, 1e154,
                            1.3407807929942596e154, 1e300, std::numeric_limits<double>::max()};
  for (int k = 0; k < 2000; k++) {
    double d = std::ldexp((double)(rng() >> 11), (int)(rng() % 200) - 150);
    ds.push_back(d);
  }
  for (double d : ds) {
    double s = root_limit(d);
    ASSERT_LE(std::sqrt(s), d) << d;
    double up = std::nextafter(s, inf);
    ASSERT_TRUE(std::sqrt(up) > d || up == inf) << d;
  }
  EXPECT_EQ(root_limit(inf), inf);
  EXPECT_LT(root_limit(-1.0), 0.0);
  EXPECT_TRUE(std::isnan(root_limit(NAN)));
}

TEST(SubtreeCount, EveryTreeSize) {
  std::mt19937 rng(2);
  for (int rows = 1; rows <= 130; rows++) {
    TreePtr t(build(random_matrix(rng, rows, 2, 0)));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(subtree_count(t->root), rows);
    if (rows > 2) {
      EXPECT_EQ(subtree_count(t->root->left), rows / 2);
      EXPECT_EQ(subtree_count(t->root->right), rows - rows / 2 - 1);
    }
  }
}

}  // namespace
