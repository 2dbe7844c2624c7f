// Construction: the worked examples, the tree invariants, equality with the literal two-way
// recursive sort, the bounded sort depth, and element positions beyond 2^31.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "platform.h"
#include "support.h"

using namespace kdtest;

namespace {

struct BuildCase {
  const char *name;
  std::vector<std::vector<double>> rows;
  std::string shape;
  std::vector<int> index_after;
};

class WorkedExample : public ::testing::TestWithParam<BuildCase> {};

TEST_P(WorkedExample, TreeAndIndexArray) {
  const BuildCase &c = GetParam();
  Matrix m = from_rows(c.rows);
  std::vector<int> index;
  TreePtr t(build(m, &index));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dims, m.cols);
  EXPECT_EQ(shape(t->root), c.shape);
  EXPECT_EQ(index, c.index_after);
  // Every node holds a bit-for-bit copy of its own row.
  for (const node *n : preorder(t->root))
    for (int d = 0; d < m.cols; d++) EXPECT_EQ(n->value[d], m.at((int)n->idx, d));
}

INSTANTIATE_TEST_SUITE_P(
    Construction, WorkedExample,
    ::testing::Values(
        BuildCase{"D1_5_3_5_1", {{5}, {3}, {5}, {1}}, "2/0(1/0(3/0,-),0/0)", {3, 1, 2, 0}},
        // Same first coordinates; the second coordinate ties in the left range, which the
        // partition then exchanges.
        BuildCase{"D2_row_order", {{5, 0}, {3, 0}, {5, 9}, {1, 0}}, "2/0(3/1(1/0,-),0/1)",
                  {1, 3, 2, 0}},
        BuildCase{"D2_rows_0_2_exchanged", {{5, 9}, {3, 0}, {5, 0}, {1, 0}},
                  "2/0(3/1(1/0,-),0/1)", {1, 3, 2, 0}},
        BuildCase{"M1", {{7, 8}}, "0/0", {0}},
        BuildCase{"M2_ascending", {{1}, {3}}, "1/0(0/0,-)", {0, 1}},
        BuildCase{"M2_descending", {{3}, {1}}, "0/0(1/0,-)", {1, 0}},
        BuildCase{"M2_equal", {{4}, {4}}, "0/0(1/0,-)", {1, 0}},
        BuildCase{"M3_distinct", {{2}, {1}, {3}}, "0/0(1/0,2/0)", {1, 0, 2}},
        // Equal keys: the first partition exchanges the outer rows, the next the inner pair.
        BuildCase{"M3_equal", {{5}, {5}, {5}}, "2/0(1/0,0/0)", {1, 2, 0}}),
    [](const ::testing::TestParamInfo<BuildCase> &info) { return std::string(info.param.name); });

// The D=2 example's point: with rows 0 and 2 exchanged the same rows stand at the same places,
// but the coordinates they carry swap.
TEST(Construction, RowOrderDecidesWhichEqualKeyBecomesTheNode) {
  TreePtr a(build(from_rows({{5, 0}, {3, 0}, {5, 9}, {1, 0}})));
  TreePtr b(build(from_rows({{5, 9}, {3, 0}, {5, 0}, {1, 0}})));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->root->value[1], 9.0);
  EXPECT_EQ(a->root->right->value[1], 0.0);
  EXPECT_EQ(b->root->value[1], 0.0);
  EXPECT_EQ(b->root->right->value[1], 9.0);
}

// Checks every documented invariant below `n`, which was built over `count` rows at `depth`;
// returns the subtree's height.
int check_subtree(const node *n, int count, int depth, int dims, bool ordered) {
  EXPECT_EQ(n->dim, depth % dims);
  int left_count = count / 2, right_count = (count + 1) / 2 - 1;
  EXPECT_EQ(n->left != nullptr, left_count > 0) << "idx " << n->idx;
  EXPECT_EQ(n->right != nullptr, right_count > 0) << "idx " << n->idx;
  int h = 0;
  if (ordered) {
    double a = n->value[n->dim];
    for (const node *p : preorder(n->left)) EXPECT_LE(p->value[n->dim], a);
    for (const node *p : preorder(n->right)) EXPECT_GE(p->value[n->dim], a);
  }
  if (n->left) h = std::max(h, check_subtree(n->left, left_count, depth + 1, dims, ordered));
  if (n->right) h = std::max(h, check_subtree(n->right, right_count, depth + 1, dims, ordered));
  return h + 1;
}

