// Nearest-neighbour search.
//
// The answer for a query row is the tree point of least calcdistance, and among several at that
// distance the one that comes last in the tree's pre-order; a point at NaN distance is never the
// answer. The answer depends only on the points, calcdistance and the pre-order, so the search
// may visit the tree in any order as long as it keeps every point that could still be the
// answer: the best so far is a (distance, position) pair, a position being the pre-order rank,
// and a point replaces it when it is nearer, or as near and later.
//
// The walk visits the child of the lesser bound first and skips a subtree when no point in it
// can replace the best. Bounds are exact under rounding. A split at `a` puts the points on its
// far side at |q[c] - p[c]| >= |q[c] - a| on its coordinate, and a subtree's box (its extent,
// made for the upper levels of large batches) holds every point of the subtree; either way each
// point's rounded square on coordinate c is at least a rounded square kept for c, so the kept
// terms summed in coordinate order from +0.0 are at most every such point's rounded sum
// (rounding is monotone, and so is each addition of a non-negative term). A subtree is skipped
// when the root of its bound exceeds the best distance, or equals it while every position in
// the subtree lies before the best's. Sums are first compared with a ceiling at or above every
// sum whose root is the best distance, so a candidate costs a square root only when it can win.
// Subtrees of a few rows are contiguous runs of records and are scanned whole.
//
// Large batches are answered in tree order (row_order.h), on several threads (see run_queries).
// The bounds rely on construction's ordering, which NaN coordinates can break; trees holding NaN
// are answered from their search index (index.h), or else scanned whole. A tree given an index
// is searched from it; the walk here serves the others.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core.h"
#include "batch.h"
#include "index.h"
#include "kd_assert.h"
#include "nn_best.h"
#include "row_order.h"
#include "seams.h"
#include "sumsq.h"
#include "workers.h"
#include "../mexapi/mex.h"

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

// Subtrees of at most this many rows are scanned as one run. On narrow rows (the widths made at
// compile time, D > 0) scanning a few more points costs less than the mispredicted branches of
// the splits that would part them; on wide rows each point costs as much as such a branch and
// more memory traffic, and the runs stay short.
template <int D>
constexpr int bucket_rows() {
  return D > 0 ? 32 : 16;
}

struct nn_search {
  const double *values;  // tree coordinates in pre-order, `dims` per position, or null: the
  const node *nodes;     // records' (the records in pre-order)
  int dims;
  const double *q;       // the query row
  double *off;           // per coordinate: the far-side term on the current path
  const double *boxes;   // extents of the upper subtrees (see make_box), or null
  int box_limit;         // subtrees numbered below this have a box
  nn_best near;          // the best so far
};

template <int D, bool Packed>
inline void consider(nn_search &s, int pos) {
  const int dims = D > 0 ? D : s.dims;
  nn_offer(s.near, sum_sq<D>(position_point<Packed>(s.values, s.nodes, dims, pos), s.q, dims), pos);
}

// x where it is above 0, else +0, without a branch (where the compiler would make one, it
// mispredicts as often as the query's side of a box changes).
inline double positive_part(double x) {
#ifdef __SSE2__
  return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(x), _mm_setzero_pd()));
#else
  return x > 0.0 ? x : 0.0;
#endif
}

// Bound sum from the extent of subtree h: on each coordinate the distance to the nearer face of
// the box, 0 inside it. Each point of the subtree lies in the box, so the rounded square of its
// coordinate difference is at least this term, and the sums keep that order. At most one of the
// two distances to the faces is positive (lo <= hi), so their parts above 0 add up to it
// exactly; taken without branches, since which face is nearer is as likely one as the other.
template <int D>
inline double box_bound(const nn_search &s, int h) {
  const int dims = D > 0 ? D : s.dims;
  const double *lo = s.boxes + (size_t)(h - 1) * 2 * (size_t)dims;
  const double *hi = lo + dims;
  double sum = 0.0;
  for (int c = 0; c < dims; c++) {
    double diff = positive_part(lo[c] - s.q[c]) + positive_part(s.q[c] - hi[c]);
    sum += diff * diff;
  }
  return sum;
}

template <int D, bool Packed>
void nn_walk(nn_search &s, int k, int n, int dim, double bound, int h);

