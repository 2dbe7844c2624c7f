// Subtrees whose keys are distinct on every coordinate, built in place. Each node is then the
// median of its rows on its coordinate and each side the set of rows below or above it, in no
// particular order (every split below is a selection too), so one array of record positions
// serves the whole subtree: a node selects among its part, and its sides are the parts before
// and after the median. Nothing is copied from level to level, and a node costs a key gather
// and a selection.
#include "build_fast.h"
#include "workers.h"

namespace kdbuild {

namespace {

void build_in_place(build &b, unsigned char *src, double *key, int32_t *pos, ptrdiff_t a,
                    ptrdiff_t n, ptrdiff_t slot, int dim);

// The two sides of a node at `slot` over [a, a+n), the right one offered to an idle thread.
void build_sides_forked(build &b, unsigned char *src, double *key, int32_t *pos, ptrdiff_t a,
                        ptrdiff_t n, ptrdiff_t slot, int child) {
  const ptrdiff_t m = n / 2, r = m + 1;
  auto side = [&](int k) {
    if (k == 0) build_in_place(b, src, key, pos, a, m, slot + 1, child);
    else build_in_place(b, src, key + r, pos + r, a + r, n - r, slot + r, child);
  };
  run_tasks_helping(2, 2, side);
}

// Index positions [a, a+n) from pre-order position `slot`; pos holds the rows' records in src,
// key has room for n keys.
void build_in_place(build &b, unsigned char *src, double *key, int32_t *pos, ptrdiff_t a,
                    ptrdiff_t n, ptrdiff_t slot, int dim) {
  const layout &l = b.lay;
  for (;;) {
    KD_ASSERT(n >= 1);
    ptrdiff_t m = n / 2;
    if (n > 1) {
      for (ptrdiff_t k = 0; k < n; k++) key[k] = coords(src, l, pos[k])[dim];
      select_distinct(key, pos, n, m);
    }
    emit(b, src, pos[m], slot, a + m, dim, n);
    if (n == 1) return;
    int child = dim + 1 == l.dims ? 0 : dim + 1;
    if (n >= TAIL_FORK_ROWS && worker_idle(b.threads)) {
      build_sides_forked(b, src, key, pos, a, n, slot, child);
      return;
    }
    if (m > 0) build_in_place(b, src, key, pos, a, m, slot + 1, child);
    if (n - m - 1 == 0) return;
    // The right side in this frame: the recursion is as deep as the tree, not as wide.
    key += m + 1;
    pos += m + 1;
    a += m + 1;
    slot += 1 + m;
    n -= m + 1;
    dim = child;
  }
}

}  // namespace

bool keys_distinct_everywhere(const build &b) {
  for (int c = 0; c < b.dims; c++)
    if (b.col_dup[c]) return false;
  return true;
}

void build_distinct(build &b, const task &t) {
  KD_ASSERT(t.n >= 1 && t.ascending == 0 && keys_distinct_everywhere(b));
  unsigned char *src = b.rec[t.buf];
  const int32_t *order = t.listed ? order_of(b.rec[t.buf ^ 1], b.lay, t.a, t.n) : NULL;
  // The task's own stretch of the work area: its keys, then its positions.
  double *key = keys_of(b, t.a);
  int32_t *pos = pos_of(b, t.a, t.n);
  for (ptrdiff_t k = 0; k < t.n; k++) pos[k] = (int32_t)record_at(order, t.a, k);
  build_in_place(b, src, key, pos, t.a, t.n, t.slot, t.dim);
}

}  // namespace kdbuild