void check_invariants(const tree *t, const Matrix &m, bool ordered) {
  std::vector<unsigned> idx = idx_of(preorder(t->root));
  std::sort(idx.begin(), idx.end());
  std::vector<unsigned> all(m.rows);
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(idx, all);
  int height = check_subtree(t->root, m.rows, 0, m.cols, ordered);
  EXPECT_EQ(height, (int)std::floor(std::log2((double)m.rows)) + 1);
}

// The literal construction, with the plain recursive sort, as a shape string.
std::string ref_shape(const Matrix &m, std::vector<int> &index, int lo, int count, int dim) {
  if (count == 1) return std::to_string(index[lo]) + "/" + std::to_string(dim);
  ref_quicksort(index, lo, lo + count - 1, m, dim);
  int mid = count / 2;
  std::string s = std::to_string(index[lo + mid]) + "/" + std::to_string(dim);
  int child = (dim + 1) % m.cols;
  std::string left = ref_shape(m, index, lo, mid, child);
  std::string right = count - mid != 1 ? ref_shape(m, index, lo + mid + 1, count - mid - 1, child)
                                       : "-";
  return s + "(" + left + "," + right + ")";
}

class RandomBuild : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomBuild, InvariantsAndLiteralShape) {
  const RandomCase c = GetParam();
  std::mt19937 rng(1000u * c.rows + 10u * c.cols + c.grid);
  for (int trial = 0; trial < 20; trial++) {
    Matrix m = random_matrix(rng, c.rows, c.cols, c.grid);
    std::vector<int> index;
    TreePtr t(build(m, &index));
    ASSERT_NE(t, nullptr);
    check_invariants(t.get(), m, true);
    std::vector<int> ref_index(m.rows);
    std::iota(ref_index.begin(), ref_index.end(), 0);
    ASSERT_EQ(shape(t->root), ref_shape(m, ref_index, 0, m.rows, 0));
    EXPECT_EQ(index, ref_index);
  }
}

INSTANTIATE_TEST_SUITE_P(Construction, RandomBuild,
                         ::testing::Values(RandomCase{1, 1, 0}, RandomCase{2, 2, 0},
                                           RandomCase{7, 1, 0}, RandomCase{100, 3, 0},
                                           RandomCase{257, 2, 0}, RandomCase{64, 2, 3},
                                           RandomCase{200, 3, 2}, RandomCase{300, 1, 5},
                                           RandomCase{150, 4, 1}));

TEST(Construction, AllKeysEqualStillSplitsEvenly) {
  for (int rows : {2, 3, 4, 5, 8, 31, 100}) {
    Matrix m;
    m.rows = rows;
    m.cols = 2;
    m.data.assign((size_t)rows * 2, 1.5);
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    check_invariants(t.get(), m, true);
  }
}

// NaN stops both scans; construction must still end with one node per row, in the order the
// literal steps give.
TEST(Construction, NaNCoordinatesStillGiveOneNodePerRow) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; trial++) {
    Matrix m = random_matrix(rng, 40, 2, 6);
    for (int k = 0; k < 6; k++) m.data[rng() % m.data.size()] = NAN;
    std::vector<int> index;
    TreePtr t(build(m, &index));
    ASSERT_NE(t, nullptr);
    check_invariants(t.get(), m, false);
    std::vector<int> ref_index(m.rows);
    std::iota(ref_index.begin(), ref_index.end(), 0);
    ASSERT_EQ(shape(t->root), ref_shape(m, ref_index, 0, m.rows, 0));
  }
}

TEST(Construction, SortedRowsGiveTheBalancedTree) {
  for (bool ascending : {true, false}) {
    Matrix m;
    m.rows = 1500;
    m.cols = 2;
    for (int c = 0; c < 2; c++)
      for (int r = 0; r < m.rows; r++) m.data.push_back(ascending ? r : m.rows - r);
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    check_invariants(t.get(), m, true);
  }
}

// --- bounded sort depth ------------------------------------------------------------------------

struct SortJob {
  std::vector<int> *index;
  const Matrix *m;
};

void *sort_on_thread(void *arg) {
  SortJob *job = (SortJob *)arg;
  quicksort(job->index->data(), 0, (int)job->index->size() - 1, job->m->data.data(), 0,
            job->m->rows);
  return nullptr;
}

