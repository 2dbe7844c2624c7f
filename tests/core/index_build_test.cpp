// Construction of the search index: the build whose medians come from a sample (where a cell is
// large enough) or a quickselect against the plain one selecting over every key, array by array
// and bit for bit, on one and several threads; every index, from the rows or from the records
// alone, against what any index must be; and what the index copies from the tree's records (each
// point's split coordinate, each cell's least row) against the records themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "index.h"
#include "support.h"

using namespace kdtest;

namespace {

// From the tree's records alone (rows null), or from the rows too, as a tree builds its own.
IndexPtr index_of(const tree *t, const Matrix *rows, bool sampled) {
  return IndexPtr(build_index_with(tree_nodes(t), tree_count(t), t->dims,
                                   rows ? rows->data.data() : nullptr, rows ? rows->rows : 0,
                                   sampled),
                  free_index);
}

template <typename T>
void expect_same_bytes(const T *a, const T *b, size_t n, const char *what) {
  ASSERT_TRUE(a != nullptr && b != nullptr) << what;
  EXPECT_EQ(std::memcmp(a, b, n * sizeof(T)), 0) << what;
}

void expect_same_index(const kd_index *a, const kd_index *b) {
  ASSERT_EQ(a->rows, b->rows);
  ASSERT_EQ(a->count, b->count);
  ASSERT_EQ(a->depth, b->depth);
  const size_t splits = ((size_t)1 << a->depth) - 1;
  expect_same_bytes(a->coords, b->coords, (size_t)a->rows * (size_t)a->dims, "coords");
  expect_same_bytes(a->rank, b->rank, (size_t)a->rows, "rank");
  expect_same_bytes(a->split, b->split, (size_t)a->count, "split");
  expect_same_bytes(a->max_rank, b->max_rank, 2 * splits + 1, "max_rank");
  expect_same_bytes(a->box, b->box, 2 * (size_t)a->dims, "box");
  if (a->depth > 0) expect_same_bytes(a->min_row, b->min_row, splits, "min_row");
  for (size_t i = 0; i < splits; i++) {
    ASSERT_EQ(a->splits[i].dim, b->splits[i].dim) << i;
    ASSERT_EQ(std::memcmp(&a->splits[i].lo_cut, &b->splits[i].lo_cut, sizeof(double)), 0) << i;
    ASSERT_EQ(std::memcmp(&a->splits[i].hi_cut, &b->splits[i].hi_cut, sizeof(double)), 0) << i;
  }
}

// The least row of cell i over [lo, hi) and of every cell below it, buckets too, checked against
// x->min_row; the records' split coordinates against x->split.
unsigned check_min_rows(const kd_index *x, const node *nodes, size_t i, int lo, int hi, int level) {
  unsigned least = UINT_MAX;
  if (level == x->depth) {
    for (int k = lo; k < hi; k++) least = std::min(least, nodes[x->rank[k]].idx);
  } else {
    int mid = lo + (hi - lo) / 2;
    least = std::min(check_min_rows(x, nodes, 2 * i + 1, lo, mid, level + 1),
                     check_min_rows(x, nodes, 2 * i + 2, mid, hi, level + 1));
  }
  EXPECT_EQ(x->min_row[i], least) << "cell " << i;
  return least;
}

void expect_records_copied(const kd_index *x, const node *nodes) {
  ASSERT_NE(x->split, nullptr);
  for (int k = 0; k < x->count; k++)
    ASSERT_EQ(x->split[k], (unsigned char)nodes[x->rank[k]].dim) << k;
  ASSERT_NE(x->min_row, nullptr);
  check_min_rows(x, nodes, 0, 0, x->count, 0);
}

// What every index must be, however it was built: each point of the tree once, with its record's
// rank and bits; each cell's points within its split's cuts and its box; each cell's greatest
// rank its points'.
unsigned check_cell(const kd_index *x, const node *nodes, size_t i, int lo, int hi, int level,
                    std::vector<double> &box) {
  const int dims = x->dims;
  unsigned top = 0;
  for (int k = lo; k < hi; k++) {
    top = std::max(top, x->rank[k]);
    for (int c = 0; c < dims; c++) {
      double v = x->coords[(size_t)k * dims + c];
      EXPECT_TRUE(v >= box[c] && v <= box[dims + c]) << "point " << k << " outside cell " << i;
    }
  }
  EXPECT_EQ(x->max_rank[i], top) << "cell " << i;
  if (level == x->depth) {
    EXPECT_LE(hi - lo, KD_INDEX_BUCKET);
    return top;
  }
  const kd_split &sp = x->splits[i];
  EXPECT_LE(sp.lo_cut, sp.hi_cut) << "cell " << i;
  int mid = lo + (hi - lo) / 2;
  std::vector<double> left = box, right = box;
  left[dims + sp.dim] = sp.lo_cut;
  right[sp.dim] = sp.hi_cut;
  check_cell(x, nodes, 2 * i + 1, lo, mid, level + 1, left);
  check_cell(x, nodes, 2 * i + 2, mid, hi, level + 1, right);
  return top;
}

void expect_valid_index(const kd_index *x, const node *nodes) {
  std::vector<bool> seen(x->rows, false);
  for (int k = 0; k < x->rows; k++) {
    unsigned rank = x->rank[k];
    ASSERT_LT(rank, (unsigned)x->rows);
    ASSERT_FALSE(seen[rank]) << "rank " << rank << " twice";
    seen[rank] = true;
    const double *p = nodes[rank].value;
    ASSERT_EQ(std::memcmp(x->coords + (size_t)k * x->dims, p, sizeof(double) * x->dims), 0) << k;
    // The rows holding NaN follow the points the cells hold.
    bool nan = false;
    for (int c = 0; c < x->dims; c++) nan |= std::isnan(p[c]);
    ASSERT_EQ(nan, k >= x->count) << k;
  }
  if (x->count == 0) return;
  std::vector<double> box(x->box, x->box + 2 * x->dims);
  check_cell(x, nodes, 0, 0, x->count, 0, box);
}

struct Shape {
  const char *name;
  int rows, cols;
  double (*value)(int r, int c, int rows);
};

double uniform(int r, int c, int) { return (double)((unsigned)(r * 2654435761u + c * 40503u) % 1000003u) / 1000003.0; }
double series(int r, int c, int) { return c == 0 ? r + 1.0 : std::sin((r + 1) / 100.0); }
double integers(int r, int c, int) { return (double)((unsigned)(r * 7919u + c * 104729u + r / 3) % 10u); }
double copies(int r, int c, int) { return c == 0 ? 1000.0 * (r % 10) : 0.0; }
// Both zeros and one other value: equal keys of either sign, never told apart.
double zeros(int r, int c, int) {
  unsigned v = (unsigned)(r * 2246822519u + c * 3266489917u) >> 28;
  return v < 6 ? -0.0 : v < 12 ? 0.0 : 1.0;
}
// In order on the first coordinate, with ties, and as wide on the second where cells get
// small: cells that split where they stand above cells that move their points, and below
// those, cells in order again (a stable move keeps the order).
double ramp(int r, int c, int) { return c == 0 ? (double)(r / 3) : (double)((unsigned)(r * 2654435761u) % 3001u); }
double descending(int r, int c, int rows) { return c == 0 ? (double)(rows - r) : std::cos(r * 0.1); }
// A time series with a NaN row now and then: those stay out of the cells.
double with_nan(int r, int c, int rows) { return r % 997 == 5 && c == 1 ? NAN : series(r, c, rows) * (1 + rows % 3); }

}  // namespace

