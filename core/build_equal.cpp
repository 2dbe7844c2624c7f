// Subtrees whose rows are all one point. Every comparison of the sort below such a range is
// false (each key equals every pivot), so the plain build's subtree depends only on the order
// of its rows: each node's sort reverses its range and splits it after the first ceil(n/2)
// entries, recursively (equal_sort). Such subtrees are built on the index array alone, as the
// plain build does, without working records, key gathering or duplicate flags. Bits, not
// values, decide "one point": +0.0 and -0.0 compare equal but are stored as given, and a NaN
// is left to the general path.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "build_fast.h"

namespace kdbuild {

namespace {

inline bool same_bits(const double *x, const double *y, int dims) {
  return memcmp(x, y, sizeof(double) * (size_t)dims) == 0;
}

bool has_nan(const double *x, int dims) {
  for (int c = 0; c < dims; c++)
    if (isnan(x[c])) return true;
  return false;
}

}  // namespace

bool input_one_point(const build &b) {
  if (b.count < 2) return false;
  for (int c = 0; c < b.dims; c++) {
    const double *column = b.points + (ptrdiff_t)c * b.stride;
    double first = column[b.index[0]];
    if (isnan(first)) return false;
    for (int k = 1; k < b.count; k++)
      if (memcmp(&column[b.index[k]], &first, sizeof first) != 0) return false;
  }
  return true;
}

bool range_one_point(const build &b, const unsigned char *src, ptrdiff_t a, ptrdiff_t n,
                     const int32_t *order) {
  const layout &l = b.lay;
  unsigned char *base = (unsigned char *)src;
  const double *first = coords(base, l, record_at(order, a, 0));
  for (ptrdiff_t k = 1; k < n; k++)
    if (!same_bits(coords(base, l, record_at(order, a, k)), first, l.dims)) return false;
  return !has_nan(first, l.dims);
}

void build_one_point(build &b, const double *point, ptrdiff_t a, ptrdiff_t n, ptrdiff_t slot,
                     int dim, ptrdiff_t grain) {
  int32_t *rows = (int32_t *)b.index;
  for (;;) {
    KD_ASSERT(n >= 1 && a >= 0 && a + n <= b.count);
    if (n >= 2) equal_sort(rows, a, a + n - 1);
    ptrdiff_t m = n / 2;
    emit_row(b, point, rows[a + m], slot, dim, n);
    if (n == 1) return;
    int child = (dim + 1) % b.dims;
    ptrdiff_t right = n - m - 1;
    if (n > grain && right > 0) {
      // The two sides own disjoint ranges of the index array and of the blocks.
      auto side = [&](int k) {
        if (k == 0) build_one_point(b, point, a, m, slot + 1, child, grain);
        else build_one_point(b, point, a + m + 1, right, slot + 1 + m, child, grain);
      };
      run_tasks(2, 2, side);
      return;
    }
    build_one_point(b, point, a, m, slot + 1, child, grain);
    if (right == 0) return;
    a += m + 1;
    n = right;
    slot += 1 + m;
    dim = child;
  }
}

namespace {

// The whole input one point: the order each node's sort leaves its range in depends only on the
// range's length, and the tree's ranges have at most two lengths at each depth. So each length's
// order is made once, as a permutation (entry j of the sorted range is entry order[j] of the
// range before), from the orders of the two halves the sort recurses into, and every node then
// gathers its range through it: a pass per depth in place of a sort per node.
const int MAX_ORDERS = 512;
struct equal_orders {
  int count;
  ptrdiff_t size[MAX_ORDERS];  // ascending, each >= 2
  size_t at[MAX_ORDERS];       // where its order starts in `block`
  int32_t *block;
};

const int32_t *order_of(const equal_orders &o, ptrdiff_t n) {
  const ptrdiff_t *p = std::lower_bound(o.size, o.size + o.count, n);
  KD_ASSERT(p != o.size + o.count && *p == n);
  return o.block + o.at[p - o.size];
}

// Adds n to the sizes (kept ascending, no repeats); false when the table is full.
bool add_size(equal_orders &o, ptrdiff_t n) {
  if (n < 2) return true;
  ptrdiff_t *p = std::lower_bound(o.size, o.size + o.count, n);
  if (p != o.size + o.count && *p == n) return true;
  if (o.count == MAX_ORDERS) return false;
  std::copy_backward(p, o.size + o.count, o.size + o.count + 1);
  *p = n;
  o.count++;
  return true;
}

// The lengths of the tree's ranges over n rows, then the lengths the sort of each recurses into;
// their orders, shortest first. False when the memory cannot be had (or the table is full).
bool make_orders(equal_orders &o, ptrdiff_t n) {
  o.count = 0;
  o.block = NULL;
  ptrdiff_t lo = n, hi = n;  // the lengths at one depth lie in [lo, hi], hi - lo <= 1
  while (hi >= 2) {
    for (ptrdiff_t s = lo; s <= hi; s++)
      if (!add_size(o, s)) return false;
    ptrdiff_t nlo = lo - lo / 2 - 1, nhi = hi / 2;
    lo = nlo;
    hi = nhi;
  }
  // The sort of a range of s splits it after (s + 1) / 2 entries; closed under that, longest
  // first, so that every added length is visited too.
  for (int k = o.count - 1; k >= 0; k--) {
    ptrdiff_t s = o.size[k];
    int before = o.count;
    if (!add_size(o, (s + 1) / 2) || !add_size(o, s / 2)) return false;
    k += o.count - before;  // the lengths added stand below k; k itself moved up by as many
  }
  size_t total = 0;
  for (int k = 0; k < o.count; k++) {
    o.at[k] = total;
    total += (size_t)o.size[k];
  }
  o.block = (int32_t *)malloc(sizeof(int32_t) * total);
  if (o.block == NULL) return false;
  for (int k = 0; k < o.count; k++) {
    const ptrdiff_t s = o.size[k], c = (s + 1) / 2;
    int32_t *e = o.block + o.at[k];
    // Reversed, then each part sorted: entry j < c is entry s-1-E_c[j] of the range before,
    // entry j >= c is entry s-1-(c+E_{s-c}[j-c]).
    const int32_t *first = c >= 2 ? order_of(o, c) : NULL;
    const int32_t *second = s - c >= 2 ? order_of(o, s - c) : NULL;
    for (ptrdiff_t j = 0; j < c; j++) e[j] = (int32_t)(s - 1 - (first ? first[j] : 0));
    for (ptrdiff_t j = c; j < s; j++) e[j] = (int32_t)(s - 1 - c - (second ? second[j - c] : 0));
  }
  return true;
}

// The subtree over positions [a, a+n), whose rows stand in buf[p]; its sorted range goes to
// buf[p ^ 1], the children's input. buf[0] is the index array, where each node's row ends.
void build_by_orders(build &b, const equal_orders &o, int32_t *const buf[2], int p,
                     const double *point, ptrdiff_t a, ptrdiff_t n, ptrdiff_t slot, int dim,
                     ptrdiff_t grain) {
  for (;;) {
    KD_ASSERT(n >= 1 && a >= 0 && a + n <= b.count);
    const int32_t *in = buf[p];
    if (n == 1) {
      b.index[a] = in[a];
      emit_row(b, point, in[a], slot, dim, 1);
      return;
    }
    int32_t *out = buf[p ^ 1];
    const int32_t *e = order_of(o, n);
    for (ptrdiff_t k = 0; k < n; k++) out[a + k] = in[a + e[k]];
    ptrdiff_t m = n / 2, right = n - m - 1;
    b.index[a + m] = out[a + m];
    emit_row(b, point, out[a + m], slot, dim, n);
    int child = (dim + 1) % b.dims;
    p ^= 1;
    if (n > grain && right > 0) {
      auto side = [&](int k) {
        if (k == 0) build_by_orders(b, o, buf, p, point, a, m, slot + 1, child, grain);
        else build_by_orders(b, o, buf, p, point, a + m + 1, right, slot + 1 + m, child, grain);
      };
      run_tasks(2, 2, side);
      return;
    }
    build_by_orders(b, o, buf, p, point, a, m, slot + 1, child, grain);
    if (right == 0) return;
    a += m + 1;
    n = right;
    slot += 1 + m;
    dim = child;
  }
}

}  // namespace

bool build_input_by_orders(build &b, const double *point, int dim, ptrdiff_t grain) {
  equal_orders *o = (equal_orders *)malloc(sizeof(equal_orders));
  int32_t *spare = (int32_t *)malloc(sizeof(int32_t) * (size_t)b.count);
  bool ok = o != NULL && spare != NULL && make_orders(*o, b.count);
  if (ok) {
    int32_t *const buf[2] = {(int32_t *)b.index, spare};
    build_by_orders(b, *o, buf, 0, point, 0, b.count, 0, dim, grain);
  }
  if (o != NULL) free(o->block);
  free(o);
  free(spare);
  return ok;
}

}  // namespace kdbuild
