// The k-D tree core as the gateways call it: the records, building a tree, its handle and its
// release, and the searches (nearest neighbour, range, k nearest, batch range). What the core's
// own units share besides is in core.h; the plain forms the tests compare the searches with are
// in plain/plain.h and never go into a plug-in.
// Every plug-in compiles this one definition of `node` and `tree`; a tree built by one is read
// by the others in the same process, so the field order below is part of the contract.
#ifndef KD_CORE_KDTREE_H
#define KD_CORE_KDTREE_H

#include <stddef.h>
#include <stdint.h>

#include "metric.h"

struct node {
  double *value;     // own copy of the point's D coordinates
  int dim;           // split coordinate: depth mod D
  unsigned int idx;  // 0-based row in the reference matrix
  node *left;        // points with coordinate `dim` <= value[dim]
  node *right;       // points with coordinate `dim` >= value[dim]
};

struct tree {
  node *root;
  int dims;
};

// Status of construction and the searches.
enum { KD_OK = 0, KD_NOMEM = -1 };

// --- distance (distance.cpp) -----------------------------------------------------------------
// The square root of the squared coordinate differences summed in coordinate order from +0.0,
// each step a rounded double (sumsq.h).
double calcdistance(const double *a, const double *b, int dims);

// --- tree lifetime and handles (tree.cpp, handle.cpp) -----------------------------------------
// The tree over all m rows of the column-major m x d matrix `points` (m, d >= 1), its root
// splitting on coordinate 0. Null when memory ran out; "Error allocating memory for kD-Tree\n"
// is printed when the tree's own blocks could not be had (not when the rows' scratch could not).
tree *build_tree(const double *points, int m, int d);
// Releases a tree built by build_tree; every copy of its handle stops being live at once.
void release_tree(tree *t);
// The number of points (rows) in the tree.
int tree_count(const tree *t);
// The number that stands for a live tree in the host (its encoding: handle_encode_as, core.h).
double tree_to_handle(const tree *t);
// The live tree whose handle is `h`, or null for any other value: 0, NaN, +-Inf, fractions,
// values out of pointer range, released trees, addresses that hold no tree of ours. Memory is
// proven readable before it is read, so no value makes this fault; tree records lie in address
// space that is never unmapped, so a record proven once is read directly after.
tree *tree_from_handle(double h);

// --- nearest neighbour and range search (index_search.cpp) -------------------------------------
// From the tree's search index when it has one (index.h), else from the tree itself; the
// answers are the same either way.

// `search_nearest` mode that returns 0-based rows ('f'); any other value returns coordinates.
const short KD_ROWS_MODE = 102;
// For every query row (column stride nq): the tree point of least calcdistance, the last in
// pre-order among ties. A row with no neighbour (a NaN coordinate) gets -1 in `dst`, leaves
// `dist` as it was and prints "Null LL\n". Rows are answered on up to worker_count() threads
// with the same results for any count; only the calling thread prints. KD_NOMEM when the
// scratch could not be allocated: nothing written.
int search_nearest(const tree *t, const double *queries, int nq, int dims, double *dst,
                   double *dist, short mode);
// The positions of the tree points within `radius` of `point` (root + pos is the node; in
// pre-order, ascending): the nodes the plain rangeQuery (plain/plain.h) returns, by the same
// tests. They go into a growing block: hits->pos (the caller's to free, also after KD_NOMEM),
// hits->count entries.
struct range_hits {
  unsigned int *pos;
  size_t count;
  size_t capacity;
};
int search_range(const tree *t, double radius, const double *point, range_hits *hits);
// The answer of search_range for `point`: for the k-th of its hits, the point's coordinates
// at p[k + c * n] (c < dims, n = hits->count), its calcdistance from `point` at dist[k] and its
// 1-based reference row at idx[k]; dist and idx may be null (not wanted).
void range_write(const tree *t, const double *point, const range_hits *hits, double *p,
                 double *dist, double *idx);
// Whether search_range admits every point of t in pre-order: an infinite radius, a point
// without NaN or infinities, a tree without either. range_write_all then writes that answer as
// range_write would (n = tree_count(t)), without a search.
bool range_all_applies(const tree *t, double radius, const double *point);
void range_write_all(const tree *t, const double *point, double *p, double *dist, double *idx);

