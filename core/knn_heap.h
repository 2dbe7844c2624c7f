// The k nearest neighbours' heap, shared by the k-NN walks of the tree (knn.cpp) and of the
// search index (index_search.cpp): the best k points met so far, the sum limits they set, and
// the test that skips a part of either structure when no point in it can come before the top.
#ifndef KD_CORE_KNN_HEAP_H
#define KD_CORE_KNN_HEAP_H

#include <math.h>

#include <algorithm>

#include "copy_runs.h"
#include "core.h"
#include "metric_ops.h"
#include "sumsq.h"

struct kd_index;

// A point's row and its place in what a walk reads: its tree position, or its place in the
// index's block.
struct row_place {
  unsigned int row;
  unsigned int place;
};

struct knn_walk {
  const double *values;  // tree coordinates in pre-order, `dims` per position, or null: read
                         // them through the records (a tree with an index)
  const node *nodes;
  int dims;
  int tree_ties;
  const double *q;       // the query row
  double *off;           // per coordinate: the far-side term on the current path
  point_hit *heap;       // the best so far, the worst (the top) at 0: a max-heap in hit_before
                         // order, or a sorted list (sorted_heap); `size` of `cap` entries
  int size;
  int cap;
  double limit;          // sums above it are farther than the top (when the heap is full)
  double floor;          // sums below it are nearer than the top: their roots need no test
  const unsigned int *min_row;  // per position: the least row of the subtree there, or null
  const kd_index *x;            // the index searched, or null (the tree's walk)
  const unsigned int *cell_min_row;  // per split cell of the index: its least row, or null
  int metric;            // KD_EUCLIDEAN ...: the walk's M (metric_ops.h)
  metric_args g;
  struct tie_queue *inf; // the tree's walk: subtrees whose bound is +Inf, left for the end
  mutable double risen;  // a bound whose rises_from holds (0, where every finish is >= 0)
  int ties;              // the tree's walk: tied subtrees met depth first so far (walk)
  const copy_runs *runs; // the lower-row rule: the runs of copies of the part walked, or null
  const row_place *by_row;  // the lower-row rule where distances may overflow: the points
  int by_rows;              // walked by ascending row (least_rows_at_infinity), or null
};

inline bool worse(const knn_walk &w, const point_hit &a, const point_hit &b) {
  return hit_before(b, a, w.tree_ties);
}

inline void sift_down(knn_walk &w, int at) {
  point_hit *h = w.heap;
  for (;;) {
    int c = 2 * at + 1;
    if (c >= w.size) return;
    if (c + 1 < w.size && worse(w, h[c + 1], h[c])) c++;
    if (!worse(w, h[c], h[at])) return;
    std::swap(h[c], h[at]);
    at = c;
  }
}

inline void push(knn_walk &w, const point_hit &p) {
  point_hit *h = w.heap;
  int at = w.size++;
  h[at] = p;
  while (at > 0) {
    int up = (at - 1) / 2;
    if (!worse(w, h[at], h[up])) break;
    std::swap(h[at], h[up]);
    at = up;
  }
}

// Up to this many entries the heap is kept as a list sorted from the worst (the top, at 0) to
// the best instead: a point that enters moves past the few entries it beats, where sifting
// takes two unpredictable comparisons a level, and the list needs no sort at the end
// (finish_heap). Beyond it each entry would move past too many.
const int KD_SORTED_HEAP = 16;
inline bool sorted_heap(const knn_walk &w) { return w.cap <= KD_SORTED_HEAP; }

// Into the sorted list: at its end while it fills, else in place of the top, which p comes
// before.
inline void insert_sorted(knn_walk &w, const point_hit &p) {
  point_hit *h = w.heap;
  int at;
  if (w.size < w.cap) {
    for (at = w.size++; at > 0 && worse(w, p, h[at - 1]); at--) h[at] = h[at - 1];
  } else {
    for (at = 0; at + 1 < w.size && worse(w, h[at + 1], p); at++) h[at] = h[at + 1];
  }
  h[at] = p;
}

// The entries in hit_before order, the heap sorted or the list reversed (the same order:
// no two entries are equal under hit_before, their rows and positions being distinct).
inline void finish_heap(knn_walk &w) {
  if (sorted_heap(w)) {
    std::reverse(w.heap, w.heap + w.size);
    return;
  }
  const int tree_ties = w.tree_ties;
  std::sort(w.heap, w.heap + w.size, [tree_ties](const point_hit &x, const point_hit &y) {
    return hit_before(x, y, tree_ties);
  });
}

