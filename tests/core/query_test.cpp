// Nearest-neighbour search: the descent, the tie rules, rows without a neighbour, coordinate mode,
// and the contract (least calcdistance, ties to the last in pre-order) against brute force,
// including the inputs where the documented seed-and-scan misses the true answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "support.h"
#include "testhost.h"

using namespace kdtest;

namespace {

// --- pointLocation on hand-made trees --------------------------------------------------------------

struct HandNode {
  std::vector<double> value;
  node n{};
  explicit HandNode(std::vector<double> v, int dim, unsigned idx) : value(std::move(v)) {
    n.value = value.data();
    n.dim = dim;
    n.idx = idx;
  }
};

TEST(PointLocation, Cases) {
  // D = 1. root 5 (idx 0) with left 3 (idx 1) and right 7 (idx 2); lonely 5 (idx 3) with only a
  // left child 5 (idx 4); leaf 9 (idx 5); right-only 5 (idx 6) with right child 8 (idx 7).
  HandNode root({5}, 0, 0), l({3}, 0, 1), r({7}, 0, 2);
  root.n.left = &l.n;
  root.n.right = &r.n;
  HandNode lonely({5}, 0, 3), twin({5}, 0, 4);
  lonely.n.left = &twin.n;
  HandNode leaf({9}, 0, 5);
  HandNode right_only({5}, 0, 6), upper({8}, 0, 7);
  right_only.n.right = &upper.n;

  struct Case {
    const char *what;
    const node *start;
    double q;
    unsigned expect;
  };
  const Case cases[] = {
      {"below goes left", &root.n, 4, 1},
      {"above goes right", &root.n, 6.5, 2},
      {"equal, both sides at the same distance: right", &root.n, 5, 2},
      {"NaN searches both sides and takes the right", &root.n, NAN, 2},
      {"above, no right child: the node", &lonely.n, 9, 3},
      {"below with a left child", &lonely.n, 1, 4},
      {"equal, no right child, equal distances: the node", &lonely.n, 5, 3},
      {"a leaf is returned for every point", &leaf.n, -100, 5},
      {"below, no left child: the node", &right_only.n, 1, 6},
      {"equal, no left child: the node stands in and is nearer", &right_only.n, 5, 6},
  };
  for (const Case &c : cases) {
    double q = c.q;
    const node *got = pointLocation(c.start, &q, 1);
    ASSERT_NE(got, nullptr) << c.what;
    EXPECT_EQ(got->idx, c.expect) << c.what;
  }
}

// On one coordinate equal, the nearer side wins: right 7 is nearer to (5, 1) than left 3.
TEST(PointLocation, EqualCoordinateTakesTheNearerSide) {
  HandNode root({5, 0}, 0, 0), l({3, 1}, 1, 1), r({7, 1}, 1, 2), far_r({5, 9}, 1, 3);
  root.n.left = &l.n;
  root.n.right = &r.n;
  double q[] = {4, 1};  // left: v < a
  EXPECT_EQ(pointLocation(&root.n, q, 2)->idx, 1u);
  double q2[] = {5, 1};  // equal: both at distance 2, right wins
  EXPECT_EQ(pointLocation(&root.n, q2, 2)->idx, 2u);
  root.n.right = &far_r.n;  // equal: left at distance 2, right at 8
  EXPECT_EQ(pointLocation(&root.n, q2, 2)->idx, 1u);
}

// --- run_queries --------------------------------------------------------------------------------

struct Answer {
  std::vector<double> dst, dist;
  std::string console;
  int status = 0;
};

// Runs the queries with dst and dist pre-filled with a sentinel, so untouched entries show.
Answer ask(const tree *t, const Matrix &q, short mode = KD_ROWS_MODE) {
  Answer a;
  size_t width = mode == KD_ROWS_MODE ? 1 : (size_t)q.cols;
  a.dst.assign(std::max<size_t>(1, (size_t)q.rows * width), 42.0);
  a.dist.assign(std::max<size_t>(1, (size_t)q.rows), 42.0);
  testhost::CallResult r = testhost::run_in_host([&] {
    a.status = run_queries(t->root, q.data.data(), q.rows, q.cols, a.dst.data(), a.dist.data(),
                           mode, !tree_has_nan(t));
  });
  EXPECT_FALSE(r.failed) << r.error;
  a.console = r.console;
  return a;
}

struct TieCase {
  const char *what;
  std::vector<std::vector<double>> points;
  std::vector<double> q;
  double idx, dist;
};

// Expected rows worked out by hand from the construction steps.
TEST(RunQueries, TieRules) {
  const TieCase cases[] = {
      // Rows 0, 1: root row 0, its left child row 1. The descendant wins.
      {"descendant beats ancestor", {{5}, {5}}, {5}, 1, 0},
      // Rows 0..2 equal: root row 2, left row 1, right row 0; pre-order 2, 1, 0.
      {"last in pre-order among three", {{5}, {5}, {5}}, {5}, 0, 0},
      // Root row 0 (5, 100), left row 1 (4, 0), right row 2 (6, 0): both children at 1.
      {"right beats left", {{5, 100}, {4, 0}, {6, 0}}, {5, 0}, 2, 1},
      {"exact point, distinct rows", {{5, 100}, {4, 0}, {6, 0}}, {4, 0}, 1, 0},
      {"single node", {{2, 3}}, {-1, 7}, 0, 5},
  };
  for (const TieCase &c : cases) {
    TreePtr t(build(from_rows(c.points)));
    ASSERT_NE(t, nullptr);
    Answer a = ask(t.get(), from_rows({c.q}));
    EXPECT_EQ(a.status, KD_OK);
    EXPECT_EQ(a.dst[0], c.idx) << c.what;
    EXPECT_EQ(a.dist[0], c.dist) << c.what;
    EXPECT_EQ(a.console, "") << c.what;
  }
}

// A query equal to a tree point whose descent ends elsewhere still gets that point at distance 0.
TEST(RunQueries, ExactPointFoundWhenTheDescentEndsElsewhere) {
  // Root (5, 0) row 1 over keys 1, 5, 9 on coordinate 0. The query (5, 0) equals the root's
  // coordinate 0, so the descent compares the two leaves and returns one of them, not the root.
  Matrix m = from_rows({{1, 0}, {5, 0}, {9, 0}});
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  double q[] = {5, 0};
  ASSERT_NE(pointLocation(t->root, q, 2)->idx, 1u);
  Answer a = ask(t.get(), from_rows({{5, 0}}));
  EXPECT_EQ(a.dst[0], 1.0);
  EXPECT_EQ(a.dist[0], 0.0);
}

TEST(RunQueries, NaNRowsHaveNoNeighbour) {
  TreePtr t(build(from_rows({{0, 0}, {3, 4}, {10, 10}})));
  ASSERT_NE(t, nullptr);
  Matrix q = from_rows({{3, 4}, {NAN, 0}, {0, NAN}, {9, 9}});
  Answer a = ask(t.get(), q);
  EXPECT_EQ(a.dst, (std::vector<double>{1, -1, -1, 2}));
  EXPECT_EQ(a.dist, (std::vector<double>{0, 42, 42, std::sqrt(2.0)}));
  EXPECT_EQ(a.console, "Null LL\nNull LL\n");

  Answer c = ask(t.get(), q, 0);
  // Column-major nq x D: row i of dst holds the coordinates found, -1 in every column for none.
  EXPECT_EQ(c.dst, (std::vector<double>{3, -1, -1, 10, 4, -1, -1, 10}));
  EXPECT_EQ(c.dist, a.dist);
  EXPECT_EQ(c.console, "Null LL\nNull LL\n");
}

TEST(RunQueries, NoRowsWritesAndPrintsNothing) {
  TreePtr t(build(from_rows({{1, 2}})));
  ASSERT_NE(t, nullptr);
  Matrix none;
  none.cols = 2;
  for (short mode : {KD_ROWS_MODE, (short)0}) {
    Answer a = ask(t.get(), none, mode);
    EXPECT_EQ(a.status, KD_OK);
    EXPECT_EQ(a.dst, std::vector<double>(1, 42.0));
    EXPECT_EQ(a.dist, std::vector<double>(1, 42.0));
    EXPECT_EQ(a.console, "");
  }
}

// --- the contract against brute force ------------------------------------------------------------

struct NearestCase {
  int rows, cols, grid;  // grid 0: real coordinates; otherwise integers in [0, grid)
  int nan_cells;         // NaN coordinates put into the reference matrix
};

class RandomNearest : public ::testing::TestWithParam<NearestCase> {};

TEST_P(RandomNearest, MatchesBruteForceInBothModes) {
  const NearestCase c = GetParam();
  std::mt19937 rng(17u * c.rows + 5u * c.cols + c.grid + 1000u * c.nan_cells);
  for (int trial = 0; trial < 10; trial++) {
    Matrix m = random_matrix(rng, c.rows, c.cols, c.grid);
    for (int k = 0; k < c.nan_cells; k++) m.data[rng() % m.data.size()] = NAN;
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    // Queries from the same grid (exact hits and ties) and a few reference rows themselves.
    Matrix q = random_matrix(rng, 40, c.cols, c.grid);
    for (int i = 0; i < std::min(5, m.rows); i++)
      for (int d = 0; d < c.cols; d++) q.data[(size_t)i + (size_t)d * q.rows] = m.at(i, d);
    Answer a = ask(t.get(), q);
    Answer coords = ask(t.get(), q, 0);
    std::string expect_console;
    for (int i = 0; i < q.rows; i++) {
      std::vector<double> row = row_of(q, i);
      Nearest b = brute_nearest(t->root, row.data(), c.cols);
      if (!b.found) {
        expect_console += "Null LL\n";
        EXPECT_EQ(a.dst[i], -1.0);
        continue;
      }
      ASSERT_EQ(a.dst[i], (double)b.idx) << "trial " << trial << " row " << i;
      ASSERT_EQ(a.dist[i], b.dist);
      for (int d = 0; d < c.cols; d++)
        ASSERT_EQ(coords.dst[(size_t)i + (size_t)d * q.rows], m.at((int)b.idx, d));
      ASSERT_EQ(coords.dist[i], b.dist);
    }
    EXPECT_EQ(a.console, expect_console);
  }
}

INSTANTIATE_TEST_SUITE_P(
    RunQueries, RandomNearest,
    ::testing::Values(NearestCase{1, 2, 0, 0}, NearestCase{2, 1, 0, 0}, NearestCase{100, 2, 0, 0},
                      NearestCase{300, 3, 0, 0}, NearestCase{200, 2, 4, 0},
                      NearestCase{150, 3, 3, 0}, NearestCase{80, 1, 6, 0},
                      NearestCase{120, 2, 1, 0}, NearestCase{60, 2, 0, 5},
                      NearestCase{100, 3, 4, 8}, NearestCase{3, 1, 0, 3}));

// Infinite coordinates: every distance may be +Inf (a tie among all points) or NaN (Inf - Inf,
// never a result). A finite query row follows the contract; a query row with an infinite
// coordinate gets the literal search's answer, whose descent tests compute Inf - Inf and skip
// subtrees, and which finds nothing when its seed is at NaN distance. The trials include rows
// where the two differ, so the test tells them apart.
TEST(RunQueries, InfiniteCoordinatesFollowThePlainSearch) {
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937 rng(29);
  int differ = 0;
  for (int trial = 0; trial < 30; trial++) {
    Matrix m = random_matrix(rng, 25, 2, 4);
    for (int k = 0; k < 3; k++) m.data[rng() % m.data.size()] = k % 2 ? inf : -inf;
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    Matrix q = from_rows({{inf, 0}, {0, -inf}, {inf, inf}, {1, 2}, {-inf, 3}, {-inf, inf}});
    Answer a = ask(t.get(), q);
    std::string expect_console;
    for (int i = 0; i < q.rows; i++) {
      std::vector<double> row = row_of(q, i);
      Nearest b = brute_nearest(t->root, row.data(), 2);
      Nearest want = has_infinite(row.data(), 2) ? ref_nearest_literal(t->root, row.data(), 2) : b;
      differ += want.found != b.found || want.idx != b.idx;
      if (!want.found) {
        expect_console += "Null LL\n";
        EXPECT_EQ(a.dst[i], -1.0);
        EXPECT_EQ(a.dist[i], 42.0);
        continue;
      }
      ASSERT_EQ(a.dst[i], (double)want.idx) << "trial " << trial << " row " << i;
      ASSERT_EQ(a.dist[i], want.dist);
    }
    EXPECT_EQ(a.console, expect_console);
  }
  EXPECT_GT(differ, 0);
}

// Where the literal search is right (no NaN, moderate coordinates) it must agree with the core
// too: the two share the tie rule, and this pins the core to the literal outcome.
TEST(RunQueries, AgreesWithTheLiteralSearchOnOrdinaryData) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 20; trial++) {
    Matrix m = random_matrix(rng, 120, 2, trial % 2 ? 0 : 5);
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    Matrix q = random_matrix(rng, 20, 2, trial % 2 ? 0 : 5);
    Answer a = ask(t.get(), q);
    for (int i = 0; i < q.rows; i++) {
      std::vector<double> row = row_of(q, i);
      Nearest lit = ref_nearest_literal(t->root, row.data(), 2);
      ASSERT_TRUE(lit.found);
      ASSERT_EQ(a.dst[i], (double)lit.idx);
      ASSERT_EQ(a.dist[i], lit.dist);
    }
  }
}

