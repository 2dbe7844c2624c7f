// Runs of copies (copy_runs.h): found in one pass over the structure, bottom up, comparing each
// part's first point with its halves' first points, then each run's rows sorted.
#include "copy_runs.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "index.h"

namespace {

struct span {
  int lo, n;  // slots [lo, lo + n)
};

struct marking {
  uint64_t *bits;
  span *runs;
  int size, cap;
};

void mark(marking &m, int part, int lo, int n) {
  KD_ASSERT(m.size < m.cap);
  m.bits[(unsigned int)part >> 6] |= (uint64_t)1 << (part & 63);
  m.runs[m.size++] = span{lo, n};
}

// Copies have the same bits in every coordinate: the same distance to any query under any
// metric (+0 and -0, which also tie, are left apart).
inline bool same_bits(const double *a, const double *b, int dims) {
  return memcmp(a, b, sizeof(double) * (size_t)dims) == 0;
}

struct tree_parts {
  const node *nodes;
  const double *preorder;
  int dims;
  const double *at(int k) const { return position_point(preorder, nodes, dims, k); }
};

// Whether the subtree at k over n rows holds one point; marks the largest runs below it when
// it does not. Runs are disjoint, each at least KD_RUN_MIN long.
bool tree_one_point(const tree_parts &t, marking &m, int k, int n) {
  if (n == 1) return true;
  const int l = k + 1, ln = n / 2, r = k + 1 + ln, rn = n - ln - 1;
  const bool left = tree_one_point(t, m, l, ln);
  const bool right = rn == 0 || tree_one_point(t, m, r, rn);
  const double *p = t.at(k);
  if (left && right && same_bits(p, t.at(l), t.dims) && (rn == 0 || same_bits(p, t.at(r), t.dims)))
    return true;
  if (left && ln >= KD_RUN_MIN) mark(m, l, l, ln);
  if (rn > 0 && right && rn >= KD_RUN_MIN) mark(m, r, r, rn);
  return false;
}

// The same for cell i over the places [lo, hi) at `level` of the index.
bool cell_one_point(const kd_index *x, marking &m, int i, int lo, int hi, int level) {
  KD_ASSERT(lo < hi);
  const int dims = x->dims;
  const double *p = x->coords + (ptrdiff_t)lo * dims;
  if (level == x->depth) {
    for (int k = lo + 1; k < hi; k++)
      if (!same_bits(p, x->coords + (ptrdiff_t)k * dims, dims)) return false;
    return true;
  }
  const int mid = lo + (hi - lo) / 2;
  const bool left = cell_one_point(x, m, 2 * i + 1, lo, mid, level + 1);
  const bool right = cell_one_point(x, m, 2 * i + 2, mid, hi, level + 1);
  if (left && right && same_bits(p, x->coords + (ptrdiff_t)mid * dims, dims)) return true;
  if (left && mid - lo >= KD_RUN_MIN) mark(m, 2 * i + 1, lo, mid - lo);
  if (right && hi - mid >= KD_RUN_MIN) mark(m, 2 * i + 2, mid, hi - mid);
  return false;
}

// The block for `parts` bits and `slots` entries, bits cleared, with room for the spans of the
// runs in m; null without memory.
copy_runs *alloc_runs(int parts, int slots, marking &m) {
  const size_t words = ((size_t)parts + 63) / 64;
  const size_t bytes = sizeof(copy_runs) + sizeof(uint64_t) * words + sizeof(run_entry) * (size_t)slots;
  copy_runs *r = (copy_runs *)malloc(bytes);
  m.cap = slots / KD_RUN_MIN + 1;
  m.size = 0;
  m.runs = (span *)malloc(sizeof(span) * (size_t)m.cap);
  if (r == NULL || m.runs == NULL) {
    free(r);
    free(m.runs);
    return NULL;
  }
  m.bits = (uint64_t *)(r + 1);
  memset(m.bits, 0, sizeof(uint64_t) * words);
  r->root = m.bits;
  r->entry = (const run_entry *)(m.bits + words);
  return r;
}

// Puts each run's entries in row order by one pass over the rows below `rows`: where the runs
// hold many of the points, a sort of each run would take several times as long. False without
// memory for it.
bool order_by_rows(run_entry *entry, int slots, int rows, const marking &m) {
  run_entry *was = (run_entry *)malloc(sizeof(run_entry) * (size_t)slots);
  int *run_of = (int *)malloc(sizeof(int) * (size_t)slots);
  unsigned int *slot_of = (unsigned int *)malloc(sizeof(unsigned int) * (size_t)rows);
  int *next = (int *)malloc(sizeof(int) * (size_t)m.size);
  const bool ok = was != NULL && run_of != NULL && slot_of != NULL && next != NULL;
  if (ok) {
    memset(slot_of, 0xff, sizeof(unsigned int) * (size_t)rows);
    for (int j = 0; j < m.size; j++) {
      next[j] = m.runs[j].lo;
      for (int k = m.runs[j].lo; k < m.runs[j].lo + m.runs[j].n; k++) {
        KD_ASSERT(entry[k].row < (unsigned int)rows);
        was[k] = entry[k];
        run_of[k] = j;
        slot_of[entry[k].row] = (unsigned int)k;
      }
    }
    for (int row = 0; row < rows; row++) {
      const unsigned int k = slot_of[row];
      if (k != UINT_MAX) entry[next[run_of[k]]++] = was[k];
    }
  }
  free(was);
  free(run_of);
  free(slot_of);
  free(next);
  return ok;
}

// Sorts each run's entries by row (`rows`: every row is below it); frees the spans, and the
// block where no run was marked.
copy_runs *finish_runs(copy_runs *r, marking &m, int slots, int rows) {
  run_entry *entry = const_cast<run_entry *>(r->entry);
  size_t in_runs = 0;
  for (int j = 0; j < m.size; j++) in_runs += (size_t)m.runs[j].n;
  if (in_runs < (size_t)rows / 8 || !order_by_rows(entry, slots, rows, m)) {
    for (int j = 0; j < m.size; j++) {
      run_entry *first = entry + m.runs[j].lo;
      std::sort(first, first + m.runs[j].n,
                [](const run_entry &a, const run_entry &b) { return a.row < b.row; });
    }
  }
  const bool any = m.size > 0;
  free(m.runs);
  if (any) return r;
  free(r);
  return NULL;
}

}  // namespace

