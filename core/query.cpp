// Nearest-neighbour search.
//
// The answer for a query row is the tree point of least calcdistance, and among several at that
// distance the one that comes last in the tree's pre-order; a point at NaN distance is never the
// answer. The answer depends only on the points, calcdistance and the pre-order, so the search may
// visit the tree in any order as long as it keeps every point that could still be the answer:
// the best so far is a (distance, position) pair, a position being the pre-order rank, and a
// point replaces it when it is nearer, or as near and later.
//
// The walk takes the nearer side of each split first and skips a subtree when no point in it can
// replace the best. The bound is exact under rounding: the far side of a split at `a` holds points
// with |q[c] - p[c]| >= |q[c] - a| on that coordinate, so with the rounded square of q[c] - a
// kept for each coordinate (0 where no far-side split is on the path), their sum in coordinate
// order from +0.0 is at most every such point's rounded sum (rounding is monotone, and so is each
// addition of a non-negative term). A subtree is skipped when the root of its bound exceeds the
// best distance, or equals it while every position in the subtree lies before the best's. Sums
// are compared with the largest sum whose root is at most the best distance, so a candidate
// costs a square root only when it can win. Small subtrees are contiguous runs of records and are
// scanned whole.
//
// The bound relies on construction's ordering, which NaN coordinates can break; trees holding
// NaN are scanned whole.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kdtree.h"
#include "workers.h"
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

int subtree_count(const node *n) {
  int count = 0;
  // Each step adds the node and its left subtree, whose size the right child's position gives.
  for (;;) {
    if (n->left == NULL) return count + 1;
    if (n->right == NULL) return count + 2;
    count += (int)(n->right - n);
    n = n->right;
  }
}

namespace {

// Neighbouring doubles of a non-negative double, by its bits (the order of non-negative doubles
// is the order of their bit patterns).
inline double step_up(double s) {
  uint64_t bits;
  memcpy(&bits, &s, sizeof bits);
  bits++;
  memcpy(&s, &bits, sizeof bits);
  return s;
}
inline double step_down(double s) {
  uint64_t bits;
  memcpy(&bits, &s, sizeof bits);
  bits--;
  memcpy(&s, &bits, sizeof bits);
  return s;
}

}  // namespace

// sqrt is correctly rounded and monotone, so d * d is within a step or two of the limit.
double root_limit(double d) {
  if (d < 0) return -1.0;
  if (d == INFINITY) return INFINITY;
  double s = d * d;
  while (s > 0 && sqrt(s) > d) s = step_down(s);
  for (;;) {
    double up = step_up(s);
    if (!(sqrt(up) <= d)) return s;  // also past the largest double
    s = up;
  }
}

