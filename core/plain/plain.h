// The plain forms of construction and the searches and the console dump of a tree: the literal
// steps that the tests compare the fast ones with. They are never compiled into a plug-in; the
// plug-ins build with build_kdtree_fast and search with range_positions and run_queries
// (core.h), which give the same trees and answers.
#ifndef KD_CORE_PLAIN_H
#define KD_CORE_PLAIN_H

#include "core.h"

// --- construction (build_plain.cpp) --------------------------------------------------------------
// `points` is a column-major matrix with `stride` (= M) rows, as for build_kdtree (core.h).
int partition(int *index, int lo, int hi, const double *points, int dim, int stride);
void quicksort(int *index, int lo, int hi, const double *points, int dim, int stride);
// The subtree over index[0 .. count-1], splitting first on `dim`, built with the full sort at
// every node into `slots` (count records) and `values` (count * dims doubles) in pre-order:
// the node first, then its left subtree's records, then its right subtree's. Returns &slots[0].
node *build_kdtree_core(const double *points, int stride, int dims, int *index, int count,
                        int dim, node *slots, double *values);

// --- range search --------------------------------------------------------------------------------
// Result list: copies of the nodes that pass the inclusion test, linked through `right`, in
// pre-order. With `prune` 0 the descent tests are skipped and every node is visited (trees that
// hold NaN). Walks any tree of linked nodes. On allocation failure sets *nomem, releases its
// partial list and returns null.
node *rangeQuery(const node *n, double radius, const double *point, int dims, int prune,
                 int *nomem);
// Frees a list made by rangeQuery, and nothing else: its elements are separate blocks.
void free_result_list(node *list);
// Searches query row 0 of `queries` (column stride `nq`) with range_positions and packs the
// result into an index array and a column-major coordinate array, both the caller's to free when
// the count is not 0. `root` must be a built tree's root. KD_NOMEM: nothing is left allocated
// and the outputs are untouched.
int run_range_search(const node *root, const double *queries, int nq, int dims, double radius,
                     double **coords_out, unsigned int *count_out, unsigned int **idx_out,
                     int prune);

// --- nearest-neighbour descent ---------------------------------------------------------------
// The leaf-ward descent towards `point` over any tree of linked nodes; on a split equal to the
// query coordinate (or NaN) both sides are followed and the nearer result kept, the right one on
// equal distances.
const node *pointLocation(const node *n, const double *point, int dims);

// --- console -------------------------------------------------------------------------------------
// Prints every node in pre-order with mexPrintf: its split, row and coordinates, then "Going
// left"/"Left is (null)" and the same for the right side.
void display_tree(const node *n, int dims);

#endif
