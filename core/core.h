// What the core's own units (and its tests) share beyond the gateways' interface in kdtree.h:
// construction, the tree's layout, the handle encoding, the searches on a tree's root and what
// they share, byte counts.
#ifndef KD_CORE_CORE_H
#define KD_CORE_CORE_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <type_traits>

#include "kd_assert.h"
#include "kdtree.h"

// --- construction (tree.cpp, build_fast.cpp) -----------------------------------------------------
// `points` is a column-major matrix with `stride` (= M) rows: coordinate c of row r is element
// r + c*M, addressed in pointer-width arithmetic so that M*D may exceed 2^31.
// The tree over index[0 .. count-1] of such a matrix, splitting first on `dim` (build_tree
// passes all M rows in order and dim 0). Null when memory ran out ("Error allocating memory for
// kD-Tree\n" printed, nothing kept).
tree *build_kdtree(const double *points, int stride, int dims, int *index, int count, int dim);
// The records of build_kdtree_core (plain/plain.h) into `slots` (count records) and `values`
// (count * dims doubles) in pre-order, and the same index array afterwards, built without its
// quadratic cases and on several threads. KD_NOMEM when its scratch memory could not be had:
// then nothing is kept and the blocks hold nothing usable. *copies (when given) is set to
// whether some subtree of more than a few rows holds one point only; *seen (when given) to what
// the build saw of the coordinates as it read them, so that no other pass over them is needed.
struct rows_seen {
  double *box;  // the caller's 2 * dims: the least, then the greatest coordinate of each column,
                // NaN left out (+Inf and -Inf for a column of NaN only)
  int nan;      // some coordinate is NaN
  uint64_t ascending;  // bit c (c < 64): the rows stand strictly ascending on column c
  // Asked once the rows are read, on the calling thread, where index[] is 0 .. count-1 in order
  // (null: never): whether `values` may be left unwritten, the records' `value` pointers set all
  // the same, because the caller takes the coordinates from the host's rows. values_left says
  // it was. Where it was and the caller set them, rank_of and dim_of (count entries) get each
  // row's position in pre-order and split coordinate, and each record's `value` points at its
  // row's place in row_coords (count * dims doubles, row by row) instead, left unwritten too.
  bool (*leave_values)(rows_seen *seen, int count, int dims);
  int values_left;
  unsigned int *rank_of;
  unsigned char *dim_of;
  double *row_coords;
};
int build_kdtree_fast(const double *points, int stride, int dims, int *index, int count, int dim,
                      node *slots, double *values, int *copies = NULL, rows_seen *seen = NULL);

// --- the built tree's layout (tree.cpp) --------------------------------------------------------
// A built tree holds its records in one block in pre-order: position k of the walk (root first,
// then the left subtree, then the right) is tree_nodes(t)[k]. The subtree at position k over n
// rows occupies positions k .. k+n-1; its left child is at k+1 (n/2 rows) and its right child
// at k+1+n/2. A node's position is thus its rank in pre-order.
//
// Each point's coordinates are stored once. A tree without a search index keeps them in
// pre-order, position k at tree_preorder(t) + k * dims. A tree with one (index.h) keeps them
// only in the index's block, in the index's order, so its records' `value` pointers are not a
// fixed stride apart and tree_preorder(t) is null. tree_point works for both: read coordinates
// through it (or the record's `value`), never by stride from the root's.
node *tree_nodes(const tree *t);
const double *tree_point(const tree *t, int rank);
const double *tree_preorder(const tree *t);
// Whether some coordinate in the tree is NaN. Construction may then have left rows on the wrong
// side of a split, so such trees are searched without the tree's own pruning (from their
// search index, see index.h, which leaves the NaN rows out).
int tree_has_nan(const tree *t);
// Whether construction met a subtree of many copies of one point: nearest-neighbour searches
// there meet many equal distances, which the tie rules' skips need.
int tree_has_copies(const tree *t);
// Whether some coordinate in the tree is +Inf or -Inf.
int tree_has_infinite(const tree *t);
// For a tree without NaN, the least, then the greatest coordinate of its points (2 * dims
// values); null for a tree with NaN, or when memory ran out.
const double *tree_extent(const tree *t);
// The tree's search index (index.h), or null: not worth it, or memory ran out when it was built.
struct kd_index;
const kd_index *tree_index(const tree *t);

// The coordinates of position k: at a stride in `preorder` (a tree's pre-order block, see
// tree_preorder) when Packed, else the record's own pointer. The walks take the block when
// there is one, which saves a load from the record on every point they read; their hot loops
// are made for each form, so that no point pays a test of which.
template <bool Packed>
inline const double *position_point(const double *preorder, const node *nodes, int dims, int k) {
  return Packed ? preorder + (ptrdiff_t)k * dims : nodes[k].value;
}
// Packed when `preorder` is not null.
inline const double *position_point(const double *preorder, const node *nodes, int dims, int k) {
  return preorder != NULL ? position_point<true>(preorder, nodes, dims, k)
                          : position_point<false>(preorder, nodes, dims, k);
}