template <int M>
inline void set_limits(knn_walk &w) {
  if (w.size < w.cap) return;
  w.limit = metric_ops<M>::ceiling(w.heap[0].dist, w.g);
  w.floor = metric_ops<M>::floor(w.heap[0].dist, w.g);
}

// A point whose sum passed the limit: into the heap when it comes before the top.
template <int M>
inline void consider_hit(knn_walk &w, const point_hit &p) {
  if (sorted_heap(w)) {
    if (w.size == w.cap && !hit_before(p, w.heap[0], w.tree_ties)) return;
    insert_sorted(w, p);
  } else if (w.size < w.cap) {
    push(w, p);
  } else {
    if (!hit_before(p, w.heap[0], w.tree_ties)) return;
    w.heap[0] = p;
    sift_down(w, 0);
  }
  set_limits<M>(w);
}

// The point at position pos, whose coordinates are at p.
template <int D, int M>
inline void consider_at(knn_walk &w, const double *p, unsigned int pos) {
  const int dims = D > 0 ? D : w.dims;
  double sum = metric_sum_below<D, M>(p, w.q, dims, w.g, w.limit);
  if (!(sum <= w.limit)) return;  // farther than the top (or NaN)
  point_hit hit = {metric_ops<M>::finish(sum, w.g), w.nodes[pos].idx, pos};
  consider_hit<M>(w, hit);
}

// A run of copies whose point is at p and whose entries (rows ascending) are e[0 .. n): its
// least rows while they come before the top, with the one distance they share.
template <int D, int M>
inline void consider_run(knn_walk &w, const double *p, const run_entry *e, int n) {
  const int dims = D > 0 ? D : w.dims;
  KD_ASSERT(!w.tree_ties && n >= 1);
  double sum = metric_sum_below<D, M>(p, w.q, dims, w.g, w.limit);
  if (!(sum <= w.limit)) return;
  const double d = metric_ops<M>::finish(sum, w.g);
  for (int j = 0; j < n; j++) {
    point_hit hit = {d, e[j].row, e[j].pos};
    if (w.size == w.cap && !hit_before(hit, w.heap[0], 0)) return;
    consider_hit<M>(w, hit);
  }
}

// Whether no point of a part of the tree or the index (a subtree or a cell) whose sums are at
// least b can come before the top of a full heap: all are farther, or, where the bound equals
// the top's distance, all would come after it among equals (every position before the top's
// under the tree rule, every row above the top's by the lower-row rule). The tie rule's part is
// after(top): whether every point of the part comes after the top among equal distances.
// Under metric M (metric_ops.h) the sums and bounds are M's; a finished bound decides only
// where no greater sum finishes below it (rises_from, kept for the last such bound).
template <int M, typename After>
inline bool skip_if(const knn_walk &w, double b, After after) {
  // Until the heap is full its limit and floor are +Inf (set_limits), so the first two tests
  // pass every finite bound on; the heap's size decides only from there.
  if (b > w.limit) return true;
  if (!(b >= w.floor)) return false;
  if (w.size < w.cap) return false;
  double root = metric_ops<M>::finish(b, w.g);
  const point_hit &top = w.heap[0];
  if (!(root >= top.dist)) return false;
  if (b != w.risen) {
    if (!metric_ops<M>::rises_from(b, w.g)) return false;
    w.risen = b;
  }
  if (root > top.dist) return true;
  return after(top);
}

// --- parts visited in the order of their tie rule ------------------------------------------------
// Where many parts have the same bound (copies of one point, or every distance overflowing to
// +Inf), which points win depends on their rows (positions, under the tree rule) alone. Depth
// first, the heap fills with the first bucket's points, whose rows say little of the winners
// elsewhere, and nearly every part below is visited before the top falls far enough to skip the
// rest. The walks queue such parts by their least row (their greatest position) and visit them
// from the queue, winners first; the first part skipped ends the queue, for every other one is
// as far and comes later. The queue is a fixed block on the stack: a part it has no room for is
// visited depth first, with the same answers.
struct tied_part {
  unsigned int key;  // at most its least row, or under the tree rule ~ its greatest position
  int at, lo, hi, level;  // the part, as its walk names it
};
struct tie_queue {
  tied_part *part;  // a min-heap on key
  int size;
  int cap;
};
const int KD_TIE_QUEUE = 256;