// One child of a split on `dim`, unless its points cannot replace the best: visited with its
// term `term` on the path.
template <int D, bool Packed>
inline void nn_child(nn_search &s, int k, int n, int dim, int next, double bound, int h,
                     double term) {
  if (nn_skip(s.near, bound, k + n - 1)) return;
  const double saved = s.off[dim];
  s.off[dim] = term;
  nn_walk<D, Packed>(s, k, n, next, bound, h);
  s.off[dim] = saved;
}

// The subtree at position k over n rows, splitting on `dim`; `bound` is a bound sum for it,
// and h its number among the boxed subtrees (the root 1, the children of h 2h and 2h+1), or 0
// below them. The child on the query's side keeps the parent's bound; the other one takes its
// box's, or else the larger of the parent's and the far-side terms' sum: each holds for every
// point of the child. The child of the lesser bound goes first, the right one (the later
// positions) on equal bounds: among points at equal distances the later wins, and the earlier
// child can then be skipped by rank. A subtree whose bound is +Inf is offered whole
// (nn_offer_infinite), as where every distance overflows.
template <int D, bool Packed>
void nn_walk(nn_search &s, int k, int n, int dim, double bound, int h) {
  KD_ASSERT(k >= 0 && n >= 1 && dim >= 0 && dim < s.dims);
  if (bound == INFINITY) {
    nn_offer_infinite(s.near, k + n - 1);
    return;
  }
  if (n <= bucket_rows<D>()) {
    for (int pos = k; pos < k + n; pos++) consider<D, Packed>(s, pos);
    return;
  }
  const int dims = D > 0 ? D : s.dims;
  consider<D, Packed>(s, k);
  const double a = position_point<Packed>(s.values, s.nodes, dims, k)[dim];
  const double v = s.q[dim];
  const int m = n / 2, rn = n - m - 1;
  KD_ASSERT(rn > 0);  // a subtree above a bucket has both children
  const int lk = k + 1, rk = k + 1 + m;
  const int next = dim + 1 == dims ? 0 : dim + 1;
  const int lh = h != 0 && 2 * h < s.box_limit ? 2 * h : 0;
  const int rh = lh != 0 ? lh + 1 : 0;
  // The side away from the query coordinate gains this split's term; the side of the query
  // keeps the parent's bound, and so do both where the query lies on the split. Which side is
  // which is the one choice here that no predictor foresees; the rest follows from it.
  const double saved = s.off[dim];
  const double diff = v - a, term = diff * diff;
  const double far_off = term > saved ? term : saved;
  if (v < a) {
    const double far = rh != 0 ? box_bound<D>(s, rh) : far_bound<D>(s.off, dims, dim, term, bound);
    if (far <= bound) {
      nn_child<D, Packed>(s, rk, rn, dim, next, far, rh, far_off);
      nn_child<D, Packed>(s, lk, m, dim, next, bound, lh, saved);
    } else {
      nn_child<D, Packed>(s, lk, m, dim, next, bound, lh, saved);
      nn_child<D, Packed>(s, rk, rn, dim, next, far, rh, far_off);
    }
  } else if (v > a) {
    const double far = lh != 0 ? box_bound<D>(s, lh) : far_bound<D>(s.off, dims, dim, term, bound);
    if (bound <= far) {
      nn_child<D, Packed>(s, rk, rn, dim, next, bound, rh, saved);
      nn_child<D, Packed>(s, lk, m, dim, next, far, lh, far_off);
    } else {
      nn_child<D, Packed>(s, lk, m, dim, next, far, lh, far_off);
      nn_child<D, Packed>(s, rk, rn, dim, next, bound, rh, saved);
    }
  } else {
    nn_child<D, Packed>(s, rk, rn, dim, next, bound, rh, saved);
    nn_child<D, Packed>(s, lk, m, dim, next, bound, lh, saved);
  }
}

// The rows of a batch, shared by the threads that answer them.
struct nn_batch {
  const node *nodes;
  const double *values;     // the coordinates in pre-order, or null: read through the records
  int count;
  int root_dim;
  const double *queries;
  int nq;
  int dims;
  double *dst;
  double *dist;
  short mode;
  int prune;
  double *scratch;          // per task: the query row and the bound terms (scratch_stride apart)
  size_t scratch_stride;
  int *unanswered;          // per task: rows without a neighbour
  const int *order;         // rows in the order to answer them (row_order.h); null: 0 .. nq-1
  const double *boxes;      // see make_box; null when the batch is too small to pay for them
  int box_limit;
  const kd_index *index;    // answers the rows when not null (see index.h)
  // Answers of rows in tree order, by place in that order, or null. Rows of one cache line of
  // the outputs lie in different groups, so answering them in place would have the threads
  // write to the same lines all the time; staged, each thread writes a run of its own, and
  // the outputs are written row by row afterwards (place_of gives a row's place).
  int *staged_pos;
  double *staged_best;
  const unsigned int *place_of;
  int chunk;                // rows taken at a time
  // First row not yet taken; on a cache line of its own, since every thread changes it while
  // the fields above are read all the time.
  alignas(64) std::atomic<long long> next;
};

