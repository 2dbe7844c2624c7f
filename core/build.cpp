// Construction: median splits found by a full quicksort of each node's range (Hoare partition,
// first entry as pivot). The partition's handling of equal keys fixes which row becomes a node,
// so the tree's shape is a function of the reference matrix and its row order.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "kdtree.h"
#include "../host/mex.h"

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

static node *new_node(const double *points, int stride, int dims, int row, int dim) {
  node *n = alloc_node(dims);
  if (n == NULL) return NULL;
  for (int c = 0; c < dims; c++) n->value[c] = key(points, c, stride, row);
  n->dim = dim;
  n->idx = (unsigned int)row;
  return n;
}

node *build_kdtree_core(const double *points, int stride, int dims, int *index, int count,
                        int dim) {
  if (count == 1) return new_node(points, stride, dims, index[0], dim);
  quicksort(index, 0, count - 1, points, dim, stride);
  int m = (int)(count * 0.5);
  node *n = new_node(points, stride, dims, index[m], dim);
  if (n == NULL) return NULL;
  int child_dim = (dim + 1) % dims;
  n->left = build_kdtree_core(points, stride, dims, index, m, child_dim);
  if (n->left == NULL) {
    free_tree(n);
    return NULL;
  }
  if (count - m != 1) {
    n->right = build_kdtree_core(points, stride, dims, index + m + 1, count - m - 1, child_dim);
    if (n->right == NULL) {
      free_tree(n);
      return NULL;
    }
  }
  return n;
}