// --- handles (handle.cpp) ----------------------------------------------------------------------
// A handle is the tree record's address read as a pointer-width signed integer and converted
// to double; decoding truncates toward zero. `Int` selects the width, so the 32-bit form can
// be exercised on any build; decoding goes through Int's unsigned counterpart so that a negative
// 32-bit handle gives the address below 2^32 back, not a sign-extended one. Decoding requires
// `h` to lie in Int's range.
template <typename Int>
inline double handle_encode_as(uintptr_t address) {
  return (double)(Int)address;
}
template <typename Int>
inline uintptr_t handle_decode_as(double h) {
  KD_ASSERT(h >= -ldexp(1.0, (int)sizeof(Int) * 8 - 1) && h < ldexp(1.0, (int)sizeof(Int) * 8 - 1));
  return (uintptr_t)(typename std::make_unsigned<Int>::type)(Int)h;
}

// --- the searches on a tree's root (query.cpp, range.cpp) -------------------------------------
// search_nearest and search_range (kdtree.h) by the tree's own walk, reading the coordinates
// through the records. `root` is a built tree's root; with `prune` 0 (trees that hold NaN) every
// point is compared.
int run_queries(const node *root, const double *queries, int nq, int dims, double *dst,
                double *dist, short mode, int prune);
int range_positions(const node *root, double radius, const double *point, int dims, int prune,
                    range_hits *hits);

// --- the searches' helpers (query.cpp) ---------------------------------------------------------
// The largest double whose square root is at most d, for d >= -0 or +Inf (-1 for d < 0, NaN
// for NaN): sqrt(s) <= d holds exactly when s <= root_limit(d), so a sum of squares can be
// compared with a distance without its root.
double root_limit(double d);
// Rows of the subtree at `n` in a built tree (laid out in pre-order).
int subtree_count(const node *n);
// Rows each thread must have before a batch is shared out among threads: for the nearest
// neighbour (query.cpp), whose rows are the cheapest, and for the k-NN and range batches
// (batch.h), whose rows keep a heap or a list of points each and pay for a thread sooner.
const size_t KD_NEAREST_ROWS_PER_THREAD = 1024;
const size_t KD_BATCH_ROWS_PER_THREAD = 256;
// Large batches are answered in the order of the subtrees (or index cells) their rows descend
// into, so consecutive searches find that part in cache; the order never changes an answer.
// The split depth whose subtrees, of about 1024 rows each, make the groups, or 0 when the
// batch or the tree is too small to gain from an order.
inline int group_depth(int count, int nq) {
  const int GROUP_ROWS = 1024;
  if (nq < 4096) return 0;
  int depth = 0;
  while (depth < 16 && (count >> (depth + 1)) >= GROUP_ROWS) depth++;
  return depth >= 2 ? depth : 0;
}

// --- points found -------------------------------------------------------------------------------
// Order of points found for one query: by distance, equal distances by the tie rule: the lower
// reference row first (tree_ties 0), or the later tree position first (tree_ties 1), which puts
// first the point that search_nearest reports among equals.
inline bool hit_before(const point_hit &a, const point_hit &b, int tree_ties) {
  if (a.dist != b.dist) return a.dist < b.dist;
  return tree_ties ? a.pos > b.pos : a.row < b.row;
}

// --- rows ----------------------------------------------------------------------------------------
// Whether one of the `dims` coordinates at p is NaN, or is infinite.
inline bool row_has_nan(const double *p, int dims) {
  for (int c = 0; c < dims; c++)
    if (isnan(p[c])) return true;
  return false;
}
inline bool row_has_infinite(const double *p, int dims) {
  for (int c = 0; c < dims; c++)
    if (isinf(p[c])) return true;
  return false;
}

// --- byte counts ---------------------------------------------------------------------------------
// Sizes of blocks are counted in size_t, which a 32-bit build can overflow.
// *total + count * size into *total, or false (leaving *total) when that does not fit a size_t.
inline bool add_bytes(size_t *total, size_t count, size_t size) {
  if (size != 0 && count > ((size_t)-1 - *total) / size) return false;
  *total += count * size;
  return true;
}
// count * size, or 0 when it does not fit a size_t.
inline size_t bytes_for(size_t count, size_t size) {
  size_t bytes = 0;
  return add_bytes(&bytes, count, size) ? bytes : 0;
}

// --- range hits (range.cpp, index_search.cpp) --------------------------------------------------
// Appends a position to the growing block (doubling from 64), or returns false when it cannot
// grow; the entries so far stay.
inline bool add_hit(range_hits *hits, unsigned int pos) {
  if (hits->count == hits->capacity) {
    size_t grown = hits->capacity < 64 ? 64 : hits->capacity * 2;
    size_t bytes = bytes_for(grown, sizeof(unsigned int));
    unsigned int *more = bytes != 0 ? (unsigned int *)realloc(hits->pos, bytes) : NULL;
    if (more == NULL) return false;
    hits->pos = more;
    hits->capacity = grown;
  }
  hits->pos[hits->count++] = pos;
  return true;
}

#endif
