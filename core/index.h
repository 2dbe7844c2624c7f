// The search index kept beside a tree: the same points, grouped for searching rather than in
// the tree's fixed shape, each with its rank (its position in the tree's pre-order).
//
// What a user sees of the tree is its ranks, not its shape: a nearest neighbour is the point of
// least distance, the greatest rank among ties, and a range answer is the set of points the
// tree's walk admits, listed by rank. Any exact index over the points that knows their ranks
// gives the same answers, so the searches read this one, which splits each cell on the
// coordinate of widest spread at the median. On data that spread much further along one axis
// than another (time series, terrain, columns in different units) its cells stay compact where
// the tree's, which cycle through the coordinates, span whole periods.
//
// Rows holding NaN are never an answer (their distances are NaN), so the index leaves them out
// of its cells; their coordinates still follow the indexed points in its block, so that a tree
// with an index keeps every coordinate there, once (point_records_at_index).
#ifndef KD_CORE_INDEX_H
#define KD_CORE_INDEX_H

#include "core.h"
#include "metric_ops.h"
#include "sumsq.h"

// A split of a cell: the left half holds coordinates `dim` up to lo_cut, the right half from
// hi_cut on (lo_cut <= hi_cut).
struct kd_split {
  double lo_cut;
  double hi_cut;
  int dim;
};

// The cells form a complete binary tree in heap order: cell 0 is every point, the halves of
// cell i are 2i+1 and 2i+2, and the cells `depth` levels down are the buckets, whose points are
// read in sequence. A cell over points [lo, hi) splits them at lo + (hi - lo) / 2.
struct kd_index {
  int rows;               // the tree's rows
  int count;              // indexed points (the rows without NaN)
  int dims;
  int depth;              // split levels; 2^depth buckets of at most KD_INDEX_BUCKET points
  double *coords;         // rows * dims, point by point: the indexed points in index order,
                          // then the rows holding NaN in pre-order
  unsigned int *rank;     // rows: each point's position in the tree's pre-order, in that order
  unsigned char *split;   // count: its tree node's split coordinate, for the range search's
                          // inclusion test without a visit to the record; null when dims > 256
  kd_split *splits;       // 2^depth - 1 splits, one per cell above the buckets
  unsigned int *max_rank; // 2^(depth + 1) - 1: the greatest rank in each cell
  unsigned int *min_row;  // 2^(depth + 1) - 1: the least tree row in each cell, for the k-NN
                          // lower-row rule; null when memory ran out
  double *box;            // 2 * dims: least, then greatest coordinate over all points
  int in_row_order;       // point j is the tree's row j (no cell moved the rows' order)
};

const int KD_INDEX_BUCKET = 16;

// The index over a tree's `count` records in pre-order (their coordinates read through their
// `value` pointers, copied bit for bit), built on up to worker_count() threads, the same for
// every count. `points` (null, or the host's matrix of `stride` rows the tree was built from)
// lets points that stand in order in the matrix's rows keep that order, where the index splits
// them without moving them. `rows_bounds` (null, or with `points` the least, then the greatest
// coordinate of each column over those rows, none of them NaN, as construction saw them) spares
// a pass over the rows. Null when memory ran out; the searches then use the tree alone.
// `given` (with `points` and `rows_bounds`, over rows that stand strictly ascending on the
// widest column of that box): the records hold no coordinates (only their `value` pointers are
// set), so the points are taken from the host's rows in their order or not at all (null); what
// construction wrote of each row there spares reading the records. The index takes its blocks,
// whatever it returns.
struct rows_ranked {
  unsigned int *rank_of;  // count + 1: each row's rank
  unsigned char *dim_of;  // count + 1: each row's split coordinate (dims <= 256)
  double *coords;         // null, or count * dims + 1 doubles for the rows, row by row, where
                          // the records point: the index's block, if it leaves them there
};
kd_index *build_index(const node *nodes, int count, int dims, const double *points = NULL,
                      int stride = 0, const double *rows_bounds = NULL,
                      rows_ranked *given = NULL);
// build_index with every cell's median selected over all its keys by the standard selection
// (sampled false): the plain form the tests compare the fast selections with. The index is the
// same either way.
kd_index *build_index_with(const node *nodes, int count, int dims, const double *points,
                           int stride, bool sampled, const double *rows_bounds = NULL,
                           rows_ranked *given = NULL);
void free_index(kd_index *x);

// Points every record of the tree the index was built over at its coordinates in the index's
// block (the same bits as before), so the tree's own copy can go. The records then live only
// as long as the index.
void point_records_at_index(const kd_index *x, node *nodes);

// Whether a tree over these coordinates (pre-order, `dims` per position) is searched faster
// from an index. The tree splits on the coordinates in turn, so its cells keep the proportions
// of the points' extent: where one coordinate's spread exceeds another's several times over,
// its cells are slabs a search cuts through many of, and the index's cells, split on their
// widest coordinate, stay compact. Trees holding NaN always take one: their own splits cannot
// be trusted. Measured on uniform 3-D data stretched along one axis, 10^6 points: equal at 2x,
// the index 1.2x faster for 1-NN and range at 4x and 8x, 2-3x on the time series and terrain
// cases of the benchmark; on data of even spread it costs the build two thirds more for the
// same search speed.
bool index_pays(const double *values, int count, int dims, bool has_nan);
// The same from the least, then the greatest coordinate of each column (box, 2 * dims), where
// they are known and finite: the rows hold no NaN and no infinity.
bool index_pays_for_box(const double *box, int count, int dims);
// Whether an index that pays over a tree of the host's rows 0 .. count-1, whose bounds are
// `box` (finite, no NaN), takes its points from those rows in their order (build_index's
// `rows_only`, memory permitting), where the rows stand strictly ascending on the columns of
// `ascending` (bit c for column c < 64): its widest column is one of them. Not for more than
// 256 columns, whose split coordinates no byte holds.
bool index_takes_rows(const double *box, uint64_t ascending, int count, int dims);

