// Construction of the search index (see index.h).
//
// Every cell is split at its median on the coordinate of widest spread of its box: the median
// key by a selection over a copy of the keys, then one pass that moves the rows into the other
// pair of buffers (coordinates, ranks), the left half from the cell's start and the right half
// from its middle, so a cell's points stay together and the buckets end up as runs of memory.
// The top levels go level by level (with fewer cells than threads, each cell's passes in parts
// on all of them); below, each cell small enough for the caches is split all the way down by
// one task. A cell's split depends only on its own points, so the index is the same for every
// thread count.
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "index.h"
#include "workers.h"

namespace {

struct index_work {
  kd_index *x;
  double *coords[2];
  unsigned int *rank[2];
  double *keys;   // count: scratch for the selection of a median
  double *boxes;  // per split cell: 2 * dims doubles, least coordinates first
  int cells;      // split cells: 2^depth - 1
  bool sampled;   // medians from a sample where it pays (sampled_median), else over every key
};

// The points [lo, hi) of cell j (counted from 0 at the left) of `level`.
void cell_range(int count, int level, int j, int *lo, int *hi) {
  int a = 0, b = count;
  for (int bit = level - 1; bit >= 0; bit--) {
    int mid = a + (b - a) / 2;
    if ((j >> bit) & 1)
      a = mid;
    else
      b = mid;
  }
  *lo = a;
  *hi = b;
}

// The coordinate of widest spread of a cell's box, the first among equal spreads. A spread is
// NaN only on a coordinate that is the same infinity everywhere, and never the widest.
int widest(const double *box, int dims) {
  int best = 0;
  double spread = -1.0;
  for (int c = 0; c < dims; c++) {
    double s = box[dims + c] - box[c];
    if (s > spread) {
      spread = s;
      best = c;
    }
  }
  return best;
}

// Moves row `k` of src to row `to` of dst with its rank.
template <int D>
inline void move_row(const double *src, const unsigned int *src_rank, int k, double *dst,
                     unsigned int *dst_rank, int to, int dims) {
  const int n = D > 0 ? D : dims;
  for (int c = 0; c < n; c++) dst[(ptrdiff_t)to * n + c] = src[(ptrdiff_t)k * n + c];
  dst_rank[to] = src_rank[k];
}

// The halves of a cell: rows with keys below the median go left, above it right, and rows at
// the median fill the left half to its m rows in the order met, the rest going right. This
// moves the rows [k0, k1) of the cell, writing the left ones from `left` on and the right ones
// from `right` on, with `ties` rows at the median still to go left; the least and greatest
// keys sent each way come back in *lmax and *rmin. A pass over the whole cell is one call;
// parts of it can be moved at once when each starts where the parts before it end.
template <int D>
void partition_rows(const double *src, const unsigned int *src_rank, double *dst,
                    unsigned int *dst_rank, int k0, int k1, int left, int right, int ties,
                    int dims, int dim, double median, double *lmax, double *rmin) {
  double lm = -INFINITY, rm = INFINITY;
  for (int k = k0; k < k1; k++) {
    double v = src[(ptrdiff_t)k * (D > 0 ? D : dims) + dim];
    bool go_left = v < median || (v == median && ties > 0);
    if (go_left) {
      if (!(v < median)) ties--;
      lm = v > lm ? v : lm;
      move_row<D>(src, src_rank, k, dst, dst_rank, left++, dims);
    } else {
      rm = v < rm ? v : rm;
      move_row<D>(src, src_rank, k, dst, dst_rank, right++, dims);
    }
  }
  *lmax = lm;
  *rmin = rm;
}

void partition_part(const double *src, const unsigned int *src_rank, double *dst,
                    unsigned int *dst_rank, int k0, int k1, int left, int right, int ties,
                    int dims, int dim, double median, double *lmax, double *rmin) {
  with_dims(dims, [&](auto d) {
    partition_rows<decltype(d)::value>(src, src_rank, dst, dst_rank, k0, k1, left, right, ties,
                                       dims, dim, median, lmax, rmin);
  });
}

// Parts a large cell's passes are cut into, on several threads; the result does not depend on
// the cut (see partition_rows).
const int MAX_PARTS = 64;

// The m-th least of keys[0, n) (reordered) and how many keys are less than it (all of them
// in keys[0, m) after the selection).
void plain_median(double *keys, int n, int m, double *median, int *below) {
  std::nth_element(keys, keys + m, keys + n);
  *median = keys[m];
  int b = 0;
  for (int k = 0; k < m; k++) b += keys[k] < *median;
  *below = b;
}

// Cells of fewer points select over all their keys: the sample's costs would not pay.
const int SAMPLED_POINTS = 1024;

// A fixed mix of a sample's number into a position within its stratum, so that sampled rows
// do not follow a period of the data, the same on every run.
inline unsigned int mix(unsigned int v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  return v ^ (v >> 16);
}

// The median of the n keys coordinate `dim` of the rows at src holds, as plain_median gives it,
// without a copy of every key and the mispredicted branches of a selection over all of them:
// two bounds from a sorted sample that the m-th key lies between with high probability, one
// pass without branches counting the keys below the lower bound and gathering those between
// the bounds into keys, and a selection over these. False (nothing found) when the m-th key
// lies outside the bounds; the caller then selects over every key.
bool sampled_median(const double *src, int dims, int dim, int n, int m, double *keys,
                    double *median, int *below) {
  if (n < SAMPLED_POINTS) return false;
  // About n^(2/3) / 2 samples (after Floyd and Rivest; at most MAX_SAMPLES, on the stack),
  // bounds about 2.5 standard deviations of the sample's rank of the median either side of it.
  const int MAX_SAMPLES = 4096;
  const int s = std::min(MAX_SAMPLES, std::max(64, (int)(0.5 * cbrt((double)n) * cbrt((double)n))));
  const int gap = (int)(1.25 * sqrt((double)s)) + 1;
  double sample[MAX_SAMPLES];
  for (int i = 0; i < s; i++) {
    int start = (int)((long long)i * n / s), size = (int)((long long)(i + 1) * n / s) - start;
    sample[i] = src[(ptrdiff_t)(start + (int)(mix((unsigned int)i) % (unsigned int)size)) * dims + dim];
  }
  std::sort(sample, sample + s);
  const int at = (int)((long long)m * s / n);
  const double a = sample[std::max(0, at - gap)], b = sample[std::min(s - 1, at + gap)];
  int less = 0, between = 0;
  for (int k = 0; k < n; k++) {
    double v = src[(ptrdiff_t)k * dims + dim];
    less += v < a;
    keys[between] = v;
    between += (v >= a) & (v <= b);
  }
  if (m < less || m >= less + between) return false;
  double found;
  int found_below;
  plain_median(keys, between, m - less, &found, &found_below);
  *median = found;
  *below = less + found_below;
  return true;
}

// Splits cell i over [lo, hi) of the buffers `from` into the same places of the others, and
// gives its halves their boxes: the cell's box cut at lo_cut and hi_cut. A box holds the
// cell's points but may be wider than their extent; it only chooses the split coordinate.
// With threads > 1 the passes over the rows run in parts on that many threads.
void split_cell(const index_work &w, int from, int i, int lo, int hi, int threads = 1) {
  const int dims = w.x->dims;
  KD_ASSERT(lo >= 0 && hi - lo >= 2 && hi <= w.x->count && i < w.cells);
  const double *src = w.coords[from] + (ptrdiff_t)lo * dims;
  const unsigned int *src_rank = w.rank[from] + lo;
  double *dst = w.coords[1 - from] + (ptrdiff_t)lo * dims;
  unsigned int *dst_rank = w.rank[1 - from] + lo;
  const int n = hi - lo, m = n / 2;
  const double *box = w.boxes + (size_t)i * 2 * (size_t)dims;
  const int dim = widest(box, dims);
  double *keys = w.keys + lo;
  const int parts = threads > 1 ? std::min(MAX_PARTS, 4 * threads) : 1;
  // The median: the m-th least key, and the `below` keys less than it. Which selection finds
  // it changes nothing: the value is the same (but for the sign of a zero, which no comparison
  // sees) and so is the count.
  double median;
  int below;
  if (parts > 1 || !w.sampled || !sampled_median(src, dims, dim, n, m, keys, &median, &below)) {
    run_pieces(threads, parts, 0, n, [&](int, ptrdiff_t k0, ptrdiff_t k1) {
      for (ptrdiff_t k = k0; k < k1; k++) keys[k] = src[k * dims + dim];
    });
    plain_median(keys, n, m, &median, &below);
  }
  // Each part's rows below and at the median (from the rows themselves: the keys have moved),
  // then where its rows go and how many of its ties go left.
  int less[MAX_PARTS], equal[MAX_PARTS], left[MAX_PARTS], right[MAX_PARTS], ties[MAX_PARTS];
  double lmax[MAX_PARTS], rmin[MAX_PARTS];
  if (parts == 1) {
    left[0] = 0, right[0] = m, ties[0] = m - below;
  } else {
    run_pieces(threads, parts, 0, n, [&](int p, ptrdiff_t k0, ptrdiff_t k1) {
      int l = 0, e = 0;
      for (ptrdiff_t k = k0; k < k1; k++) {
        double v = src[k * dims + dim];
        l += v < median;
        e += v == median;
      }
      less[p] = l;
      equal[p] = e;
    });
    int quota = m - below, at_left = 0, at_right = m;
    for (int p = 0; p < parts; p++) {
      int size = (int)(piece_start(n, p + 1, parts) - piece_start(n, p, parts));
      ties[p] = std::min(equal[p], quota);
      quota -= ties[p];
      left[p] = at_left;
      right[p] = at_right;
      at_left += less[p] + ties[p];
      at_right += size - less[p] - ties[p];
    }
    KD_ASSERT(quota == 0 && at_left == m && at_right == n);  // every row has its place
  }
  run_pieces(threads, parts, 0, n, [&](int p, ptrdiff_t k0, ptrdiff_t k1) {
    partition_part(src, src_rank, dst, dst_rank, (int)k0, (int)k1, left[p], right[p], ties[p],
                   dims, dim, median, &lmax[p], &rmin[p]);
  });
  double lo_cut = lmax[0], hi_cut = rmin[0];
  for (int p = 1; p < parts; p++) {
    lo_cut = lmax[p] > lo_cut ? lmax[p] : lo_cut;
    hi_cut = rmin[p] < hi_cut ? rmin[p] : hi_cut;
  }
  KD_ASSERT(lo_cut <= hi_cut);
  w.x->splits[i] = kd_split{lo_cut, hi_cut, dim};
  if (2 * i + 2 < w.cells) {
    double *lbox = w.boxes + (size_t)(2 * i + 1) * 2 * (size_t)dims;
    double *rbox = lbox + 2 * (size_t)dims;
    memcpy(lbox, box, sizeof(double) * 2 * dims);
    memcpy(rbox, box, sizeof(double) * 2 * dims);
    lbox[dims + dim] = lo_cut;
    rbox[dim] = hi_cut;
  }
}

// Cell i at `level` and every cell below it, depth first: a cell small enough for the caches
// is split all the way down while its points are there.
void split_below(const index_work &w, int i, int lo, int hi, int level) {
  if (level == w.x->depth) return;
  split_cell(w, level % 2, i, lo, hi);
  int mid = lo + (hi - lo) / 2;
  split_below(w, 2 * i + 1, lo, mid, level + 1);
  split_below(w, 2 * i + 2, mid, hi, level + 1);
}

// Cells of at most this many points are split depth first by one task.
const int LOCAL_POINTS = 1 << 14;

// Greatest rank of each bucket, then of every cell above from its halves.
void fill_max_rank(kd_index *x, int threads) {
  const int depth = x->depth, buckets = 1 << depth, first = buckets - 1;
  auto bucket = [x, first, depth](int j) {
    int lo, hi;
    cell_range(x->count, depth, j, &lo, &hi);
    unsigned int m = 0;
    for (int k = lo; k < hi; k++) m = x->rank[k] > m ? x->rank[k] : m;
    x->max_rank[first + j] = m;
  };
  run_tasks(threads, buckets, bucket);
  for (int i = first - 1; i >= 0; i--) {
    unsigned int a = x->max_rank[2 * i + 1], b = x->max_rank[2 * i + 2];
    x->max_rank[i] = a > b ? a : b;
  }
}

// What the index keeps of each point's record, read in one pass over the records in index
// order (one cache miss a point, so not twice): the split coordinate of each point (x->split,
// when allocated) and the least tree row of each split cell (x->min_row, when allocated; not of
// the buckets, which a walk reads anyway). The k-NN lower-row rule skips a cell whose rows all
// come after the top's among equal distances; kept with the index, since a batch would
// otherwise read every point's record to make them, at most 4 bytes for 16 points.
void fill_from_records(kd_index *x, const node *nodes, int threads) {
  const int depth = x->depth;
  const int level = depth > 0 ? depth - 1 : 0;  // the lowest split level (or the one bucket)
  const int lowest = (1 << level) - 1;          // its first cell
  unsigned int *min_row = depth > 0 ? x->min_row : NULL;
  unsigned char *split = x->split;
  auto cell = [x, nodes, lowest, level, min_row, split](int j) {
    int lo, hi;
    cell_range(x->count, level, j, &lo, &hi);
    unsigned int m = UINT_MAX;
    for (int k = lo; k < hi; k++) {
      const node &r = nodes[x->rank[k]];
      m = std::min(m, r.idx);
      if (split != NULL) split[k] = (unsigned char)r.dim;
    }
    if (min_row != NULL) min_row[lowest + j] = m;
  };
  run_tasks(threads, 1 << level, cell);
  if (min_row != NULL)
    for (int i = lowest - 1; i >= 0; i--) min_row[i] = std::min(min_row[2 * i + 1], min_row[2 * i + 2]);
}

// Fewest split levels that leave at most KD_INDEX_BUCKET points in a bucket.
int depth_for(int count) {
  int depth = 0;
  while (((long long)count + (1ll << depth) - 1) >> depth > KD_INDEX_BUCKET) depth++;
  return depth;
}

}  // namespace