inline const double *point_of(const nn_batch &b, int k) {
  return position_point(b.values, b.nodes, b.dims, k);
}

// Every position in pre-order; the last of least distance wins.
int scan_all(const nn_batch &b, const double *q, double *best) {
  int at = -1;
  double least = INFINITY;
  for (int pos = 0; pos < b.count; pos++) {
    double x = calcdistance(point_of(b, pos), q, b.dims);
    if (x <= least) {
      least = x;
      at = pos;
    }
  }
  *best = least;
  return at;
}

// A query row with an infinite coordinate is at distance +Inf or NaN (Inf - Inf) from every
// point, so the tie rule alone would decide among nearly all of them. Such rows get the answer
// of the plain search (seed by descent, range search with the seed's distance + 0.001, last of
// least distance in list order): its descent tests compute Inf - Inf there and leave out whole
// subtrees, and a seed at NaN distance gives no neighbour. Both steps are taken here without
// visiting what cannot change the outcome.

// The seed's position. The descent takes both sides only where the query coordinate equals the
// split's, and then keeps the left candidate only when its distance is below the right one's:
// never, with every distance +Inf or NaN. So it follows the right side there.
int infinite_seed(const nn_batch &b, const double *q) {
  int k = 0, n = b.count, dim = b.root_dim;
  for (;;) {
    if (n == 1) return k;
    int m = n / 2;
    double a = point_of(b, k)[dim];
    double v = q[dim];
    bool has_right = n - m - 1 > 0;
    if (v < a) {  // a tree's nodes with more than one row always have a left child
      k = k + 1;
      n = m;
    } else if (v > a || has_right) {
      if (!has_right) return k;
      k = k + 1 + m;
      n = n - m - 1;
    } else {
      return k;  // equal or NaN, no right child: the node itself stands in for it
    }
    dim = dim + 1 == b.dims ? 0 : dim + 1;
  }
}

// The last position in pre-order that the range walk with radius r admits, or -1: the subtree
// in reverse pre-order (right subtree, left subtree, node), each child under its descent test,
// up to the first node that passes the inclusion tests.
int last_admitted(const nn_batch &b, const double *q, double r, int k, int n, int dim) {
  const double *p = point_of(b, k);
  double a = p[dim];
  double v = q[dim];
  KD_ASSERT(k >= 0 && n >= 1 && k + n <= b.count);
  if (n > 1) {
    int m = n / 2;
    int next = dim + 1 == b.dims ? 0 : dim + 1;
    if (n - m - 1 > 0 && a <= v + r) {
      int at = last_admitted(b, q, r, k + 1 + m, n - m - 1, next);
      if (at >= 0) return at;
    }
    if (a >= v - r) {
      int at = last_admitted(b, q, r, k + 1, m, next);
      if (at >= 0) return at;
    }
  }
  if (v >= a - r && v <= a + r && r >= calcdistance(q, p, b.dims)) return k;
  return -1;
}

// Every admitted point is at distance +Inf (NaN fails the inclusion test), so the last one in
// list order wins the scan.
int nearest_infinite(const nn_batch &b, const double *q, double *best) {
  int seed = infinite_seed(b, q);
  double d0 = calcdistance(point_of(b, seed), q, b.dims);
  double r = d0 + 0.001;
  int at = r == r ? last_admitted(b, q, r, 0, b.count, b.root_dim) : -1;
  if (at >= 0) *best = calcdistance(point_of(b, at), q, b.dims);
  return at;
}

template <int D>
int nearest_position(const nn_batch &b, const double *q, double *off, double *best) {
  for (int c = 0; c < b.dims; c++) off[c] = 0.0;
  nn_search s = {b.values, b.nodes, b.dims, q, off, b.boxes, b.box_limit, nn_none()};
  double bound = b.boxes != NULL ? box_bound<D>(s, 1) : 0.0;
  if (b.values != NULL)
    nn_walk<D, true>(s, 0, b.count, b.root_dim, bound, b.boxes != NULL ? 1 : 0);
  else
    nn_walk<D, false>(s, 0, b.count, b.root_dim, bound, b.boxes != NULL ? 1 : 0);
  *best = s.near.dist;
  return s.near.pos;
}