// --- the bounds of the walks ---------------------------------------------------------------------
// The root cell's bound: on each coordinate the term to the nearer face of the index's extent
// (into off), summed in coordinate order; under metric M its bound terms combined as its sums
// are (metric_ops.h).
template <int M>
inline double root_terms_as(const kd_index *x, const double *q, double *off,
                            const metric_args &g) {
  double b = 0.0;
  for (int c = 0; c < x->dims; c++) {
    double lo = x->box[c], hi = x->box[x->dims + c], v = q[c];
    double d = v < lo ? v - lo : v > hi ? v - hi : 0.0;
    off[c] = metric_ops<M>::bound_term(d, g);
    b = metric_ops<M>::add(b, off[c]);
  }
  return b;
}
double root_terms(const kd_index *x, const double *q, double *off);

// The halves of a cell split by `sp`, for a query whose coordinate on the split is v: their
// terms on the split coordinate (the left half ends at lo_cut, the right one starts at hi_cut;
// on the query's side of a cut a half keeps the cell's term), their bound sums (the cell's
// `bound` where the term is kept), and which one the searches visit first: the one of the
// lesser bound, on equal bounds the one whose cut is nearer. Under metric M, its bound terms
// and their combination (metric_ops.h).
//
// Equal bounds are `tied` where the query's place says nothing of which half is nearer: the cut
// falls between equal coordinates (copies of one value on both sides), the query lies as near
// one cut as the other, or the bound is infinite (every distance in both overflows). A walk then
// visits first the half holding the point that wins among equals (the greatest rank, or the
// least row), and skips the other by its rank or row: on many copies, in place of visiting
// every one of them. The order of visits never changes an answer, under any metric.
struct half_bounds {
  double lt, rt;  // terms
  double bl, br;  // bound sums
  bool right_first;
  bool tied;
};
template <int D, int M = KD_EUCLIDEAN>
inline half_bounds halves_of(const kd_split &sp, double v, const double *off, int dims,
                             double bound, const metric_args &g = metric_args{2.0, 0.5}) {
  const double saved = off[sp.dim];
  half_bounds h = {saved, saved, bound, bound, false, false};
  if (v > sp.lo_cut) {
    double t = metric_ops<M>::bound_term(v - sp.lo_cut, g);
    if (t > saved) h.lt = t;
  }
  if (v < sp.hi_cut) {
    double t = metric_ops<M>::bound_term(v - sp.hi_cut, g);
    if (t > saved) h.rt = t;
  }
  if (h.lt != saved) h.bl = metric_bound_with<D, M>(off, dims, sp.dim, h.lt);
  if (h.rt != saved) h.br = metric_bound_with<D, M>(off, dims, sp.dim, h.rt);
  h.right_first = h.br < h.bl || (h.br == h.bl && v - sp.lo_cut > sp.hi_cut - v);
  h.tied = h.bl == h.br &&
           (sp.lo_cut == sp.hi_cut || h.bl == INFINITY || v - sp.lo_cut == sp.hi_cut - v);
  return h;
}

// --- the walks (index_search.cpp; the tree's own are in query.cpp, range.cpp, knn.cpp) ---------
// The rank of the nearest indexed point to q (least calcdistance, the greatest rank among
// ties), its distance in *best; -1 when every distance is NaN. q holds no NaN. `off` is
// scratch of dims doubles. With an infinite coordinate in q every distance is +Inf or NaN, and
// the greatest rank at +Inf is returned.
int index_nearest(const kd_index *x, const double *q, double *off, double *best);

// The k-NN walk (knn.cpp walks the tree): the heap of w
// (knn_heap.h, its index w.x, the bound terms w.off) filled with the row's best points.
struct knn_walk;
void index_knn(knn_walk &w);
// Appends every indexed point whose sum with w.q under w's metric is at most `limit`, and whose
// distance is at most `dist_limit`, to `out`, in index order; false when memory ran out. The
// index has points.
struct hit_block;
bool index_collect(const knn_walk &w, hit_block *out, double limit, double dist_limit);

// The positions of the records the tree's range walk admits for `point` and `radius`, in
// pre-order, as range_positions gives them. `nodes` is the tree's pre-order (records and
// coordinates), `prune` 0 for trees holding NaN (no descent tests). For a finite radius; KD_NOMEM
// when memory ran out (hits->pos is the caller's to free either way).
int index_range(const kd_index *x, const node *nodes, double radius, const double *point,
                int prune, range_hits *hits);

// The positions range_positions gives for an infinite radius around `point` (finite) on a tree
// without NaN whose search index is x, read from the index's block in one pass. (range.cpp)
int index_range_all(const kd_index *x, const node *nodes, const double *point, range_hits *hits);

// Index path of a query row for ordering a batch: the sides taken over the first `levels`
// splits (left 0, right 1), which numbers the cells at that level in memory order.
unsigned int index_group(const kd_index *x, const double *queries, int nq, int i, int levels);

#endif
