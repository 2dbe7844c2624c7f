// Nearest-neighbour search.
//
// The answer for a query row is the tree point of least calcdistance, and among several at that
// distance the one that comes last in the tree's pre-order. A descent to a leaf (pointLocation)
// gives a first candidate distance; a pre-order walk then visits every node that can be at that
// distance or nearer and keeps the last node of least distance.
//
// Pruning is exact under rounding. If a subtree lies on the far side of a split, all its points
// have |q[d] - p[d]| >= |q[d] - a| (a = the split value). Rounding is monotone, and adding a
// non-negative term never lowers a rounded sum, so each such point's calcdistance is at least
// sqrt(fl(fl(q[d] - a)^2)). A subtree is skipped only when that bound is strictly greater than
// the best distance so far, so every point that could equal the best (and win the tie by coming
// later) is still visited. The bound relies on construction's ordering, which NaN coordinates can
// break; trees holding NaN are therefore walked whole.
#include <math.h>
#include <stdlib.h>

#include "kdtree.h"
#include "../mexapi/mex.h"

const node *pointLocation(const node *n, const double *point, int dims) {
  if (n->left == NULL && n->right == NULL) return n;
  int d = n->dim;
  double a = n->value[d];
  double v = point[d];
  if (v < a) return n->left == NULL ? n : pointLocation(n->left, point, dims);
  if (v > a) return n->right == NULL ? n : pointLocation(n->right, point, dims);
  // Equal (or NaN): both sides are candidates; on equal distances the right one wins.
  const node *l = n->left != NULL ? pointLocation(n->left, point, dims) : n;
  const node *r = n->right != NULL ? pointLocation(n->right, point, dims) : n;
  double dl = calcdistance(l->value, point, dims);
  double dr = calcdistance(r->value, point, dims);
  return dr > dl ? l : r;
}

namespace {

struct best_so_far {
  double dist;      // least distance met, or the seed's as an upper bound
  const node *at;   // the node it belongs to; null until a node is met
};

// Least possible distance of any point on the far side of a split at `a`.
inline double far_side_bound(double v, double a) {
  double diff = v - a;
  return sqrt(diff * diff);
}

void nearest_walk(const node *n, const double *q, int dims, int prune, best_so_far *best) {
  double x = calcdistance(n->value, q, dims);
  if (x <= best->dist) {
    best->dist = x;
    best->at = n;
  }
  int d = n->dim;
  double a = n->value[d];
  double v = q[d];
  if (n->left != NULL && !(prune && v > a && far_side_bound(v, a) > best->dist))
    nearest_walk(n->left, q, dims, prune, best);
  if (n->right != NULL && !(prune && v < a && far_side_bound(v, a) > best->dist))
    nearest_walk(n->right, q, dims, prune, best);
}

bool has_nan(const double *q, int dims) {
  for (int j = 0; j < dims; j++)
    if (isnan(q[j])) return true;
  return false;
}

void write_result(double *dst, int nq, int dims, int i, short mode, const node *e) {
  if (mode == KD_INDEX_MODE) {
    dst[i] = (double)e->idx;
  } else {
    for (int c = 0; c < dims; c++) dst[i + (ptrdiff_t)c * nq] = e->value[c];
  }
}

void write_none(double *dst, int nq, int dims, int i, short mode) {
  if (mode == KD_INDEX_MODE) {
    dst[i] = -1.0;
  } else {
    for (int c = 0; c < dims; c++) dst[i + (ptrdiff_t)c * nq] = -1.0;
  }
}

}  // namespace

int run_queries(const node *root, const double *queries, int nq, int dims, double *dst,
                double *dist, short mode, int prune) {
  double *q = (double *)malloc(sizeof(double) * (size_t)dims);
  if (q == NULL) return KD_NOMEM;
  int unanswered = 0;
  for (int i = 0; i < nq; i++) {
    for (int j = 0; j < dims; j++) q[j] = queries[i + (ptrdiff_t)j * nq];
    // A NaN coordinate makes every distance NaN: no point can be nearest.
    const node *found = NULL;
    if (!has_nan(q, dims)) {
      double d0 = calcdistance(pointLocation(root, q, dims)->value, q, dims);
      // A NaN seed (a NaN row in the tree) bounds nothing.
      best_so_far best = {isnan(d0) ? INFINITY : d0, NULL};
      nearest_walk(root, q, dims, prune, &best);
      found = best.at;
      if (found != NULL) dist[i] = best.dist;
    }
    if (found != NULL) {
      write_result(dst, nq, dims, i, mode, found);
    } else {
      write_none(dst, nq, dims, i, mode);
      unanswered++;
    }
  }
  free(q);
  // One line per row without neighbour, printed once nothing is held: a host may end the call
  // inside mexPrintf. The search prints nothing else, so the console reads the same.
  for (int k = 0; k < unanswered; k++) mexPrintf("Null LL\n");
  return KD_OK;
}
