// Range search: inclusion at the edges, result order, the packed driver, equality with the
// documented walk on trees without NaN, and soundness on trees that hold NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "index.h"
#include "support.h"

using namespace kdtest;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// The rows rangeQuery returns, in list order; the list is freed.
std::vector<unsigned> range_idx(const tree *t, double radius, const std::vector<double> &q) {
  int nomem = 0;
  node *list = rangeQuery(t->root, radius, q.data(), t->dims, !tree_has_nan(t), &nomem);
  EXPECT_EQ(nomem, 0);
  std::vector<unsigned> out;
  for (const node *e = list; e; e = e->right) out.push_back(e->idx);
  free_result_list(list);
  return out;
}

// The tree's pre-order restricted to `rows`: the documented order of any result.
std::vector<unsigned> preorder_of(const tree *t, const std::set<unsigned> &rows) {
  std::vector<unsigned> out;
  for (unsigned i : idx_of(preorder(t->root)))
    if (rows.count(i)) out.push_back(i);
  return out;
}

struct RangeCase {
  const char *what;
  std::vector<double> q;
  double radius;
  std::set<unsigned> rows;
};

// Rows 0..8; rows 2, 5 and 7 are the same point.
const Matrix kPoints = from_rows({{0, 0}, {3, 4}, {1, 1}, {-3, -4}, {10, 0},
                                  {1, 1}, {0, 5}, {1, 1}, {2.5, 0}});

TEST(RangeSearch, Cases) {
  TreePtr t(build(kPoints));
  ASSERT_NE(t, nullptr);
  const RangeCase cases[] = {
      {"exact boundary", {0, 0}, 5.0, {0, 1, 2, 3, 5, 6, 7, 8}},
      {"just inside the boundary misses", {0, 0}, std::nextafter(5.0, 0.0), {0, 2, 5, 7, 8}},
      {"radius 0 finds the equal point only", {0, 0}, 0.0, {0}},
      {"radius 0 finds every duplicate", {1, 1}, 0.0, {2, 5, 7}},
      {"radius 0 away from every point", {0.5, 0.5}, 0.0, {}},
      {"negative radius", {1, 1}, -1.0, {}},
      {"infinite radius finds all", {0, 0}, kInf, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"NaN radius", {0, 0}, NAN, {}},
      {"NaN query coordinate", {NAN, 0}, kInf, {}},
      {"NaN in the last coordinate", {0, NAN}, 100.0, {}},
      {"far away", {100, 100}, 1.0, {}},
  };
  for (const RangeCase &c : cases)
    EXPECT_EQ(range_idx(t.get(), c.radius, c.q), preorder_of(t.get(), c.rows)) << c.what;
}

TEST(RangeSearch, SingleNode) {
  TreePtr t(build(from_rows({{2, 3}})));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(range_idx(t.get(), 0.0, {2, 3}), std::vector<unsigned>{0});
  EXPECT_EQ(range_idx(t.get(), 0.5, {2, 4}), std::vector<unsigned>{});
}

// Elements carry their own copies of the coordinates: the list outlives the tree.
TEST(RangeSearch, ListIsIndependentOfTheTree) {
  tree *t = build(kPoints);
  ASSERT_NE(t, nullptr);
  double q[] = {0, 0};
  int nomem = 0;
  node *list = rangeQuery(t->root, kInf, q, 2, 1, &nomem);
  release_tree(t);
  size_t n = 0;
  for (const node *e = list; e; e = e->right, n++) {
    EXPECT_EQ(e->value[0], kPoints.at((int)e->idx, 0));
    EXPECT_EQ(e->value[1], kPoints.at((int)e->idx, 1));
  }
  EXPECT_EQ(n, (size_t)kPoints.rows);
  free_result_list(list);
}

