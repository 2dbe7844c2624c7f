// A row's group is its path over the first `depth` splits (left 0, right 1), which numbers the
// subtrees at that depth in pre-order, that is, in memory order (or the index's path, which
// numbers its cells in memory order); group_depth (core.h) sets the depth. The rows are put in
// group order by a counting sort in parts, each counted and placed by a task of its own.
#include <stdlib.h>

#include <algorithm>

#include "index.h"
#include "row_order.h"
#include "workers.h"

namespace {

unsigned int tree_group(const order_source &src, const double *queries, int nq, int i,
                        int depth) {
  unsigned int path = 0;
  int k = 0, n = src.count, dim = src.nodes->dim;
  for (int level = 0; level < depth; level++) {
    path <<= 1;
    if (n <= 2) continue;  // a subtree without a right child: stay on the left
    double a = position_point(src.values, src.nodes, src.dims, k)[dim];
    int m = n / 2;
    // Without branches: the sides are as likely, and the rows' descents then overlap.
    int right = !(queries[i + (ptrdiff_t)dim * nq] < a);
    path |= (unsigned int)right;
    k += 1 + (m & -right);
    n = right ? n - m - 1 : m;
    dim = dim + 1 == src.dims ? 0 : dim + 1;
  }
  return path;
}

unsigned int group_of(const order_source &src, const double *queries, int nq, int i, int depth) {
  return src.index != NULL ? index_group(src.index, queries, nq, i, depth)
                           : tree_group(src, queries, nq, i, depth);
}

// Parts of the ordering: a few a thread, so that a thread held up (on a busy machine, one that
// is not running) leaves its share to the others; their group counts (parts * 2^depth) stay
// within 4 MB, or what one part a thread needs.
int order_parts(int threads, int depth) {
  if (threads <= 1) return 1;
  int most = std::max(threads, (1 << 20) >> depth);
  return std::min(4 * threads, most);
}

}  // namespace

bool order_rows(const order_source &src, const double *queries, int nq, int threads,
                bool with_places, row_order *out) {
  *out = row_order{NULL, NULL};
  KD_ASSERT(src.count >= 1 && src.dims >= 1 && nq >= 0 && threads >= 1);
  int depth = group_depth(src.count, nq);
  if (src.index != NULL && depth > src.index->depth) depth = src.index->depth;
  if (depth == 0) return false;
  const int groups = 1 << depth, parts = order_parts(threads, depth);
  int *order = (int *)malloc(sizeof(int) * (size_t)nq);
  unsigned int *group = (unsigned int *)malloc(sizeof(unsigned int) * (size_t)nq);
  int *counts = (int *)malloc(sizeof(int) * (size_t)parts * (size_t)groups);
  if (order == NULL || group == NULL || counts == NULL) {
    free(order);
    free(group);
    free(counts);
    return false;
  }
  run_pieces(threads, parts, 0, nq, [&](int t, ptrdiff_t first, ptrdiff_t end) {
    int *mine = counts + (size_t)t * groups;
    for (int g = 0; g < groups; g++) mine[g] = 0;
    for (int i = (int)first; i < (int)end; i++)
      mine[group[i] = group_of(src, queries, nq, i, depth)]++;
  });
  // Each part's first place in each group: groups in order, and within a group the parts.
  int place = 0;
  for (int g = 0; g < groups; g++) {
    for (int t = 0; t < parts; t++) {
      int n = counts[(size_t)t * groups + g];
      counts[(size_t)t * groups + g] = place;
      place += n;
    }
  }
  KD_ASSERT(place == nq);  // every row counted once
  run_pieces(threads, parts, 0, nq, [&](int t, ptrdiff_t first, ptrdiff_t end) {
    int *next = counts + (size_t)t * groups;
    // A row's group is not needed once it is placed: its place takes its entry.
    for (int i = (int)first; i < (int)end; i++) {
      int at = next[group[i]]++;
      order[at] = i;
      group[i] = (unsigned int)at;
    }
  });
  free(counts);
  if (!with_places) {
    free(group);
    group = NULL;
  }
  *out = row_order{order, group};
  return true;
}

void free_row_order(row_order *o) {
  free(o->order);
  free(o->place);
  *o = row_order{NULL, NULL};
}
