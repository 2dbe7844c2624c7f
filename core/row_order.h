// The order in which the batch searches answer a large batch's rows: by the part of the tree (or
// the cell of its search index) each row descends into, so that consecutive searches walk the
// same part, which is then in cache. The order never changes an answer.
#ifndef KD_CORE_ROW_ORDER_H
#define KD_CORE_ROW_ORDER_H

#include "core.h"

struct kd_index;

// What the rows are ordered by: the tree's records in pre-order (coordinates from `values`, a
// pre-order block, when it is not null, else through the records), or the cells of `index`
// when it is not null.
struct order_source {
  const node *nodes;
  const double *values;
  int count;
  int dims;
  const kd_index *index;
};
// The tree t, or the index x when it is not null.
inline order_source order_source_of(const tree *t, const kd_index *x) {
  return order_source{tree_nodes(t), tree_preorder(t), tree_count(t), t->dims, x};
}

// The rows of a batch in the order to answer them: order[j] is the j-th row; place[i], when
// asked for, is the place of row i in that order (the caller's to free, like order).
struct row_order {
  int *order;
  unsigned int *place;
};

// Rows 0 .. nq-1 of `queries` (column stride nq) grouped by the part they descend into, each
// group's rows ascending, the same for any `threads`. False, with *out empty, when the batch or
// the tree is too small to gain from an order or memory ran out: the rows then go in their own
// order, with the same answers.
bool order_rows(const order_source &src, const double *queries, int nq, int threads,
                bool with_places, row_order *out);
void free_row_order(row_order *o);

#endif