// The ranks are a permutation, so the parts write disjoint records.
void point_records_at_index(const kd_index *x, node *nodes) {
  const int threads = worker_count((size_t)x->rows, 1 << 16);
  for_pieces(threads, 0, x->rows, [x, nodes](int, ptrdiff_t j0, ptrdiff_t j1) {
    for (ptrdiff_t j = j0; j < j1; j++) nodes[x->rank[j]].value = x->coords + j * x->dims;
  });
}

void free_index(kd_index *x) {
  if (x == NULL) return;
  free(x->coords);
  free(x->rank);
  free(x->split);
  free(x->splits);
  free(x->max_rank);
  free(x->min_row);
  free(x->box);
  free(x);
}

// The least and greatest finite coordinate of columns [c0, c0 + w) over some rows.
const int SPREAD_COLUMNS = 16;
struct column_bounds {
  double mn[SPREAD_COLUMNS], mx[SPREAD_COLUMNS];
};

void bound_columns(const double *values, int dims, int c0, int w, int from, int to,
                   column_bounds *out) {
  for (int j = 0; j < w; j++) out->mn[j] = INFINITY, out->mx[j] = -INFINITY;
  for (int k = from; k < to; k++) {
    const double *row = values + (ptrdiff_t)k * dims + c0;
    for (int j = 0; j < w; j++) {
      double v = row[j];
      if (isinf(v)) continue;
      out->mn[j] = v < out->mn[j] ? v : out->mn[j];
      out->mx[j] = v > out->mx[j] ? v : out->mx[j];
    }
  }
}