int search_row(const nn_batch &b, const double *q, double *off, double *best) {
  if (b.prune && row_has_infinite(q, b.dims)) return nearest_infinite(b, q, best);
  if (b.index != NULL) return index_nearest(b.index, q, off, best);  // the rank is the position
  if (!b.prune) return scan_all(b, q, best);
  return with_dims(b.dims, [&](auto d) {
    return nearest_position<decltype(d)::value>(b, q, off, best);
  });
}

// Writes row i's answer, the tree position `pos` at distance `best`, or -1: no neighbour.
void write_answer(const nn_batch &b, int i, int pos, double best) {
  const int nq = b.nq, dims = b.dims;
  KD_ASSERT(pos >= -1 && pos < b.count);
  if (pos >= 0) b.dist[i] = best;
  if (b.mode == KD_ROWS_MODE) {
    b.dst[i] = pos >= 0 ? (double)b.nodes[pos].idx : -1.0;
  } else {
    const double *p = pos >= 0 ? point_of(b, pos) : NULL;
    for (int c = 0; c < dims; c++) b.dst[i + (ptrdiff_t)c * nq] = pos >= 0 ? p[c] : -1.0;
  }
}

// Row i's nearest tree position and its distance, or -1 when the row has none.
int nearest_of_row(const nn_batch &b, int i, double *q, double *off, double *best) {
  const int nq = b.nq, dims = b.dims;
  for (int j = 0; j < dims; j++) q[j] = b.queries[i + (ptrdiff_t)j * nq];
  // A NaN coordinate makes every distance NaN: no point can be nearest.
  *best = 0;
  return row_has_nan(q, dims) ? -1 : search_row(b, q, off, best);
}

// The next chunk of rows, [*first, *end); false when none is left.
bool take_chunk(nn_batch &b, int *first, int *end) {
  long long at = b.next.fetch_add(b.chunk, std::memory_order_relaxed);
  if (at >= b.nq) return false;
  *first = (int)at;
  *end = b.nq - at < b.chunk ? b.nq : (int)at + b.chunk;
  return true;
}

const int PREFETCH_ROWS = 4;

// One task per thread: it takes chunks of rows until none is left. Only rows and its own
// scratch are written, so the outputs do not depend on which thread answers which row.
void answer_chunks(nn_batch &b, int task) {
  double *q = b.scratch + (size_t)task * b.scratch_stride;
  double *off = q + b.dims;
  int missing = 0;
  int first, end;
  while (take_chunk(b, &first, &end)) {
    for (int j = first; j < end; j++) {
      // Rows in tree order are scattered over the query matrix: their coordinates are fetched
      // a few rows ahead.
      if (b.order != NULL && j + PREFETCH_ROWS < end) {
        int ahead = b.order[j + PREFETCH_ROWS];
        for (int c = 0; c < b.dims && c < 4; c++)
          __builtin_prefetch(b.queries + ahead + (ptrdiff_t)c * b.nq);
      }
      int row = b.order != NULL ? b.order[j] : j;
      double best;
      int pos = nearest_of_row(b, row, q, off, &best);
      missing += pos < 0;
      if (b.staged_pos != NULL) {
        b.staged_pos[j] = pos;
        b.staged_best[j] = best;
      } else {
        write_answer(b, row, pos, best);
      }
    }
  }
  b.unanswered[task] = missing;
}

// Boxes: the extent (least and greatest coordinate on each axis) of every subtree down to the
// depth where subtrees have about BOX_ROWS rows or the boxes would fill BOX_BYTES, numbered as
// in nn_walk; box h is 2 * dims doubles at boxes + (h - 1) * 2 * dims, the least coordinates
// first. They give tighter bounds than the splits, most of all where many points are equal,
// and cost one pass over the tree, so a batch makes them when it has rows enough to pay for
// that pass. Few enough to stay in cache, they cost no memory traffic in the walk.
const int BOX_ROWS = 16;
const size_t BOX_BYTES = 256 * 1024;