namespace {

// Subtrees of at most this many rows are scanned as one run.
const int BUCKET_ROWS = 6;

struct nn_search {
  const double *values;  // tree coordinates in pre-order, `dims` per position
  int dims;
  const double *q;       // the query row
  double *off;           // per coordinate: the far-side term on the current path
  double best;           // least distance met (+Inf at first)
  double limit;          // root_limit(best)
  int best_pos;          // its position, -1 before any
};

// Sum of squared differences in coordinate order from +0.0, as calcdistance sums them.
template <int D>
inline double sum_sq(const double *p, const double *q, int dims) {
  const int n = D > 0 ? D : dims;
  double s = 0.0;
  for (int c = 0; c < n; c++) {
    double diff = p[c] - q[c];
    s += diff * diff;
  }
  return s;
}

template <int D>
inline double bound_sum(const double *off, int dims) {
  const int n = D > 0 ? D : dims;
  double s = 0.0;
  for (int c = 0; c < n; c++) s += off[c];
  return s;
}

template <int D>
inline void consider(nn_search &s, int pos) {
  const int dims = D > 0 ? D : s.dims;
  double sum = sum_sq<D>(s.values + (ptrdiff_t)pos * dims, s.q, dims);
  if (!(sum <= s.limit)) return;  // farther (or NaN)
  double x = sqrt(sum);
  if (x < s.best) {
    s.best = x;
    s.limit = root_limit(x);
    s.best_pos = pos;
  } else if (x == s.best && pos > s.best_pos) {
    s.best_pos = pos;
  }
}

// Whether no point of the subtree at positions k .. k+n-1 with bound sum b can replace the best.
inline bool skip(const nn_search &s, double b, int k, int n) {
  return b > s.limit || (k + n - 1 < s.best_pos && sqrt(b) == s.best);
}

// The subtree at position k over n rows, splitting on `dim`; `bound` is its bound sum.
template <int D>
void nn_walk(nn_search &s, int k, int n, int dim, double bound) {
  if (n <= BUCKET_ROWS) {
    for (int pos = k; pos < k + n; pos++) consider<D>(s, pos);
    return;
  }
  const int dims = D > 0 ? D : s.dims;
  consider<D>(s, k);
  double a = s.values[(ptrdiff_t)k * dims + dim];
  double v = s.q[dim];
  int m = n / 2;
  int lk = k + 1, rk = k + 1 + m, rn = n - m - 1;
  int next = dim + 1 == dims ? 0 : dim + 1;
  if (v == a) {  // both sides may hold the coordinate itself; the later one first
    if (rn > 0 && !skip(s, bound, rk, rn)) nn_walk<D>(s, rk, rn, next, bound);
    if (!skip(s, bound, lk, m)) nn_walk<D>(s, lk, m, next, bound);
    return;
  }
  bool left_near = v < a;
  int nk = left_near ? lk : rk, nn = left_near ? m : rn;
  int fk = left_near ? rk : lk, fn = left_near ? rn : m;
  if (nn > 0 && !skip(s, bound, nk, nn)) nn_walk<D>(s, nk, nn, next, bound);
  if (fn == 0) return;
  double diff = v - a;
  double term = diff * diff;
  double saved = s.off[dim];
  double far_bound = bound;
  if (term > saved) {
    s.off[dim] = term;
    far_bound = bound_sum<D>(s.off, dims);
  }
  if (!skip(s, far_bound, fk, fn)) nn_walk<D>(s, fk, fn, next, far_bound);
  s.off[dim] = saved;
}

// The rows of a batch, shared by the threads that answer them.
struct nn_batch {
  const node *nodes;
  const double *values;
  int count;
  int root_dim;
  const double *queries;
  int nq;
  int dims;
  double *dst;
  double *dist;
  short mode;
  int prune;
  double *scratch;          // per task: the query row and the bound terms, 2 * dims doubles
  int *unanswered;          // per task: rows without a neighbour
  const int *order;         // rows in the order to answer them; null: 0 .. nq-1
  int chunk;                // rows taken at a time
  std::atomic<long long> next;  // first row not yet taken
};

bool has_nan(const double *q, int dims) {
  for (int j = 0; j < dims; j++)
    if (isnan(q[j])) return true;
  return false;
}

// Every position in pre-order; the last of least distance wins.
int scan_all(const nn_batch &b, const double *q, double *best) {
  int at = -1;
  double least = INFINITY;
  for (int pos = 0; pos < b.count; pos++) {
    double x = calcdistance(b.values + (ptrdiff_t)pos * b.dims, q, b.dims);
    if (x <= least) {
      least = x;
      at = pos;
    }
  }
  *best = least;
  return at;
}

template <int D>
int nearest_position(const nn_batch &b, const double *q, double *off, double *best) {
  for (int c = 0; c < b.dims; c++) off[c] = 0.0;
  nn_search s = {b.values, b.dims, q, off, INFINITY, INFINITY, -1};
  nn_walk<D>(s, 0, b.count, b.root_dim, 0.0);
  *best = s.best;
  return s.best_pos;
}

int search_row(const nn_batch &b, const double *q, double *off, double *best) {
  if (!b.prune) return scan_all(b, q, best);
  switch (b.dims) {
    case 1: return nearest_position<1>(b, q, off, best);
    case 2: return nearest_position<2>(b, q, off, best);
    case 3: return nearest_position<3>(b, q, off, best);
    case 4: return nearest_position<4>(b, q, off, best);
    default: return nearest_position<0>(b, q, off, best);
  }
}

// Answers row i: writes dst (and dist when found); false when the row has no neighbour.
bool answer_row(const nn_batch &b, int i, double *q, double *off) {
  const int nq = b.nq, dims = b.dims;
  for (int j = 0; j < dims; j++) q[j] = b.queries[i + (ptrdiff_t)j * nq];
  // A NaN coordinate makes every distance NaN: no point can be nearest.
  int pos = -1;
  double best = 0;
  if (!has_nan(q, dims)) pos = search_row(b, q, off, &best);
  if (pos >= 0) b.dist[i] = best;
  if (b.mode == KD_INDEX_MODE) {
    b.dst[i] = pos >= 0 ? (double)b.nodes[pos].idx : -1.0;
  } else {
    const double *p = b.values + (ptrdiff_t)pos * dims;
    for (int c = 0; c < dims; c++) b.dst[i + (ptrdiff_t)c * nq] = pos >= 0 ? p[c] : -1.0;
  }
  return pos >= 0;
}

// The next chunk of rows, [*first, *end); false when none is left.
bool take_chunk(nn_batch &b, int *first, int *end) {
  long long at = b.next.fetch_add(b.chunk, std::memory_order_relaxed);
  if (at >= b.nq) return false;
  *first = (int)at;
  *end = b.nq - at < b.chunk ? b.nq : (int)at + b.chunk;
  return true;
}

// One task per thread: it takes chunks of rows until none is left. Only rows and its own
// scratch are written, so the outputs do not depend on which thread answers which row.
void answer_chunks(nn_batch &b, int task) {
  double *q = b.scratch + (size_t)task * 2 * (size_t)b.dims;
  double *off = q + b.dims;
  int missing = 0;
  int first, end;
  while (take_chunk(b, &first, &end))
    for (int j = first; j < end; j++)
      if (!answer_row(b, b.order != NULL ? b.order[j] : j, q, off)) missing++;
  b.unanswered[task] = missing;
}

// Answering rows in the order of the subtrees they descend into makes consecutive searches
// walk the same part of the tree, which is then in cache; the order never changes an answer.
// A row's group is its path over the first `depth` splits (left 0, right 1), which numbers the
// subtrees at that depth in pre-order, that is, in memory order.
unsigned int group_of(const nn_batch &b, const double *queries, int i, int depth) {
  unsigned int path = 0;
  int k = 0, n = b.count, dim = b.root_dim;
  for (int level = 0; level < depth; level++) {
    path <<= 1;
    if (n <= 2) continue;  // a subtree without a right child: stay on the left
    double a = b.values[(ptrdiff_t)k * b.dims + dim];
    int m = n / 2;
    if (queries[i + (ptrdiff_t)dim * b.nq] < a) {
      k += 1;
      n = m;
    } else {
      path |= 1;
      k += 1 + m;
      n -= m + 1;
    }
    dim = dim + 1 == b.dims ? 0 : dim + 1;
  }
  return path;
}

void group_chunks(nn_batch &b, unsigned int *group, int depth) {
  int first, end;
  while (take_chunk(b, &first, &end))
    for (int i = first; i < end; i++) group[i] = group_of(b, b.queries, i, depth);
}

// Subtrees of about this many rows make one group.
const int GROUP_ROWS = 256;

// Split depth whose subtrees make the groups, or 0 when the batch or the tree is too small to
// gain from an order.
int group_depth(int count, int nq) {
  if (nq < 4096) return 0;
  int depth = 0;
  while (depth < 16 && (count >> (depth + 1)) >= GROUP_ROWS) depth++;
  return depth >= 4 ? depth : 0;
}

// Fills order[0 .. nq-1] with the rows by group (a counting sort, stable). group and counts are
// scratch of nq and 2^depth + 1 entries.
void order_rows(nn_batch &b, int threads, int depth, unsigned int *group, int *counts,
                int *order) {
  b.next.store(0);
  auto task = [&b, group, depth](int) { group_chunks(b, group, depth); };
  run_tasks(threads, threads, task);
  int groups = 1 << depth;
  for (int g = 0; g <= groups; g++) counts[g] = 0;
  for (int i = 0; i < b.nq; i++) counts[group[i] + 1]++;
  for (int g = 0; g < groups; g++) counts[g + 1] += counts[g];
  for (int i = 0; i < b.nq; i++) order[counts[group[i]]++] = i;
}

}  // namespace

