// Runs of copies: the parts of a searched structure whose points all have the same bits, each
// with its rows in ascending order, for the k-NN lower-row rule.
//
// Among copies of one point every distance is the same, so under the lower-row rule the copies
// that enter a heap are the least rows of the part, in row order, and the first that does not
// enter ends the part. The tree's cells of copies hold their rows in an order set by its
// construction, so a walk would otherwise find each of the k least rows on a path of its own.
#ifndef KD_CORE_COPY_RUNS_H
#define KD_CORE_COPY_RUNS_H

#include <stdint.h>

#include "core.h"

struct kd_index;

struct run_entry {
  unsigned int row;
  unsigned int pos;  // its position in the tree's pre-order
};

// One block (a single free releases it, in any copy of the core that holds the tree).
struct copy_runs {
  const uint64_t *root;    // a bit per part (the subtree at a position of the tree, or a cell of
                           // the index): set where the part is a run and its parent is not
  const run_entry *entry;  // per slot (tree position, or place in the index's block): within a
                           // run, the run's rows ascending, each with its position
};

// Runs shorter than this are left to the walks: they cost them no more than a bucket.
const int KD_RUN_MIN = 32;

inline bool run_at(const copy_runs *r, int part) {
  return (r->root[(unsigned int)part >> 6] >> (part & 63)) & 1;
}

// The runs of the tree's own walk (of_index false) or of its search index's cells, made by the
// first call that asks and kept with the tree until its release; null where the tree has none
// or memory ran out (the walks then meet every copy on its path, with the same answers). Made
// only on trees whose construction met copies (tree_has_copies).
const copy_runs *tree_copy_runs(const tree *t, bool of_index);

// The runs over the tree's records in pre-order, or over the cells of x; null where there are
// none or memory ran out. Released by free().
copy_runs *make_tree_runs(const node *nodes, const double *preorder, int count, int dims);
copy_runs *make_index_runs(const kd_index *x, const node *nodes);

#endif