bool index_pays(const double *values, int count, int dims, bool has_nan) {
  if (has_nan) return true;
  if (count <= 2 * KD_INDEX_BUCKET || dims < 2) return false;
  // Spreads over the finite coordinates; an infinite one says nothing of the cells' shapes.
  // One pass over the rows in parts on several threads, a few columns at a time: every tree
  // built pays for it, so it must not be the serial part of construction.
  const int PARTS = 64;
  int threads = worker_count((size_t)count, (size_t)1 << 16);
  int parts = threads > 1 ? std::min(4 * threads, PARTS) : 1;
  column_bounds bounds[PARTS];
  double least = INFINITY, most = 0.0;
  for (int c0 = 0; c0 < dims; c0 += SPREAD_COLUMNS) {
    int w = std::min(SPREAD_COLUMNS, dims - c0);
    run_pieces(threads, parts, 0, count, [&](int t, ptrdiff_t from, ptrdiff_t to) {
      bound_columns(values, dims, c0, w, (int)from, (int)to, &bounds[t]);
    });
    for (int j = 0; j < w; j++) {
      double mn = INFINITY, mx = -INFINITY;
      for (int t = 0; t < parts; t++) {
        mn = bounds[t].mn[j] < mn ? bounds[t].mn[j] : mn;
        mx = bounds[t].mx[j] > mx ? bounds[t].mx[j] : mx;
      }
      double s = mx >= mn ? mx - mn : 0.0;
      least = s < least ? s : least;
      most = s > most ? s : most;
    }
  }
  return most > 4.0 * least;
}

