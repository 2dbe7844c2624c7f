// The record behind a tree handle: the `tree` the gateways see, and what the core keeps with it.
// tree.cpp builds and releases trees; handle.cpp hands out the records, seals them and decodes
// handles to them.
#ifndef KD_CORE_TREE_BLOCK_H
#define KD_CORE_TREE_BLOCK_H

#include <stdint.h>

#include "core.h"

struct kd_index;

struct tree_block {
  tree t;  // first, so the handle (the record's address) is the tree record's address
  int has_nan;
  int has_copies;  // see tree_has_copies
  int has_infinite;
  int count;       // rows in the tree
  node *nodes;     // count records in pre-order; t.root is nodes
  double *values;  // count * dims coordinates in the same order, or null when the index holds
                   // them (the records then point into its block)
  kd_index *index; // the search index, or null
  double *extent;  // without an index or NaN: the least, then the greatest coordinate (2 * dims
                   // values), or null when memory ran out
  void *runs[2];   // the runs of copies of the tree's walk and of the index's (tree_copy_runs):
                   // null until asked for, RUNS_NONE where there are none, else one block
  uintptr_t seal[2];
};

// A record of this copy's space, unsealed, or null when none can be had.
tree_block *take_block(void);
// Makes the record's handle live: from then on tree_from_handle accepts it. Set t.root first.
void seal_block(tree_block *b);
// Wipes the seal of a live tree's record: every copy of its handle stops being live at once.
void unseal_block(tree_block *b);
// Gives an unsealed record back to this copy's space when it came from there.
void give_back_block(tree_block *b);

#endif