TEST(RunRangeSearch, PacksIndicesAndColumnMajorCoordinates) {
  TreePtr t(build(kPoints));
  ASSERT_NE(t, nullptr);
  double q[] = {0, 0};
  double *coords = nullptr;
  unsigned count = 99, *idx = nullptr;
  ASSERT_EQ(run_range_search(t->root, q, 1, 2, 5.0, &coords, &count, &idx, 1), KD_OK);
  std::vector<unsigned> expect = preorder_of(t.get(), {0, 1, 2, 3, 5, 6, 7, 8});
  ASSERT_EQ(count, expect.size());
  for (unsigned k = 0; k < count; k++) {
    EXPECT_EQ(idx[k], expect[k]);
    EXPECT_EQ(coords[k], kPoints.at((int)expect[k], 0));
    EXPECT_EQ(coords[k + count], kPoints.at((int)expect[k], 1));
  }
  free(idx);
  free(coords);
}

TEST(RunRangeSearch, EmptyResultLeavesTheIndexPointer) {
  TreePtr t(build(kPoints));
  ASSERT_NE(t, nullptr);
  unsigned sentinel = 0;
  for (double radius : {(double)NAN, -1.0, 0.1}) {
    double q[] = {100, 100};
    double dummy = 0, *coords = &dummy;
    unsigned count = 99, *idx = &sentinel;
    ASSERT_EQ(run_range_search(t->root, q, 1, 2, radius, &coords, &count, &idx, 1), KD_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(coords, nullptr);
    EXPECT_EQ(idx, &sentinel);
  }
}

// --- against the documented walk -----------------------------------------------------------------

class RandomRange : public ::testing::TestWithParam<RandomCase> {};

// On trees without NaN the search is exactly the documented walk, descent tests and their
// rounding included. On integer grids the arithmetic of every test is exact, so the walk also
// equals the plain pre-order filter.
TEST_P(RandomRange, EqualsTheDocumentedWalk) {
  const RandomCase c = GetParam();
  std::mt19937 rng(31u * c.rows + 7u * c.cols + c.grid);
  for (int trial = 0; trial < 10; trial++) {
    Matrix m = random_matrix(rng, c.rows, c.cols, c.grid);
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tree_has_nan(t.get()), 0);
    Matrix qs = random_matrix(rng, 30, c.cols, c.grid);
    for (int i = 0; i < qs.rows; i++) {
      std::vector<double> q = row_of(qs, i);
      for (double r : {0.0, 0.3, 1.0, 1.5, 2.0, 4.0, 10.0}) {
        std::vector<unsigned> got = range_idx(t.get(), r, q);
        ASSERT_EQ(got, ref_range(t->root, r, q.data(), c.cols)) << "trial " << trial;
        if (c.grid > 0) {
          ASSERT_EQ(got, ref_filter(t->root, r, q.data(), c.cols));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RangeSearch, RandomRange,
                         ::testing::Values(RandomCase{50, 1, 0}, RandomCase{200, 2, 0},
                                           RandomCase{150, 3, 0}, RandomCase{100, 2, 4},
                                           RandomCase{200, 3, 3}, RandomCase{60, 1, 5}));

// Each test keeps its own form and rounding. The inclusion test widens the node's coordinate:
// from 0.12999999999999998 the node 1.0 is at calcdistance 0.87, yet 1.0 - 0.87 rounds to 0.13
// and condition 1 fails. The descent test widens the query's: of two equal points 0.1 at
// radius 1.49 from 1.59 the root passes, but 1.59 - 1.49 rounds above 0.1 and its left child,
// the same point, is not visited.
TEST(RangeSearch, InclusionAndDescentTestsKeepTheirRounding) {
  TreePtr one(build(from_rows({{1.0}})));
  ASSERT_NE(one, nullptr);
  double v = 0.12999999999999998;
  ASSERT_EQ(calcdistance(&v, one->root->value, 1), 0.87);
  EXPECT_EQ(range_idx(one.get(), 0.87, {v}), std::vector<unsigned>{});

  TreePtr two(build(from_rows({{0.1}, {0.1}})));  // root row 0, left child row 1
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(ref_filter(two->root, 1.49, std::vector<double>{1.59}.data(), 1),
            (std::vector<unsigned>{0, 1}));
  EXPECT_EQ(range_idx(two.get(), 1.49, {1.59}), std::vector<unsigned>{0});
}

// --- trees that hold NaN ---------------------------------------------------------------------------

// A NaN anywhere: every row that passes the inclusion tests, in pre-order, no more, no less.
TEST(RangeSearch, NaNTreeReturnsEveryPassingRow) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 200; trial++) {
    Matrix m = random_matrix(rng, 30, 2, trial % 2 ? 5 : 0);
    for (int k = 0; k < 4; k++) m.data[rng() % m.data.size()] = NAN;
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tree_has_nan(t.get()), 1);
    Matrix qs = random_matrix(rng, 10, 2, trial % 2 ? 5 : 0);
    for (int i = 0; i < qs.rows; i++) {
      std::vector<double> q = row_of(qs, i);
      for (double r : {0.0, 1.0, 2.5, 6.0})
        ASSERT_EQ(range_idx(t.get(), r, q), ref_filter(t->root, r, q.data(), 2));
    }
  }
}

// A node whose split coordinate is NaN: the documented walk stops at it and hides its subtree.
TEST(RangeSearch, NaNSplitValueHidesNothing) {
  // Root row 2 over keys 1..5 on coordinate 0; its right subtree over rows 3 and 4 splits on
  // coordinate 1, where row 3 (4, NaN) becomes the node and (5, 0) its left child.
  Matrix m = from_rows({{1, 0}, {2, 0}, {3, 0}, {4, NAN}, {5, 0}});
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(shape(t->root), "2/0(0/1(1/0,-),3/1(4/0,-))");
  std::vector<double> q = {5, 0};
  std::vector<unsigned> passing = ref_filter(t->root, 1.0, q.data(), 2);
  ASSERT_NE(ref_range(t->root, 1.0, q.data(), 2), passing) << shape(t->root);
  EXPECT_EQ(range_idx(t.get(), 1.0, q), passing);
  EXPECT_EQ(std::set<unsigned>(passing.begin(), passing.end()), (std::set<unsigned>{4}));
}

// --- the answer's outputs ---------------------------------------------------------------------------

// P (column-major, n x D), DIST and IDX as orbisk returns them.
struct Answer {
  std::vector<double> p, dist, idx;
};

// From the documented walk's list: each point's coordinates, calcdistance and 1-based row.
Answer plain_answer(const tree *t, double radius, const std::vector<double> &q) {
  int nomem = 0;
  node *list = rangeQuery(t->root, radius, q.data(), t->dims, !tree_has_nan(t), &nomem);
  EXPECT_EQ(nomem, 0);
  std::vector<const node *> found;
  for (const node *e = list; e; e = e->right) found.push_back(e);
  Answer a;
  size_t n = found.size();
  a.p.assign(n * (size_t)t->dims, 0.0);
  for (size_t k = 0; k < n; k++) {
    for (int c = 0; c < t->dims; c++) a.p[k + (size_t)c * n] = found[k]->value[c];
    a.dist.push_back(calcdistance(q.data(), found[k]->value, t->dims));
    a.idx.push_back(found[k]->idx + 1.0);
  }
  free_result_list(list);
  return a;
}

// search_range and range_write, or range_write_all where it applies; *all says which ran.
Answer written_answer(const tree *t, double radius, const std::vector<double> &q, bool *all) {
  Answer a;
  *all = range_all_applies(t, radius, q.data());
  size_t n = (size_t)tree_count(t);
  range_hits hits = {nullptr, 0, 0};
  if (!*all) {
    EXPECT_EQ(search_range(t, radius, q.data(), &hits), KD_OK);
    n = hits.count;
  }
  // Filled with a value no answer holds, so an element left unwritten shows.
  a.p.assign(n * (size_t)t->dims, -7e300);
  a.dist.assign(n, -7e300);
  a.idx.assign(n, -7e300);
  if (*all)
    range_write_all(t, q.data(), a.p.data(), a.dist.data(), a.idx.data());
  else
    range_write(t, q.data(), &hits, a.p.data(), a.dist.data(), a.idx.data());
  free(hits.pos);
  return a;
}

bool same_doubles(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// A shape of reference points for the outputs' cases, n rows of `cols`.
enum Shape { UNIFORM, STRETCHED, GRID, ONE_POINT, TEN_POINTS, ONE_INFINITE, SOME_NAN };

Matrix shaped(Shape s, int n, int cols, std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix m;
  m.rows = n;
  m.cols = cols;
  m.data.resize((size_t)n * (size_t)cols);
  for (int r = 0; r < n; r++)
    for (int c = 0; c < cols; c++) {
      double v = u(rng);
      if (s == STRETCHED && c == 0) v *= 1000.0;
      if (s == GRID) v = std::floor(v * 5.0);  // distances exactly at the radii below
      if (s == ONE_POINT) v = 0.5;
      if (s == TEN_POINTS) v = c == 0 ? 1000.0 * (r % 10) : 0.0;
      m.data[(size_t)r + (size_t)c * n] = v;
    }
  if (s == ONE_INFINITE) m.data[(size_t)n / 3] = -kInf;
  if (s == SOME_NAN) m.data[(size_t)n / 2 + (size_t)n] = NAN;
  return m;
}

struct OutputCase {
  const char *what;
  Shape shape;
  int rows, cols;
  bool index;         // the tree takes a search index
  bool every_point;   // r = Inf around a finite point is written without a search
};

// Every path that writes the outputs gives the documented walk's points in its order, their
// coordinates, distances and rows, bit for bit: with and without a search index, a pre-order
// block or copies, in the widths made at compile time and the general one, on both sides of the
// sizes where the fetches ahead change, and with radii that take whole subtrees at once (copies
// at radius 0, a grid at distances exactly at the radius, radii beyond the points' extent).
TEST(RangeOutputs, EqualTheDocumentedWalk) {
  const OutputCase cases[] = {
      {"uniform 3-D", UNIFORM, 3000, 3, false, true},
      {"stretched 2-D, indexed", STRETCHED, 3000, 2, true, true},
      {"stretched 5-D, indexed", STRETCHED, 700, 5, true, true},
      {"uniform 5-D", UNIFORM, 50, 5, false, true},
      {"integer grid 3-D", GRID, 2000, 3, false, true},
      {"copies of one point", ONE_POINT, 2000, 3, false, true},
      {"copies of ten points, indexed", TEN_POINTS, 2000, 2, true, true},
      {"one coordinate -Inf", ONE_INFINITE, 1500, 3, false, false},
      {"a NaN coordinate", SOME_NAN, 1500, 3, true, false},
  };
  std::mt19937 rng(2024);
  for (const OutputCase &c : cases) {
    SCOPED_TRACE(c.what);
    Matrix m = shaped(c.shape, c.rows, c.cols, rng);
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tree_index(t.get()) != nullptr, c.index);
    std::vector<std::vector<double>> queries = {row_of(m, 0), row_of(m, c.rows / 2),
                                                std::vector<double>((size_t)c.cols, 0.25)};
    std::vector<double> infinite_q((size_t)c.cols, 0.5);
    infinite_q[0] = kInf;
    for (const std::vector<double> &q : queries) {
      for (double r : {kInf, 0.0, 0.2, 1.0, 2.0, 1500.0}) {
        bool all = false;
        Answer got = written_answer(t.get(), r, q, &all), want = plain_answer(t.get(), r, q);
        EXPECT_EQ(all, c.every_point && r == kInf) << "radius " << r;
        ASSERT_EQ(got.idx.size(), want.idx.size()) << "radius " << r;
        EXPECT_TRUE(same_doubles(got.p, want.p)) << "radius " << r;
        EXPECT_TRUE(same_doubles(got.dist, want.dist)) << "radius " << r;
        EXPECT_TRUE(same_doubles(got.idx, want.idx)) << "radius " << r;
      }
    }
    // A query with an infinite coordinate takes the search.
    bool all = true;
    Answer got = written_answer(t.get(), kInf, infinite_q, &all);
    EXPECT_FALSE(all);
    EXPECT_TRUE(same_doubles(got.idx, plain_answer(t.get(), kInf, infinite_q).idx));
  }
}

}  // namespace