inline bool tie_push(tie_queue &q, const tied_part &p) {
  if (q.size == q.cap) return false;
  int at = q.size++;
  while (at > 0) {
    int up = (at - 1) / 2;
    if (!(p.key < q.part[up].key)) break;
    q.part[at] = q.part[up];
    at = up;
  }
  q.part[at] = p;
  return true;
}

inline tied_part tie_pop(tie_queue &q) {
  tied_part first = q.part[0], last = q.part[--q.size];
  int at = 0;
  for (;;) {
    int c = 2 * at + 1;
    if (c >= q.size) break;
    if (c + 1 < q.size && q.part[c + 1].key < q.part[c].key) c++;
    if (!(q.part[c].key < last.key)) break;
    q.part[at] = q.part[c];
    at = c;
  }
  if (q.size > 0) q.part[at] = last;
  return first;
}

// The parts that replace a queued one: a, and b where it is not null. The one of the lesser key
// goes into *next, to be visited at once, where no queued part comes before it (which spares
// it a push and a pop on each level of a descent to the winners); the others are queued. The
// caller has room for two. Whether *next was set.
inline bool tie_split(tie_queue &q, tied_part a, const tied_part *b, tied_part *next) {
  if (b != NULL) {
    tied_part later = *b;
    if (later.key < a.key) std::swap(a, later);
    tie_push(q, later);
  }
  if (q.size > 0 && q.part[0].key < a.key) {
    tie_push(q, a);
    return false;
  }
  *next = a;
  return true;
}

// skip_if for a queued part whose sums are at least b.
template <int M>
inline bool skip_tied(const knn_walk &w, double b, unsigned int key) {
  return skip_if<M>(w, b, [&w, key](const point_hit &top) {
    return w.tree_ties ? ~key < top.pos : key > top.row;
  });
}

// --- parts at +Inf under the lower-row rule -------------------------------------------------------
// Where every distance overflows, the parts a walk queued for their bound of +Inf hold nearly
// every point, all at the one distance an overflowing sum finishes at, so their winners are
// their least rows. From the queue each winner costs a descent through the parts above it; by
// row (w.by_row) it costs a look-up. The rows ascend, so the first one that cannot come before
// the top of a full heap ends the search, whether its point is queued or not. A row whose
// place lies in no queued part was met by the walk already: no row of a part skipped for its
// rows comes before that end (they were above the top's then), so the rows passed over are
// never more than the points the walk met. The query must be finite (its sums are then never
// NaN, so every queued point is found). `span(part)` gives a queued part's places [lo, hi),
// `point(place, &pos)` a place's coordinates and position. Empties the queue.
struct place_span {
  int lo, hi;
};
template <int D, int M, typename Span, typename Point>
void least_rows_at_infinity(knn_walk &w, tie_queue &q, Span span, Point point) {
  KD_ASSERT(!w.tree_ties && w.by_row != NULL && !row_has_infinite(w.q, w.dims));
  const int dims = D > 0 ? D : w.dims;
  place_span spans[KD_TIE_QUEUE];
  const int n = q.size;
  for (int j = 0; j < n; j++) spans[j] = span(q.part[j]);
  q.size = 0;
  if (n == 0) return;
  std::sort(spans, spans + n, [](const place_span &a, const place_span &b) { return a.lo < b.lo; });
  const double far = metric_ops<M>::finish(INFINITY, w.g);
  for (int r = 0; r < w.by_rows; r++) {
    const row_place e = w.by_row[r];
    if (w.size == w.cap && !hit_before(point_hit{far, e.row, 0}, w.heap[0], 0)) return;
    const place_span *after = std::upper_bound(
        spans, spans + n, (int)e.place, [](int at, const place_span &s) { return at < s.lo; });
    if (after == spans || (int)e.place >= after[-1].hi) continue;
    unsigned int pos;
    const double *p = point(e.place, &pos);
    double sum = metric_sum<D, M>(p, w.q, dims, w.g);
    KD_ASSERT(sum == INFINITY);
    consider_hit<M>(w, point_hit{metric_ops<M>::finish(sum, w.g), e.row, pos});
  }
}

#endif