// One more than the highest box number, or 0 for no boxes.
int box_limit_for(int count, int nq, int dims, int prune) {
  if (!prune || (size_t)nq * 16 < (size_t)count || count < 2 * BOX_ROWS) return 0;
  size_t box_bytes = 2 * sizeof(double) * (size_t)dims;
  if (box_bytes * 2 > BOX_BYTES) return 0;
  int depth = 0;
  while (depth < 24 && (count >> (depth + 1)) >= BOX_ROWS &&
         box_bytes * ((size_t)4 << depth) <= BOX_BYTES)
    depth++;
  return 2 << depth;
}

void widen_box(double *box, const double *p, int dims) {
  for (int c = 0; c < dims; c++) {
    if (p[c] < box[c]) box[c] = p[c];
    if (p[c] > box[dims + c]) box[dims + c] = p[c];
  }
}

// Box h for the subtree at position k over n rows, and the boxes below it.
void make_box(const nn_batch &b, double *boxes, int h, int k, int n) {
  const int dims = b.dims;
  double *box = boxes + (size_t)(h - 1) * 2 * (size_t)dims;
  const double *p = point_of(b, k);
  for (int c = 0; c < dims; c++) box[c] = box[dims + c] = p[c];
  int m = n / 2;
  int child[2][3] = {{2 * h, k + 1, m}, {2 * h + 1, k + 1 + m, n - m - 1}};
  for (const int *ch : child) {
    if (ch[2] <= 0) continue;
    if (ch[0] < b.box_limit) {
      make_box(b, boxes, ch[0], ch[1], ch[2]);
      const double *sub = boxes + (size_t)(ch[0] - 1) * 2 * (size_t)dims;
      widen_box(box, sub, dims);
      widen_box(box, sub + dims, dims);
    } else {
      for (int pos = ch[1]; pos < ch[1] + ch[2]; pos++)
        widen_box(box, point_of(b, pos), dims);
    }
  }
}

// The boxes on several threads: the subtrees `top` levels down are made by tasks, the boxes
// above them combined from theirs afterwards. A subtree whose children have no boxes, or that
// has at most one child, is made whole by its task.
const int BOX_TASKS = 64;

struct box_job {
  int h, k, n;
};

bool whole_job(const nn_batch &b, int h, int n, int level, int top) {
  return level == top || n <= 2 || 2 * h + 1 >= b.box_limit;
}

void list_box_jobs(const nn_batch &b, int h, int k, int n, int level, int top, box_job *jobs,
                   int *count) {
  if (whole_job(b, h, n, level, top)) {
    jobs[(*count)++] = box_job{h, k, n};
    return;
  }
  int m = n / 2;
  list_box_jobs(b, 2 * h, k + 1, m, level + 1, top, jobs, count);
  list_box_jobs(b, 2 * h + 1, k + 1 + m, n - m - 1, level + 1, top, jobs, count);
}

void combine_boxes(const nn_batch &b, double *boxes, int h, int k, int n, int level, int top) {
  if (whole_job(b, h, n, level, top)) return;
  const int dims = b.dims;
  int m = n / 2;
  combine_boxes(b, boxes, 2 * h, k + 1, m, level + 1, top);
  combine_boxes(b, boxes, 2 * h + 1, k + 1 + m, n - m - 1, level + 1, top);
  double *box = boxes + (size_t)(h - 1) * 2 * (size_t)dims;
  const double *p = point_of(b, k);
  for (int c = 0; c < dims; c++) box[c] = box[dims + c] = p[c];
  for (int child = 2 * h; child <= 2 * h + 1; child++) {
    const double *sub = boxes + (size_t)(child - 1) * 2 * (size_t)dims;
    widen_box(box, sub, dims);
    widen_box(box, sub + dims, dims);
  }
}

void make_boxes(const nn_batch &b, double *boxes, int threads) {
  int top = 0;
  while ((1 << top) < 4 * threads && (2 << top) <= BOX_TASKS) top++;
  box_job jobs[BOX_TASKS];
  int count = 0;
  list_box_jobs(b, 1, 0, b.count, 0, top, jobs, &count);
  auto job = [&b, boxes, &jobs](int j) { make_box(b, boxes, jobs[j].h, jobs[j].k, jobs[j].n); };
  run_tasks(threads, count, job);
  combine_boxes(b, boxes, 1, 0, b.count, 0, top);
}

}  // namespace

int run_queries(const node *root, const double *queries, int nq, int dims, double *dst,
                double *dist, short mode, int prune) {
  return run_queries_on(root, NULL, NULL, queries, nq, dims, dst, dist, mode, prune);
}