int run_queries(const node *root, const double *queries, int nq, int dims, double *dst,
                double *dist, short mode, int prune) {
  int threads = worker_count((size_t)nq, KD_MIN_ROWS_PER_THREAD);
  int count = subtree_count(root);
  int depth = group_depth(count, nq);
  // All scratch is taken here, so a worker never allocates: per thread the query row and the
  // bound terms, per thread a count of rows without neighbour, and for an ordered batch each
  // row's group, the order and the group counts.
  size_t per_task = 2 * (size_t)dims;
  size_t groups = depth > 0 ? ((size_t)1 << depth) + 1 : 0;
  size_t order_ints = depth > 0 ? 2 * (size_t)nq + groups : 0;
  if (per_task > ((size_t)-1 / 2 - order_ints * sizeof(int)) / sizeof(double) / (size_t)threads)
    return KD_NOMEM;
  size_t row_bytes = (size_t)threads * per_task * sizeof(double);
  void *block = malloc(row_bytes + ((size_t)threads + order_ints) * sizeof(int));
  if (block == NULL) return KD_NOMEM;
  nn_batch b;
  b.nodes = root;
  b.values = root->value;
  b.count = count;
  b.root_dim = root->dim;
  b.queries = queries;
  b.nq = nq;
  b.dims = dims;
  b.dst = dst;
  b.dist = dist;
  b.mode = mode;
  b.prune = prune;
  b.scratch = (double *)block;
  b.unanswered = (int *)((char *)block + row_bytes);
  b.order = NULL;
  for (int t = 0; t < threads; t++) b.unanswered[t] = 0;
  // Chunks small enough to even out the threads' loads, large enough to be cheap to take.
  int chunk = nq / (threads * 16);
  b.chunk = chunk < 64 ? 64 : chunk;
  if (depth > 0) {
    int *order = b.unanswered + threads;
    unsigned int *group = (unsigned int *)(order + nq);
    order_rows(b, threads, depth, group, (int *)(group + nq), order);
    b.order = order;
  }
  b.next.store(0);
  auto task = [&b](int t) { answer_chunks(b, t); };
  run_tasks(threads, threads, task);
  int unanswered = 0;
  for (int t = 0; t < threads; t++) unanswered += b.unanswered[t];
  free(block);
  // One line per row without neighbour, printed by the calling thread once nothing is held: a
  // host may end the call inside mexPrintf. The search prints nothing else.
  for (int k = 0; k < unanswered; k++) mexPrintf("Null LL\n");
  return KD_OK;
}
