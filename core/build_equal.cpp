// Subtrees whose rows are all one point. Every comparison of the sort below such a range is
// false (each key equals every pivot), so the plain build's subtree depends only on the order
// of its rows: each node's sort reverses its range and splits it after the first ceil(n/2)
// entries, recursively (equal_sort). Such subtrees are built on the index array alone, as the
// plain build does, without working records, key gathering or duplicate flags. Bits, not
// values, decide "one point": +0.0 and -0.0 compare equal but are stored as given, and a NaN
// is left to the general path.
#include <math.h>
#include <string.h>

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

bool range_one_point(const build &b, const unsigned char *src, ptrdiff_t a, ptrdiff_t n) {
  const layout &l = b.lay;
  unsigned char *base = (unsigned char *)src;
  const double *first = coords(base, l, a);
  for (ptrdiff_t k = a + 1; k < a + n; k++)
    if (!same_bits(coords(base, l, k), first, l.dims)) return false;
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

}  // namespace kdbuild