// Sizes where the top cells split on several threads in parts, the middle ones from samples
// and the small ones over all their keys; tie-heavy, sorted and random data, in the rows' order
// or the tree's.
TEST(IndexBuild, SampledMediansGiveThePlainIndex) {
  const Shape shapes[] = {{"uniform", 150000, 3, uniform},   {"series", 200000, 2, series},
                          {"integers", 120000, 3, integers}, {"copies", 100000, 2, copies},
                          {"zeros", 90000, 2, zeros},        {"nan rows", 70001, 2, with_nan},
                          {"ramp", 150000, 2, ramp},         {"descending", 80000, 2, descending},
                          {"small", 3000, 2, uniform}};
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.name);
    Matrix m;
    m.rows = s.rows;
    m.cols = s.cols;
    m.data.resize((size_t)s.rows * s.cols);
    for (int c = 0; c < s.cols; c++)
      for (int r = 0; r < s.rows; r++) m.data[(size_t)c * s.rows + r] = s.value(r, c, s.rows);
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    IndexPtr plain(nullptr, free_index);
    {
      ThreadsSetting one(1);
      plain = index_of(t.get(), &m, false);
    }
    ASSERT_NE(plain, nullptr);
    ASSERT_GT(plain->depth, 6);
    expect_records_copied(plain.get(), tree_nodes(t.get()));
    expect_valid_index(plain.get(), tree_nodes(t.get()));
    // The tree's own, whose construction may have written the rows' tables itself.
    if (tree_index(t.get()) != nullptr) {
      SCOPED_TRACE("the tree's own");
      expect_same_index(plain.get(), tree_index(t.get()));
      expect_records_copied(tree_index(t.get()), tree_nodes(t.get()));
    }
    for (int threads : {1, 2, 5, 8}) {
      SCOPED_TRACE(threads);
      ThreadsSetting n(threads);
      IndexPtr fast = index_of(t.get(), &m, true);
      ASSERT_NE(fast, nullptr);
      expect_same_index(plain.get(), fast.get());
    }
    IndexPtr from_records = index_of(t.get(), nullptr, true);
    ASSERT_NE(from_records, nullptr);
    expect_valid_index(from_records.get(), tree_nodes(t.get()));
    expect_records_copied(from_records.get(), tree_nodes(t.get()));
  }
}

