// Subtrees of a few rows, built by the plain build's own steps (Hoare's partition with the first
// entry as pivot, and the full sort at every node) on keys gathered into the stack. Below the
// top levels most nodes of a tie-heavy tree stand over a few rows, and for them the general
// split (its key check, gathering into the work area, the exact sort's set-up and its order
// lists) costs several times the plain sort itself. The steps are the plain ones (or the order
// they give, tabled), so NaN and ties take the plain paths.
#include "build_fast.h"

namespace kdbuild {

namespace {

// The plain build's partition of key/rec [lo, hi], lo < hi.
int partition_few(double *key, int32_t *rec, int lo, int hi) {
  const double pivot = key[lo];
  int i = lo - 1, j = hi + 1;
  for (;;) {
    do j--; while (key[j] > pivot);
    do i++; while (key[i] < pivot);
    if (i >= j) return j;
    std::swap(key[i], key[j]);
    std::swap(rec[i], rec[j]);
  }
}

// The plain build's quicksort; the two parts are disjoint, so the order they are sorted in
// changes nothing.
void sort_few(double *key, int32_t *rec, int lo, int hi) {
  while (lo < hi) {
    int p = partition_few(key, rec, lo, hi);
    sort_few(key, rec, lo, p);
    lo = p + 1;
  }
}

// The subtree over the records rec[0, n) of src, standing in the plain build's order: index
// positions from a, pre-order position `slot`, split coordinate `dim`.
void build_plain_steps(build &b, unsigned char *src, int32_t *rec, int n, ptrdiff_t a,
                       ptrdiff_t slot, int dim) {
  const layout &l = b.lay;
  for (;;) {
    KD_ASSERT(n >= 1 && n <= FEW_ROWS);
    if (n == 1) {
      emit(b, src, rec[0], slot, a, dim, 1);
      return;
    }
    double key[FEW_ROWS];
    for (int k = 0; k < n; k++) key[k] = coords(src, l, rec[k])[dim];
    if (!sort_few_tabled(key, rec, n)) sort_few(key, rec, 0, n - 1);
    const int m = n / 2, right = n - m - 1;
    emit(b, src, rec[m], slot, a + m, dim, n);
    const int child = dim + 1 == l.dims ? 0 : dim + 1;
    build_plain_steps(b, src, rec, m, a, slot + 1, child);
    if (right == 0) return;
    rec += m + 1;
    n = right;
    a += m + 1;
    slot += 1 + m;
    dim = child;
  }
}

}  // namespace

void build_few(build &b, const task &t) {
  KD_ASSERT(t.n >= 1 && t.n <= FEW_ROWS);
  const layout &l = b.lay;
  unsigned char *src = b.rec[t.buf];
  const int32_t *order = t.listed ? order_of(b.rec[t.buf ^ 1], l, t.a, t.n) : NULL;
  const int n = (int)t.n;
  int32_t rec[FEW_ROWS];
  for (int k = 0; k < n; k++) rec[k] = (int32_t)record_at(order, t.a, k);
  if (t.sorted_by >= 0) {
    // Rows known only as a set whose keys on sorted_by are distinct (none NaN): the plain
    // build has them in that key's order, which any sort gives.
    double key[FEW_ROWS];
    for (int k = 0; k < n; k++) key[k] = coords(src, l, rec[k])[t.sorted_by];
    for (int k = 1; k < n; k++)
      for (int j = k; j > 0 && key[j] < key[j - 1]; j--) {
        std::swap(key[j], key[j - 1]);
        std::swap(rec[j], rec[j - 1]);
      }
  }
  build_plain_steps(b, src, rec, n, t.a, t.slot, t.dim);
}

}  // namespace kdbuild
