/*
 * Builds the matrices and trees the tests run on, and answers the same searches by simple
 * recursion over the nodes. passes_inclusion decides membership for both ref_range and ref_filter;
 * ref_nearest_literal chains descent, range search and scan, and expected_nearest chooses between
 * it and brute force. Distances come from the core's own calcdistance, so results can be compared
 * exactly. Pre-order matters throughout, because ties go to the last node in it.
 */
#include "support.h"

#include <cmath>
#include <cstdlib>
#include <numeric>

namespace kdtest {

ThreadsSetting::ThreadsSetting(const char *value) {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. `had`
  // keeps an unset variable apart from an empty one.
  const char *v = getenv("TESSARY_THREADS");
  had = v != nullptr;
  if (had) before = v;
  if (value) setenv("TESSARY_THREADS", value, 1);
  else unsetenv("TESSARY_THREADS");
}

ThreadsSetting::~ThreadsSetting() {
  if (had) setenv("TESSARY_THREADS", before.c_str(), 1);
  else unsetenv("TESSARY_THREADS");
}

Matrix from_rows(const std::vector<std::vector<double>> &rows) {
  Matrix m;
  m.rows = (int)rows.size();
  m.cols = rows.empty() ? 0 : (int)rows[0].size();
  m.data.resize((size_t)m.rows * m.cols);
  for (int r = 0; r < m.rows; r++)
    for (int c = 0; c < m.cols; c++) m.data[(size_t)r + (size_t)c * m.rows] = rows[r][c];
  return m;
}

tree *build(const Matrix &m, std::vector<int> *index_after) {
  std::vector<int> index(m.rows);
  std::iota(index.begin(), index.end(), 0);
  tree *t = build_kdtree(m.data.data(), m.rows, m.cols, index.data(), m.rows, 0);
  // Filled even when construction returned null.
  if (index_after) *index_after = index;
  return t;
}

static void preorder_into(const node *n, std::vector<const node *> &out) {
  if (!n) return;
  out.push_back(n);
  preorder_into(n->left, out);
  preorder_into(n->right, out);
}

std::vector<const node *> preorder(const node *root) {
  std::vector<const node *> out;
  preorder_into(root, out);
  return out;
}

std::vector<unsigned> idx_of(const std::vector<const node *> &nodes) {
  std::vector<unsigned> out;
  for (const node *n : nodes) out.push_back(n->idx);
  return out;
}

// Needs a non-null node. A root 1 on coordinate 0 with only a left leaf 0 on coordinate 1 gives
// "1/0(0/1,-)".
std::string shape(const node *n) {
  std::string s = std::to_string(n->idx) + "/" + std::to_string(n->dim);
  if (!n->left && !n->right) return s;
  s += "(" + (n->left ? shape(n->left) : "-") + "," + (n->right ? shape(n->right) : "-") + ")";
  return s;
}

Matrix random_matrix(std::mt19937 &rng, int rows, int cols, int grid) {
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.data.resize((size_t)rows * cols);
  std::uniform_int_distribution<int> cell(0, grid > 0 ? grid - 1 : 0);
  std::uniform_real_distribution<double> real(-10.0, 10.0);
  for (double &x : m.data) x = grid > 0 ? (double)cell(rng) : real(rng);
  return m;
}

static double key(const std::vector<int> &index, int k, const Matrix &m, int dim) {
  return m.at(index[k], dim);
}

// Both scans stop on keys equal to the pivot. Keys 3 1 3 2 become 2 1 3 3 after one swap, then i
// and j meet at 2, which is returned. For lo < hi the result is below hi, so both parts are
// non-empty and the quicksort ends; entry j is not yet in its final place and belongs to the left
// part.
int ref_partition(std::vector<int> &index, int lo, int hi, const Matrix &m, int dim) {
  double pivot = key(index, lo, m, dim);
  int i = lo - 1, j = hi + 1;
  for (;;) {
    do j--; while (key(index, j, m, dim) > pivot);
    do i++; while (key(index, i, m, dim) < pivot);
    if (i >= j) return j;
    std::swap(index[i], index[j]);
  }
}

void ref_quicksort(std::vector<int> &index, int lo, int hi, const Matrix &m, int dim) {
  if (lo >= hi) return;
  int p = ref_partition(index, lo, hi, m, dim);
  ref_quicksort(index, lo, p, m, dim);
  ref_quicksort(index, p + 1, hi, m, dim);
}

// A NaN in any comparison rejects the node. The split test is not implied by the distance test:
// with a and radius both +Inf, a - radius is NaN and a finite v fails.
bool passes_inclusion(const node *n, double radius, const double *q, int dims) {
  double a = n->value[n->dim], v = q[n->dim];
  return v >= a - radius && v <= a + radius && radius >= calcdistance(q, n->value, dims);
}

static void ref_range_nodes(const node *n, double radius, const double *q, int dims,
                            std::vector<const node *> &out) {
  if (passes_inclusion(n, radius, q, dims)) out.push_back(n);
  if (!n->left && !n->right) return;
  double a = n->value[n->dim], v = q[n->dim];
  // Both tests include equality, so both subtrees may be searched. A NaN in a or v fails both and
  // cuts off the subtrees, which ref_filter would still visit.
  if (n->left && a >= v - radius) ref_range_nodes(n->left, radius, q, dims, out);
  if (n->right && a <= v + radius) ref_range_nodes(n->right, radius, q, dims, out);
}

std::vector<unsigned> ref_range(const node *n, double radius, const double *q, int dims) {
  std::vector<const node *> out;
  ref_range_nodes(n, radius, q, dims, out);
  return idx_of(out);
}

std::vector<unsigned> ref_filter(const node *root, double radius, const double *q, int dims) {
  std::vector<unsigned> out;
  for (const node *n : preorder(root))
    if (passes_inclusion(n, radius, q, dims)) out.push_back(n->idx);
  return out;
}

const node *ref_point_location(const node *n, const double *q, int dims) {
  if (!n->left && !n->right) return n;
  double a = n->value[n->dim], v = q[n->dim];
  if (v < a) return n->left ? ref_point_location(n->left, q, dims) : n;
  if (v > a) return n->right ? ref_point_location(n->right, q, dims) : n;
  // Reached when v equals a, or when either is NaN: both sides are tried, with this node standing
  // in for a missing child. Equal distances go to the right.
  const node *l = n->left ? ref_point_location(n->left, q, dims) : n;
  const node *r = n->right ? ref_point_location(n->right, q, dims) : n;
  double dl = calcdistance(l->value, q, dims);
  double dr = calcdistance(r->value, q, dims);
  return dr > dl ? l : r;
}

Nearest ref_nearest_literal(const node *root, const double *q, int dims) {
  const node *seed = ref_point_location(root, q, dims);
  double d0 = calcdistance(seed->value, q, dims);
  std::vector<const node *> list;
  ref_range_nodes(root, d0 + 0.001, q, dims, list);
  Nearest best;
  // A NaN seed distance makes the radius NaN, and nothing passes. Listed nodes have passed radius
  // >= distance, so the first is a usable starting point for the scan.
  if (list.empty()) return best;
  best.found = true;
  best.idx = list[0]->idx;
  best.dist = calcdistance(list[0]->value, q, dims);
  for (const node *e : list) {
    double x = calcdistance(e->value, q, dims);
    if (x <= best.dist) {
      best.idx = e->idx;
      best.dist = x;
    }
  }
  return best;
}

Nearest brute_nearest(const node *root, const double *q, int dims) {
  Nearest best;
  for (const node *n : preorder(root)) {
    double x = calcdistance(n->value, q, dims);
    // Without this, a NaN at the first node would be stored as best, and no later x <= NaN could
    // replace it.
    if (std::isnan(x)) continue;
    if (!best.found || x <= best.dist) {
      best.found = true;
      best.idx = n->idx;
      best.dist = x;
    }
  }
  return best;
}

bool has_infinite(const double *q, int dims) {
  for (int c = 0; c < dims; c++)
    if (std::isinf(q[c])) return true;
  return false;
}

// A query holding NaN finds nothing by either route.
Nearest expected_nearest(const tree *t, const double *q) {
  if (!tree_has_nan(t) && has_infinite(q, t->dims)) return ref_nearest_literal(t->root, q, t->dims);
  return brute_nearest(t->root, q, t->dims);
}

// In the matrix a row's coordinates lie m.rows entries apart; the searches read them side by side.
std::vector<double> row_of(const Matrix &m, int i) {
  std::vector<double> q(m.cols);
  for (int c = 0; c < m.cols; c++) q[c] = m.at(i, c);
  return q;
}

}  // namespace kdtest