// Rows in order on a coordinate give the index its box from the rows themselves; it must be the
// box over the records, whose bounds are the first met in pre-order: a zero bound of either
// sign, of both (the root's row, first in pre-order, holds the other sign than the first row),
// zeros of both signs inside the bounds, and a tree over some of the rows only.
TEST(IndexBuild, BoxFromTheRowsIsTheRecordsBox) {
  const int rows = 5000, root = rows / 2;
  struct Case {
    const char *name;
    double first, at_root, others;
    bool every_row;
  } cases[] = {{"plus zero least", 0.0, 0.5, 1.0, true},
               {"minus zero least", -0.0, 0.5, 1.0, true},
               {"both zeros least", 0.0, -0.0, 1.0, true},
               {"both zeros greatest", -0.0, 0.0, -1.0, true},
               {"both zeros inside", 0.0, -0.0, 2.0, true},
               {"some rows", 0.0, -0.0, 1.0, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Matrix m;
    m.rows = rows;
    m.cols = 2;
    m.data.resize(2 * (size_t)rows);
    for (int r = 0; r < rows; r++) {
      m.data[r] = r + 1.0;
      // Inside: the bounds are -1 and 3, the zeros between them.
      double v = r == 0 ? c.first : r == root ? c.at_root : c.others;
      if (std::string(c.name) == "both zeros inside") v = r == 1 ? -1.0 : r == 2 ? 3.0 : v;
      m.data[rows + r] = v;
    }
    std::vector<int> index;
    for (int r = 0; r < rows; r++)
      if (c.every_row || r % 3 != 1) index.push_back(r);
    TreePtr t(build_kdtree(m.data.data(), rows, 2, index.data(), (int)index.size(), 0));
    ASSERT_NE(t, nullptr);
    IndexPtr from_rows = index_of(t.get(), &m, true);
    IndexPtr from_records = index_of(t.get(), nullptr, true);
    ASSERT_NE(from_rows, nullptr);
    ASSERT_NE(from_records, nullptr);
    expect_same_bytes(from_rows->box, from_records->box, 4, "box");
    expect_valid_index(from_rows.get(), tree_nodes(t.get()));
    expect_records_copied(from_rows.get(), tree_nodes(t.get()));
  }
}
