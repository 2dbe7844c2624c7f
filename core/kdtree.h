// The k-D tree core as the gateways use it: the records, building, handing out and releasing a
// tree, and the two searches. What the core's own units share besides is in core.h; the plain
// forms the tests compare the searches with are in plain/plain.h and never go into a plug-in.
// Both plug-ins compile this one definition of `node` and `tree`; a tree built by one is read by
// the other in the same process, so the field order below is part of the contract.
#ifndef KD_CORE_KDTREE_H
#define KD_CORE_KDTREE_H

#include <stddef.h>
#include <stdint.h>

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

// `run_queries` mode that returns 0-based rows ('f'); any other value returns coordinates.
const short KD_INDEX_MODE = 102;

// --- distance (tree.cpp) ---------------------------------------------------------------------
// The square root of the squared coordinate differences summed in coordinate order from +0.0,
// each step a rounded double (sumsq.h).
double calcdistance(const double *a, const double *b, int dims);

// --- tree lifetime and handles (handle.cpp) --------------------------------------------------
// The tree over index[0 .. count-1] of a column-major matrix with `stride` (= M) rows, splitting
// first on `dim`. Null when memory ran out ("Error allocating memory for kD-Tree\n" printed,
// nothing kept).
tree *build_kdtree(const double *points, int stride, int dims, int *index, int count, int dim);
// Releases a tree built by build_kdtree; every copy of its handle stops being live at once.
void release_tree(tree *t);
// Whether some coordinate in the tree is NaN. Construction may then have left rows on the wrong
// side of a split, so such trees are searched without the tree's own pruning (from their
// search index, see index.h, which leaves the NaN rows out).
int tree_has_nan(const tree *t);
// The number that stands for a live tree in the host (its encoding: handle_encode_as, core.h).
double tree_to_handle(const tree *t);
// The live tree whose handle is `h`, or null for any other value: 0, NaN, +-Inf, fractions,
// values out of pointer range, released trees, addresses that hold no tree of ours. Memory is
// proven readable before it is read, so no value makes this fault; tree records lie in address
// space that is never unmapped, so a record proven once is read directly after.
tree *tree_from_handle(double h);

// --- range search (range.cpp) ----------------------------------------------------------------
// The positions of the tree points within `radius` of `point` (root + pos is the node; in
// pre-order, ascending): the nodes the plain rangeQuery (plain/plain.h) returns, by the same
// tests. They go into a growing block: hits->pos (the caller's to free, also after KD_NOMEM),
// hits->count entries. `root` is a built tree's root. With `prune` 0 (trees that hold NaN) every
// node is tested.
struct range_hits {
  unsigned int *pos;
  size_t count;
  size_t capacity;
};
int range_positions(const node *root, double radius, const double *point, int dims, int prune,
                    range_hits *hits);

// --- nearest-neighbour search (query.cpp) ----------------------------------------------------
// For every query row: the tree point of least calcdistance, the last in pre-order among ties.
// A row with no neighbour (a NaN coordinate) gets -1 in `dst`, leaves `dist` as it was and
// prints "Null LL\n". `root` is a built tree's root; with `prune` 0 (trees that hold NaN) every
// point is compared. Rows are answered on up to worker_count() threads with the same results
// for any count; only the calling thread prints. KD_NOMEM when the scratch could not be
// allocated: nothing written.
int run_queries(const node *root, const double *queries, int nq, int dims, double *dst,
                double *dist, short mode, int prune);

// --- the searches the gateways call (index_search.cpp) ---------------------------------------
// From the tree's search index when it has one (index.h), else from the tree itself; the
// answers are the same either way. Arguments and results as run_queries and range_positions.
int search_nearest(const tree *t, const double *queries, int nq, int dims, double *dst,
                   double *dist, short mode);
int search_range(const tree *t, double radius, const double *point, range_hits *hits);

// --- construction (build.cpp, build_fast.cpp): for the core's own units, not the gateways ---
// `points` is a column-major matrix with `stride` (= M) rows: coordinate c of row r is element
// r + c*M, addressed in pointer-width arithmetic so that M*D may exceed 2^31.
int partition(int *index, int lo, int hi, const double *points, int dim, int stride);
void quicksort(int *index, int lo, int hi, const double *points, int dim, int stride);
// The subtree over index[0 .. count-1], splitting first on `dim`, built with the full sort at
// every node into `slots` (count records) and `values` (count * dims doubles) in pre-order:
// the node first, then its left subtree's records, then its right subtree's. Returns &slots[0].
node *build_kdtree_core(const double *points, int stride, int dims, int *index, int count,
                        int dim, node *slots, double *values);
// The same records, pre-order and index array afterwards as build_kdtree_core, built without
// its quadratic cases and on several threads (build_fast.cpp). KD_NOMEM when its scratch memory
// could not be had: then nothing is kept and the blocks hold nothing usable.
int build_kdtree_fast(const double *points, int stride, int dims, int *index, int count, int dim,
                      node *slots, double *values);

#endif
