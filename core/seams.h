// The searches with the parts of the tree they read given explicitly: the search index to use
// (or none) and the pre-order block of coordinates (or none: read through the records). The
// entry points of kdtree.h and core.h pass the tree's own; the tests pass the other forms, to
// compare every path on the same tree.
#ifndef KD_CORE_SEAMS_H
#define KD_CORE_SEAMS_H

#include "core.h"

struct kd_index;

// run_queries (core.h), with the nearest neighbours from `index` when it is not null, and the
// tree's coordinates read from `preorder` when it is not null (tree_preorder, core.h), else
// through the records (query.cpp).
int run_queries_on(const node *root, const double *preorder, const kd_index *index,
                   const double *queries, int nq, int dims, double *dst, double *dist, short mode,
                   int prune);

// range_positions (core.h), reading the coordinates from `preorder` when it is not null (the
// tree's tree_preorder block), else through the records (range.cpp). `extent` (tree_extent, or
// null) bounds the tree's points, so that the walk can tell subtrees wholly inside the radius.
int range_positions_on(const node *root, const double *preorder, double radius,
                       const double *point, int dims, int prune, range_hits *hits,
                       const double *extent = NULL);

// search_range (kdtree.h) from `index` when it is not null and the radius is finite (or
// infinite around a finite point on a tree without NaN: the index's block read in one pass),
// else from the tree's own walk: the same points either way (index_search.cpp).
int search_range_on(const tree *t, const kd_index *index, double radius, const double *point,
                    range_hits *hits);

// knn_search and knn_search_ties (kdtree.h) with the points from `index` when it is not null,
// else from the tree's own walk; the answers are the same either way (knn.cpp). Without `runs`
// the walk leaves the tree's runs of copies aside (copy_runs.h), with the same answers.
int knn_search_on(const tree *t, const kd_index *index, const double *queries, int nq,
                  long long k, int tree_ties, double *idx, double *dist,
                  const kd_metric &metric = KD_EUCLIDEAN_METRIC, int sort = 1, int runs = 1);
int knn_search_ties_on(const tree *t, const kd_index *index, const double *queries, int nq,
                       long long k, int tree_ties, batch_hits *out,
                       const kd_metric &metric = KD_EUCLIDEAN_METRIC, int sort = 1);

// range_search_batch (kdtree.h) with each row's points from search_range_on with `index`: the
// same points either way (range_batch.cpp).
int range_search_batch_on(const tree *t, const kd_index *index, const double *queries, int nq,
                          const double *radii, int radius_step, int sort, int count_only,
                          batch_hits *out, const kd_metric &metric = KD_EUCLIDEAN_METRIC);

#endif