copy_runs *make_tree_runs(const node *nodes, const double *preorder, int count, int dims) {
  KD_ASSERT(count >= 1 && dims >= 1);
  marking m;
  copy_runs *r = alloc_runs(count, count, m);
  if (r == NULL) return NULL;
  const tree_parts t = {nodes, preorder, dims};
  if (tree_one_point(t, m, 0, count) && count >= KD_RUN_MIN) mark(m, 0, 0, count);
  run_entry *entry = const_cast<run_entry *>(r->entry);
  for (int j = 0; j < m.size; j++)
    for (int k = m.runs[j].lo; k < m.runs[j].lo + m.runs[j].n; k++)
      entry[k] = run_entry{nodes[k].idx, (unsigned int)k};
  return finish_runs(r, m, count, count);
}

copy_runs *make_index_runs(const kd_index *x, const node *nodes) {
  if (x->count == 0) return NULL;
  marking m;
  copy_runs *r = alloc_runs((2 << x->depth) - 1, x->count, m);
  if (r == NULL) return NULL;
  if (cell_one_point(x, m, 0, 0, x->count, 0) && x->count >= KD_RUN_MIN)
    mark(m, 0, 0, x->count);
  run_entry *entry = const_cast<run_entry *>(r->entry);
  for (int j = 0; j < m.size; j++)
    for (int k = m.runs[j].lo; k < m.runs[j].lo + m.runs[j].n; k++)
      entry[k] = run_entry{nodes[x->rank[k]].idx, x->rank[k]};
  return finish_runs(r, m, x->count, x->rows);
}