// --- mended faults -------------------------------------------------------------------------------

// With coordinates near 10^16 the seed slack of 0.001 rounds away and the literal range search
// comes back empty; the one tree point is still the nearest.
TEST(RunQueries, LargeCoordinatesStillFindTheNearestPoint) {
  Matrix m = from_rows({{9110583325938256.0}});
  Matrix q = from_rows({{-8004663141111169.0}});
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  double qv = q.data[0];
  ASSERT_FALSE(ref_nearest_literal(t->root, &qv, 1).found);
  Answer a = ask(t.get(), q);
  EXPECT_EQ(a.dst[0], 0.0);
  EXPECT_EQ(a.dist[0], calcdistance(m.data.data(), &qv, 1));
  EXPECT_EQ(a.console, "");
}

// A NaN in a reference row stops the partition scans and leaves the row with the true nearest
// point on the wrong side of a split; the literal search then misses it.
TEST(RunQueries, NaNReferenceRowDoesNotHideANearerRow) {
  // Coordinate 0 ties everywhere; the NaN in row 1 decides the second-level split, and (2, 3),
  // the nearest valid row to (4, 4), ends where the literal search's pruning skips it.
  Matrix m = from_rows({{2, 0}, {2, NAN}, {2, 3}, {4, 0}});
  TreePtr t(build(m));
  ASSERT_NE(t, nullptr);
  std::vector<double> q = {4, 4};
  Nearest lit = ref_nearest_literal(t->root, q.data(), m.cols);
  Nearest brute = brute_nearest(t->root, q.data(), m.cols);
  ASSERT_TRUE(brute.found);
  ASSERT_TRUE(lit.found);
  ASSERT_GT(lit.dist, brute.dist) << shape(t->root);
  EXPECT_EQ(brute.idx, 2u);
  Answer a = ask(t.get(), from_rows({q}));
  EXPECT_EQ(a.dst[0], (double)brute.idx);
  EXPECT_EQ(a.dist[0], brute.dist);
  EXPECT_EQ(a.console, "");
}

}  // namespace