kd_index *build_index(const node *nodes, int count, int dims) {
  return build_index_with(nodes, count, dims, true);
}

kd_index *build_index_with(const node *nodes, int count, int dims, bool sampled) {
  kd_index *x = (kd_index *)calloc(1, sizeof(kd_index));
  if (x == NULL) return NULL;
  int indexed = 0;
  for (int k = 0; k < count; k++) indexed += !row_has_nan(nodes[k].value, dims);
  x->rows = count;
  x->count = indexed;
  x->dims = dims;
  x->depth = depth_for(indexed);
  KD_ASSERT(count >= 1 && dims >= 1);
  const size_t n = (size_t)indexed, d = (size_t)dims, cells = ((size_t)2 << x->depth) - 1;
  const size_t all = (size_t)count;  // the NaN rows after the indexed points
  index_work w = {x, {NULL, NULL}, {NULL, NULL}, NULL, NULL, (int)(cells / 2), sampled};
  // Sizes fit a size_t: the tree's own blocks of count * dims doubles were allocated.
  w.coords[0] = (double *)malloc(sizeof(double) * (all * d + 1));
  w.rank[0] = (unsigned int *)malloc(sizeof(unsigned int) * (all + 1));
  x->splits = (kd_split *)malloc(sizeof(kd_split) * (cells / 2) + 1);
  x->max_rank = (unsigned int *)malloc(sizeof(unsigned int) * cells);
  x->box = (double *)malloc(sizeof(double) * 2 * d);
  if (x->depth > 0) {
    w.coords[1] = (double *)malloc(sizeof(double) * all * d);
    w.rank[1] = (unsigned int *)malloc(sizeof(unsigned int) * all);
    w.keys = (double *)malloc(sizeof(double) * n);
    w.boxes = (double *)malloc(sizeof(double) * 2 * d * (cells / 2));
  }
  bool ok = w.coords[0] && w.rank[0] && x->splits && x->max_rank && x->box &&
            (x->depth == 0 || (w.coords[1] && w.rank[1] && w.keys && w.boxes));
  if (!ok) {
    for (int b = 0; b < 2; b++) {
      free(w.coords[b]);
      free(w.rank[b]);
    }
    free(w.keys);
    free(w.boxes);
    free_index(x);
    return NULL;
  }
  // The splits move only the indexed points [0, n); the NaN rows stay at [n, count) of both
  // buffers.
  // Without NaN rows (the common case) every row stays where it is: no second test.
  const bool all_indexed = indexed == count;
  for (int k = 0, at = 0, nan_at = indexed; k < count; k++) {
    const double *p = nodes[k].value;
    int to = all_indexed ? k : row_has_nan(p, dims) ? nan_at++ : at++;
    memcpy(w.coords[0] + (size_t)to * d, p, sizeof(double) * d);
    w.rank[0][to] = (unsigned int)k;
    if (to >= indexed && x->depth > 0) {
      memcpy(w.coords[1] + (size_t)to * d, p, sizeof(double) * d);
      w.rank[1][to] = (unsigned int)k;
    }
  }
  for (int c = 0; c < dims; c++) {
    double mn = INFINITY, mx = -INFINITY;
    for (size_t k = 0; k < n; k++) {
      double v = w.coords[0][k * d + c];
      mn = v < mn ? v : mn;
      mx = v > mx ? v : mx;
    }
    x->box[c] = mn;
    x->box[dims + c] = mx;
  }
  if (x->depth > 0) memcpy(w.boxes, x->box, sizeof(double) * 2 * d);
  // Level by level while the cells are large (each level one pass over the points, its cells
  // as tasks), then each cell with everything below it as one task.
  int threads = worker_count(n, 1 << 15);
  int level = 0;
  for (; level < x->depth; level++) {
    const int from = level % 2, first = (1 << level) - 1;
    bool local = (x->count >> level) <= LOCAL_POINTS || (1 << level) >= 16 * threads;
    if (!local && (1 << level) < threads) {
      // Fewer cells than threads: one cell at a time, each pass over its rows in parts.
      for (int j = 0; j < 1 << level; j++) {
        int lo, hi;
        cell_range(x->count, level, j, &lo, &hi);
        split_cell(w, from, first + j, lo, hi, threads);
      }
      continue;
    }
    auto split = [&w, from, first, level, local](int j) {
      int lo, hi;
      cell_range(w.x->count, level, j, &lo, &hi);
      if (local)
        split_below(w, first + j, lo, hi, level);
      else
        split_cell(w, from, first + j, lo, hi);
    };
    run_tasks(threads, 1 << level, split);
    if (local) break;
  }
  const int last = x->depth % 2;
  x->coords = w.coords[last];
  x->rank = w.rank[last];
  free(w.coords[1 - last]);
  free(w.rank[1 - last]);
  free(w.keys);
  free(w.boxes);
  fill_max_rank(x, threads);
  x->min_row = (unsigned int *)malloc(sizeof(unsigned int) * (cells / 2 + 1));
  // Missing memory only costs the range search a visit to the record.
  if (dims <= 256) x->split = (unsigned char *)malloc(n + 1);
  fill_from_records(x, nodes, threads);
  return x;
}
