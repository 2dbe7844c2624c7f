// The plain construction: median splits found by a full quicksort of each node's range (Hoare
// partition, first entry as pivot). The partition's handling of equal keys fixes which row
// becomes a node, so the tree's shape is a function of the reference matrix and its row order.
// The plug-ins build with build_kdtree_fast (core.h), which makes the same tree.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "plain.h"

static int swap_tmp_int;

// Key of index entry `row` on coordinate `dim`; the position is computed in pointer width so
// that matrices with M*D >= 2^31 are addressed correctly.
static inline double key(const double *points, int dim, int stride, int row) {
  return points[(ptrdiff_t)dim * stride + row];
}

int partition(int *index, int lo, int hi, const double *points, int dim, int stride) {
  double pivot = key(points, dim, stride, index[lo]);
  int i = lo - 1;
  int j = hi + 1;
  for (;;) {
    do j--; while (key(points, dim, stride, index[j]) > pivot);
    do i++; while (key(points, dim, stride, index[i]) < pivot);
    if (i >= j) return j;
    swap_tmp_int = index[j];
    index[j] = index[i];
    index[i] = swap_tmp_int;
  }
}

// The two parts are disjoint, so sorting the smaller one recursively and looping over the
// larger one gives the same final order as sorting left then right, with the stack depth
// bounded by log2 of the range even when the keys are already in order.
void quicksort(int *index, int lo, int hi, const double *points, int dim, int stride) {
  while (lo < hi) {
    int p = partition(index, lo, hi, points, dim, stride);
    if (p - lo < hi - p) {
      quicksort(index, lo, p, points, dim, stride);
      lo = p + 1;
    } else {
      quicksort(index, p + 1, hi, points, dim, stride);
      hi = p;
    }
  }
}

// Fills the record at `n` for `row`: its coordinates go to `value`, a bit-for-bit copy.
static void set_node(node *n, double *value, const double *points, int stride, int dims, int row,
                     int dim) {
  for (int c = 0; c < dims; c++) value[c] = key(points, c, stride, row);
  n->value = value;
  n->dim = dim;
  n->idx = (unsigned int)row;
  n->left = NULL;
  n->right = NULL;
}

node *build_kdtree_core(const double *points, int stride, int dims, int *index, int count,
                        int dim, node *slots, double *values) {
  node *n = &slots[0];
  if (count == 1) {
    set_node(n, values, points, stride, dims, index[0], dim);
    return n;
  }
  quicksort(index, 0, count - 1, points, dim, stride);
  int m = (int)(count * 0.5);
  set_node(n, values, points, stride, dims, index[m], dim);
  int child_dim = (dim + 1) % dims;
  // Pre-order: the left subtree's m records follow the node, then the right subtree's.
  n->left = build_kdtree_core(points, stride, dims, index, m, child_dim, slots + 1,
                              values + dims);
  if (count - m != 1)
    n->right = build_kdtree_core(points, stride, dims, index + m + 1, count - m - 1, child_dim,
                                 slots + 1 + m, values + (ptrdiff_t)(1 + m) * dims);
  return n;
}