// Sanitizer builds spend several times more stack per call level.
#if defined(__SANITIZE_ADDRESS__)
#define KD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KD_TEST_ASAN 1
#endif
#endif

// Keys in descending order make every other partition split off one entry on the side sorted
// first, so a sort that recursed into both parts would nest about n/2 calls. Compilers fold a
// few levels into one frame, about 13 bytes a level here (some 50 with AddressSanitizer), so the
// sizes below need two to four times the 64 KiB stack without a depth bound, and a few KiB with
// it. Sorted input costs quadratic time, which keeps n modest.
TEST(Quicksort, SortedRangeRunsOnASmallStack) {
#ifdef KD_TEST_ASAN
  const int n = 6000;
#else
  const int n = 20000;
#endif
  Matrix m;
  m.rows = n;
  m.cols = 1;
  for (int r = 0; r < n; r++) m.data.push_back(n - r);
  std::vector<int> index(n);
  std::iota(index.begin(), index.end(), 0);
  SortJob job{&index, &m};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, &attr, sort_on_thread, &job), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  // Distinct keys: the sorted order is unique.
  for (int k = 0; k < n; k++) ASSERT_EQ(index[k], n - 1 - k) << k;
}

// The depth bound must not change the order among equal keys.
TEST(Quicksort, SameOrderAsTheTwoWayRecursion) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 200; trial++) {
    int n = 1 + (int)(rng() % 60);
    Matrix m = random_matrix(rng, n, 1, 1 + (int)(rng() % 8));
    std::vector<int> index(n), ref(n);
    for (int k = 0; k < n; k++) index[k] = ref[k] = (int)(rng() % n);  // repeats allowed
    int lo = (int)(rng() % n), hi = (int)(rng() % n);
    quicksort(index.data(), lo, hi, m.data.data(), 0, n);
    ref_quicksort(ref, lo, hi, m, 0);
    ASSERT_EQ(index, ref) << "trial " << trial;
  }
}

TEST(Partition, DocumentedSteps) {
  Matrix m = from_rows({{5}, {3}, {5}, {1}});
  std::vector<int> index = {0, 1, 2, 3};
  EXPECT_EQ(partition(index.data(), 0, 3, m.data.data(), 0, 4), 2);
  EXPECT_EQ(index, (std::vector<int>{3, 1, 2, 0}));
}

// --- element positions beyond 2^31 ---------------------------------------------------------------

// A 800,000,000 x 3 matrix (2.4e9 elements) reserved but not backed: only the pages of the few
// rows written get memory. Coordinate 2 of a high row lies past element 2^31, which 32-bit
// position arithmetic would wrap.
TEST(Construction, ElementPositionsBeyond2To31) {
  if (sizeof(void *) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  const int M = 800000000, D = 3;
  const size_t bytes = (size_t)M * D * sizeof(double);
  // Never released: the range is reserved for the life of the process.
  void *region = reserve_address_range(bytes);
  if (region == nullptr || !commit_address_range(region, bytes))
    GTEST_SKIP() << "cannot reserve the sparse matrix";
  double *points = (double *)region;
  std::vector<int> rows = {799999999, 5, 700000001, 123456789, 400000000, 799999998};
  for (size_t k = 0; k < rows.size(); k++)
    for (int c = 0; c < D; c++)
      points[(size_t)rows[k] + (size_t)c * M] = (double)(k * 10 + c) * (c == 2 ? -1 : 1);

  std::vector<int> index = rows;
  quicksort(index.data(), 0, (int)index.size() - 1, points, 2, M);
  // Coordinate 2 is -(10k + 2): descending in k.
  std::vector<int> expect(rows.rbegin(), rows.rend());
  EXPECT_EQ(index, expect);

  index = rows;
  tree *t = build_kdtree(points, M, D, index.data(), (int)index.size(), 0);
  ASSERT_NE(t, nullptr);
  std::vector<const node *> nodes = preorder(t->root);
  EXPECT_EQ(nodes.size(), rows.size());
  for (const node *n : nodes)
    for (int c = 0; c < D; c++)
      EXPECT_EQ(n->value[c], points[(size_t)n->idx + (size_t)c * M]) << n->idx;
  EXPECT_EQ(tree_has_nan(t), 0);
  release_tree(t);
}

}  // namespace