int run_queries_on(const node *root, const double *preorder, const kd_index *index,
                   const double *queries, int nq, int dims, double *dst, double *dist, short mode,
                   int prune) {
  KD_ASSERT(root != NULL && dims >= 1 && nq >= 0 && (index == NULL || index->dims == dims));
  KD_ASSERT(preorder == NULL || preorder == root->value);  // the root is position 0
  // A batch too small to split does not even ask how many CPUs there are.
  int threads = (size_t)nq >= 2 * KD_NEAREST_ROWS_PER_THREAD
                    ? worker_count((size_t)nq, KD_NEAREST_ROWS_PER_THREAD)
                    : 1;
  int count = subtree_count(root);
  // The index's cells take the place of the boxes.
  int box_limit = index != NULL ? 0 : box_limit_for(count, nq, dims, prune);
  // All scratch is taken here, so a worker never allocates: the boxes, and per thread the query
  // row and the bound terms, on cache lines of their own (the walk writes the terms all the
  // time). The boxes are few (box_limit_for), so their count times 2 * dims doubles fits.
  size_t box_bytes =
      box_limit > 0 ? sizeof(double) * 2 * (size_t)dims * (size_t)(box_limit - 1) : 0;
  double *boxes = box_bytes != 0 ? (double *)malloc(box_bytes) : NULL;
  size_t stride = line_stride(2 * sizeof(double) * (size_t)dims);
  void *raw = NULL;
  double *scratch = (double *)alloc_lines(threads, stride, &raw);
  if (scratch == NULL || (box_bytes != 0 && boxes == NULL)) {
    free(raw);
    free(boxes);
    return KD_NOMEM;
  }
  KD_ASSERT(threads <= KD_MAX_THREADS);
  int unanswered[KD_MAX_THREADS] = {0};  // per task: rows without a neighbour
  nn_batch b;
  b.nodes = root;
  b.values = preorder;
  b.count = count;
  b.root_dim = root->dim;
  b.queries = queries;
  b.nq = nq;
  b.dims = dims;
  b.dst = dst;
  b.dist = dist;
  b.mode = mode;
  b.prune = prune;
  b.box_limit = box_limit;
  b.index = index;
  b.boxes = boxes;
  b.scratch = scratch;
  b.scratch_stride = stride / sizeof(double);
  b.unanswered = unanswered;
  b.staged_pos = NULL;
  b.staged_best = NULL;
  b.place_of = NULL;
  // Chunks small enough to even out the threads' loads, large enough to be cheap to take.
  int chunk = nq / (threads * 16);
  b.chunk = chunk < 64 ? 64 : chunk;
  if (box_limit > 0) make_boxes(b, boxes, threads);
  // The index's splits make the groups where it answers the rows. Places are needed only to
  // write staged answers.
  row_order ro;
  order_rows(order_source{root, preorder, count, dims, index}, queries, nq, threads, threads > 1,
             &ro);
  b.order = ro.order;
  // Staging pays only where several threads answer rows in tree order; without memory for it
  // the rows are answered in place, with the same results.
  const size_t stage_bytes = sizeof(double) + sizeof(int);
  void *stage = ro.place != NULL && (size_t)nq <= (size_t)-1 / stage_bytes
                    ? malloc(stage_bytes * (size_t)nq)
                    : NULL;
  if (stage != NULL) {
    b.staged_best = (double *)stage;
    b.staged_pos = (int *)(b.staged_best + nq);
    b.place_of = ro.place;
  }
  b.next.store(0);
  auto task = [&b](int t) { answer_chunks(b, t); };
  run_tasks(threads, threads, task);
  if (stage != NULL) {
    for_pieces(threads, 0, nq, [&b](int, ptrdiff_t first, ptrdiff_t end) {
      for (ptrdiff_t i = first; i < end; i++) {
        unsigned int at = b.place_of[i];
        write_answer(b, (int)i, b.staged_pos[at], b.staged_best[at]);
      }
    });
    free(stage);
  }
  free_row_order(&ro);
  int missing = 0;
  for (int t = 0; t < threads; t++) missing += unanswered[t];
  free(raw);
  free(boxes);
  // One line per row without neighbour, printed by the calling thread once nothing is held: a
  // host may end the call inside mexPrintf. The search prints nothing else.
  for (int k = 0; k < missing; k++) mexPrintf("Null LL\n");
  return KD_OK;
}