// --- k nearest neighbours and batch range search (knn.cpp, range_batch.cpp, batch_hits.cpp) ----
// One point found for a query row: its distance (calcdistance), its 0-based reference row and
// its position in the tree.
struct point_hit {
  double dist;
  unsigned int row;
  unsigned int pos;
};
// The points found for every row of a batch. The rows are answered in chunks of
// KD_BATCH_CHUNK_ROWS; each chunk's points lie in one block, row after row, so row i's count[i]
// points start at chunk[c] + start[i], c being chunk_of[i], or i / KD_BATCH_CHUNK_ROWS when
// chunk_of is null (see batch_row). `chunk` is null when only counts were asked for. `total` is
// the sum of the counts. The chunks' blocks are cut from larger ones, `blocks` (a chain that
// free_batch_hits gives back).
const int KD_BATCH_CHUNK_ROWS = 64;
struct batch_hits {
  int nq;
  unsigned int *count;
  size_t *start;
  point_hit **chunk;
  int *chunk_of;
  unsigned long long total;
  void *blocks;
};
inline const point_hit *batch_row(const batch_hits *b, int i) {
  return b->chunk[b->chunk_of != NULL ? b->chunk_of[i] : i / KD_BATCH_CHUNK_ROWS] + b->start[i];
}
// Frees every block of b and leaves it empty; an empty batch_hits ({0}) may be freed too.
void free_batch_hits(batch_hits *b);
// Writes the points of every row of b (which holds points, not only counts): their 1-based rows
// and their distances. batch_write_flat: into one column each, row after row, and (where
// `count` is not null) every row's count as a double; batch_write_rows:
// row i's at idx_at[i] and dist_at[i] (each row's own output), its points step[i] doubles apart
// (1 for every row when step is null; n for a row of an n-row matrix).
// An output not wanted is null. On up to worker_count() threads; the host is never called.
void batch_write_flat(const batch_hits *b, double *idx, double *dist, double *count = NULL);
// Work run beside the calling thread while it calls the host (which no worker may do):
// aside_begin starts fn(ctx) on a thread of its own, or runs it before it returns when no thread
// can be had or only one is allowed (configured_threads, workers.h); aside_wait waits for it (at once when nothing runs). The work may use the workers.
struct aside_job {
  void *thread;
};
void aside_begin(aside_job *job, void (*fn)(void *ctx), void *ctx);
void aside_wait(aside_job *job);
// The same for a callable, which must live until aside_wait has returned.
template <typename F>
void aside_begin(aside_job *job, F &f) {
  aside_begin(job, [](void *ctx) { (*(F *)ctx)(); }, &f);
}
void batch_write_rows(const batch_hits *b, double *const *idx_at, double *const *dist_at,
                      const size_t *step = NULL);

// The batch searches below measure by `metric` (metric.h; the Euclidean distance, calcdistance,
// unless given), computed as metric_ops.h says.
//
// The k nearest points of every query row (column stride nq) in a tree `t`, in hit_before
// order, or without `sort` the same points by position (the tree's order). Points at NaN
// distance are never found; rows holding NaN find none. Writes the nq x kcols column-major
// matrices idx (1-based rows) and dist, kcols = min(k, tree_count(t)); the columns a row cannot
// fill get 0 and NaN. KD_NOMEM when the scratch could not be had: nothing written. Rows run on
// up to worker_count() threads with the same results for any count.
int knn_search(const tree *t, const double *queries, int nq, long long k, int tree_ties,
               double *idx, double *dist, const kd_metric &metric = KD_EUCLIDEAN_METRIC,
               int sort = 1);
// knn_search in steps, for a caller that makes the outputs only once the search is sure to
// succeed, and meanwhile if it likes: knn_prepare takes every block the search needs (KD_NOMEM
// when it cannot: nothing is then held). knn_start begins the search, with the distances when
// `with_dist`: on a thread of its own when `aside` (and the batch is large), so that the caller
// can make the outputs in the meantime, else here. knn_begin_aside is both at once, the taking
// of the blocks aside too, for a caller that can still drop its outputs when they cannot be
// had: KD_NOMEM only when not even the job could be had. knn_finish waits for it and writes the
// outputs (dist null when not with_dist): KD_OK, or KD_NOMEM, with nothing written, when the
// blocks taken aside could not be had. knn_free waits for a search begun and gives the blocks
// back (a job that holds none may be freed too).
struct knn_job_state;
struct knn_job {
  knn_job_state *state;
};
int knn_prepare(const tree *t, const double *queries, int nq, long long k, int tree_ties,
                knn_job *job, const kd_metric &metric = KD_EUCLIDEAN_METRIC, int sort = 1);
void knn_start(knn_job *job, bool aside, bool with_dist);
int knn_begin_aside(const tree *t, const double *queries, int nq, long long k, int tree_ties,
                    knn_job *job, bool with_dist, const kd_metric &metric = KD_EUCLIDEAN_METRIC,
                    int sort = 1);
// knn_write_idx_aside, for a caller of knn_begin_aside that makes D after IDX: once the search
// aside is done, idx is written on a thread of its own while the caller makes D; knn_finish
// then writes only dist (given the same idx). Nothing starts when nothing runs aside.
void knn_write_idx_aside(knn_job *job, double *idx);
int knn_finish(knn_job *job, double *idx, double *dist);
void knn_free(knn_job *job);
// The same with every point whose distance is at most the k-th least distance of its row (all
// points when the row has fewer than k), in hit_before order (or by position), into *out.
// KD_NOMEM: *out empty.
int knn_search_ties(const tree *t, const double *queries, int nq, long long k, int tree_ties,
                    batch_hits *out, const kd_metric &metric = KD_EUCLIDEAN_METRIC,
                    int sort = 1);
// For every query row i, the points within radii[i * radius_step] (a radius >= 0 or +Inf), in
// tree pre-order, or with `sort` in hit_before order (lower rows first); with count_only only
// the counts (out->chunk stays null). For a finite radius and the Euclidean metric they are the
// points range_positions admits (orbisk's); otherwise, and for an infinite radius, exactly the
// points whose distance is at most the radius (every point at a distance that is not NaN for
// +Inf). KD_NOMEM: *out empty.
int range_search_batch(const tree *t, const double *queries, int nq, const double *radii,
                       int radius_step, int sort, int count_only, batch_hits *out,
                       const kd_metric &metric = KD_EUCLIDEAN_METRIC);

#endif
