// Construction of the search index (see index.h).
//
// Data often comes sorted on a coordinate (time stamps, scan lines), so where the host's rows
// stand in order on the root cell's split coordinate (the tree's rows being 0 .. count-1, none
// holding NaN) the points start in that order; else in the tree's pre-order, whose first
// splits the index's often repeat. A cell whose points already stand in order on its split
// coordinate is split where it stands, at its middle, with nothing selected or moved, and so
// are its halves while they split on that coordinate. Every other cell is split at its median on the coordinate
// of widest spread of its box: the median key by a selection, then one pass that moves the
// points into the other pair of buffers (coordinates, ids), the left half from the cell's start
// and the right half from its middle. That pass is stable, so an order on another coordinate
// survives it. Each point carries an id (its row, or its rank in the pre-order start) through
// the moves; ranks, split coordinates and least rows are looked up from the ids once, at the
// end, in index order, where a lookup per level or per point in the records would miss the
// caches every time.
//
// The top levels go level by level (with fewer cells than threads, each cell's passes in parts
// on all of them); below, each cell small enough for the caches is split all the way down by
// one task. A cell's split depends only on its own points, and the parts of a pass write where
// the whole pass would, so the index is the same for every thread count.
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "index.h"
#include "platform.h"
#include "workers.h"

namespace {

struct index_work {
  kd_index *x;
  double *coords[2];
  unsigned int *id[2];    // each point's row (row-order start) or rank (pre-order start)
  double *keys;           // count: scratch for the selection of a median
  double *boxes;          // per split cell: 2 * dims doubles, least coordinates first
  unsigned char *buf;     // per cell, buckets too: which pair of buffers holds its points
  int *ordered;           // per cell: a coordinate its points are known to stand in order on,
                          // or -1
  unsigned char *fresh;   // per cell, buckets too: its points have not moved from the row-order
                          // start, so each one's id is its place, not yet written in id[0]
                          // (null: every id written)
  int cells;              // split cells: 2^depth - 1
  bool sampled;           // medians from a sample where it pays (sampled_median) and by
                          // select_median, else by plain_median over every key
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

// The halves of a cell: points with keys below the median go left, above it right, and points
// at the median fill the left half to its m points in the order met, the rest going right. This
// moves the points [k0, k1) of the cell, writing the left ones from `left` on and the right ones
// from `right` on, with `ties` points at the median still to go left; the greatest key sent left
// and the least sent right come back in *lmax and *rmin (the first met among equal keys). A
// pass over the whole cell is one call; parts of it can be moved at once when each starts where
// the parts before it end. Without branches on the keys: on most data a side is as likely as
// the other, and a mispredicted branch a point would cost more than the move.
template <int D>
void partition_rows(const double *src, const unsigned int *src_id, double *dst,
                    unsigned int *dst_id, int k0, int k1, int left, int right, int ties,
                    int dims, int dim, double median, double *lmax, double *rmin) {
  const int n = D > 0 ? D : dims;
  double lm = -INFINITY, rm = INFINITY;
  for (int k = k0; k < k1; k++) {
    const double *p = src + (ptrdiff_t)k * n;
    const double v = p[dim];
    const int take = (v == median) & (ties > 0);
    const int go_left = (v < median) | take;
    ties -= take;
    const int to = go_left ? left : right;
    left += go_left;
    right += 1 - go_left;
    // Selections through memory rather than on the flag: the compiler keeps them branch-free.
    const double as_left[2] = {-INFINITY, v}, as_right[2] = {v, INFINITY};
    lm = as_left[go_left] > lm ? as_left[go_left] : lm;
    rm = as_right[go_left] < rm ? as_right[go_left] : rm;
    double *q = dst + (ptrdiff_t)to * n;
    for (int c = 0; c < n; c++) q[c] = p[c];
    dst_id[to] = src_id[k];
  }
  *lmax = lm;
  *rmin = rm;
}

void partition_part(const double *src, const unsigned int *src_id, double *dst,
                    unsigned int *dst_id, int k0, int k1, int left, int right, int ties,
                    int dims, int dim, double median, double *lmax, double *rmin) {
  with_dims(dims, [&](auto d) {
    partition_rows<decltype(d)::value>(src, src_id, dst, dst_id, k0, k1, left, right, ties, dims,
                                       dim, median, lmax, rmin);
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

// Moves the keys of [lo, hi) that `before` says come before the pivot to the front; where they
// end. Every key is written whichever side it takes, so no branch depends on a key: on unordered
// keys one would mispredict every other time.
template <typename Before>
inline int move_before(double *keys, int lo, int hi, Before before) {
  int i = lo;
  for (int j = lo; j < hi; j++) {
    const double v = keys[j];
    const int b = before(v);
    keys[j] = keys[i];
    keys[i] = v;
    i += b;
  }
  return i;
}

// plain_median's answer by a quickselect: keys below the pivot to the front, then those equal to
// it, so that ties end the search at once. Where the pivots keep falling badly, or few keys are
// left, the rest goes to plain_median.
void select_median(double *keys, int n, int m, double *median, int *below) {
  int lo = 0, hi = n;  // the m-th least lies in [lo, hi); the keys before lo are less than it
  for (int rounds = 0; hi - lo > 32 && rounds < 64; rounds++) {
    double a = keys[lo], b = keys[lo + (hi - lo) / 2], c = keys[hi - 1];
    double pivot = a < b ? (b < c ? b : a < c ? c : a) : (a < c ? a : b < c ? c : b);
    int less = move_before(keys, lo, hi, [pivot](double v) { return v < pivot; });
    if (m < less) {
      hi = less;
      continue;
    }
    int equal = move_before(keys, less, hi, [pivot](double v) { return !(pivot < v); });
    if (m < equal) {
      *median = pivot;
      *below = less;
      return;
    }
    lo = equal;
  }
  int rest;
  plain_median(keys + lo, hi - lo, m - lo, median, &rest);
  *below = lo + rest;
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

// Parts a long pass is cut into on several threads: a number that depends on the length alone,
// so that whatever a pass combines from its parts is the same for every thread count.
int parts_of(ptrdiff_t n) { return (int)std::min<ptrdiff_t>(MAX_PARTS, n / 16384 + 1); }

// The median of the n keys coordinate `dim` of the rows at src holds, as plain_median gives it,
// without a copy of every key and the mispredicted branches of a selection over all of them:
// two bounds from a sorted sample that the m-th key lies between with high probability, one
// pass without branches counting the keys below the lower bound and gathering those between
// the bounds into keys (with threads > 1 in parts, each gathering into its own stretch, then
// closed up in order), and a selection over these. False (nothing found) when the m-th key
// lies outside the bounds; the caller then selects over every key.
bool sampled_median(const double *src, int dims, int dim, int n, int m, double *keys,
                    double *median, int *below, int threads) {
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
  const int parts = threads > 1 ? parts_of(n) : 1;
  int less_in[MAX_PARTS], between_in[MAX_PARTS];
  run_pieces(threads, parts, 0, n, [&](int p, ptrdiff_t k0, ptrdiff_t k1) {
    double *out = keys + k0;
    int l = 0, in = 0;
    for (ptrdiff_t k = k0; k < k1; k++) {
      double v = src[k * dims + dim];
      l += v < a;
      out[in] = v;
      in += (v >= a) & (v <= b);
    }
    less_in[p] = l;
    between_in[p] = in;
  });
  int less = 0, between = 0;
  for (int p = 0; p < parts; p++) {
    less += less_in[p];
    if (p > 0)
      memmove(keys + between, keys + piece_start(n, p, parts), sizeof(double) * between_in[p]);
    between += between_in[p];
  }
  if (m < less || m >= less + between) return false;
  double found;
  int found_below;
  select_median(keys, between, m - less, &found, &found_below);
  *median = found;
  *below = less + found_below;
  return true;
}

// Whether the keys on `dim` of the n points at src stand in non-decreasing order. On random data
// the first few keys say no.
bool in_order(const double *src, int dims, int dim, int n, int threads) {
  if (threads <= 1 || n < (1 << 16)) {
    for (int k = 1; k < n; k++)
      if (src[(ptrdiff_t)k * dims + dim] < src[(ptrdiff_t)(k - 1) * dims + dim]) return false;
    return true;
  }
  std::atomic<bool> out_of_order(false);
  run_pieces(threads, parts_of(n), 0, n, [&](int, ptrdiff_t k0, ptrdiff_t k1) {
    for (ptrdiff_t k = std::max<ptrdiff_t>(k0, 1); k < k1; k++) {
      if (src[k * dims + dim] < src[(k - 1) * dims + dim]) {
        out_of_order.store(true, std::memory_order_relaxed);
        return;
      }
      if ((k & 4095) == 0 && out_of_order.load(std::memory_order_relaxed)) return;
    }
  });
  return !out_of_order.load(std::memory_order_relaxed);
}

// Moves cell i's points [0, n) at src into dst, split at the median on `dim`, on `threads`
// threads; the cut keys come back in *lo_cut and *hi_cut.
void partition_cell(const index_work &w, const double *src, const unsigned int *src_id,
                    double *dst, unsigned int *dst_id, double *keys, int n, int dim, int threads,
                    double *lo_cut, double *hi_cut) {
  const int dims = w.x->dims, m = n / 2;
  const int parts = threads > 1 ? parts_of(n) : 1;
  // The median: the m-th least key, and the `below` keys less than it. Which selection finds
  // it changes nothing: the value is the same (but for the sign of a zero, which no comparison
  // sees) and so is the count.
  double median;
  int below;
  if (!w.sampled || !sampled_median(src, dims, dim, n, m, keys, &median, &below, threads)) {
    run_pieces(threads, parts, 0, n, [&](int, ptrdiff_t k0, ptrdiff_t k1) {
      for (ptrdiff_t k = k0; k < k1; k++) keys[k] = src[k * dims + dim];
    });
    if (w.sampled)
      select_median(keys, n, m, &median, &below);
    else
      plain_median(keys, n, m, &median, &below);
  }
  // Each part's points below and at the median (from the points themselves: the keys have
  // moved), then where its points go and how many of its ties go left.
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
    KD_ASSERT(quota == 0 && at_left == m && at_right == n);  // every point has its place
  }
  run_pieces(threads, parts, 0, n, [&](int p, ptrdiff_t k0, ptrdiff_t k1) {
    partition_part(src, src_id, dst, dst_id, (int)k0, (int)k1, left[p], right[p], ties[p], dims,
                   dim, median, &lmax[p], &rmin[p]);
  });
  double lc = lmax[0], hc = rmin[0];
  for (int p = 1; p < parts; p++) {
    lc = lmax[p] > lc ? lmax[p] : lc;
    hc = rmin[p] < hc ? rmin[p] : hc;
  }
  *lo_cut = lc;
  *hi_cut = hc;
}

// Ids of points that stand where the row-order start put them: their places.
void write_place_ids(unsigned int *id, int lo, int hi, int threads) {
  for_pieces(threads, lo, hi - lo, [id](int, ptrdiff_t k0, ptrdiff_t k1) {
    for (ptrdiff_t k = k0; k < k1; k++) id[k] = (unsigned int)k;
  });
}

// Splits cell i over [lo, hi), and gives its halves their places and boxes: the cell's box cut
// at lo_cut and hi_cut. A box holds the cell's points but may be wider than their extent; it
// only chooses the split coordinate. Points in order on that coordinate split where they stand;
// others move into the other pair of buffers. With threads > 1 the passes over the points run
// in parts on that many threads.
void split_cell(const index_work &w, int i, int lo, int hi, int threads = 1) {
  const int dims = w.x->dims;
  KD_ASSERT(lo >= 0 && hi - lo >= 2 && hi <= w.x->count && i < w.cells);
  const int from = w.buf[i], n = hi - lo, m = n / 2;
  const double *src = w.coords[from] + (ptrdiff_t)lo * dims;
  const double *box = w.boxes + (size_t)i * 2 * (size_t)dims;
  const int dim = widest(box, dims), known = w.ordered[i];
  const bool fresh = w.fresh != NULL && w.fresh[i];
  double lo_cut, hi_cut;
  int to = from, ordered = dim;
  if (known == dim || in_order(src, dims, dim, n, threads)) {
    lo_cut = src[(ptrdiff_t)(m - 1) * dims + dim];
    hi_cut = src[(ptrdiff_t)m * dims + dim];
  } else {
    to = 1 - from;
    ordered = known;  // the pass is stable
    if (fresh) write_place_ids(w.id[from], lo, hi, threads);
    partition_cell(w, src, w.id[from] + lo, w.coords[to] + (ptrdiff_t)lo * dims, w.id[to] + lo,
                   w.keys + lo, n, dim, threads, &lo_cut, &hi_cut);
  }
  KD_ASSERT(lo_cut <= hi_cut);
  w.x->splits[i] = kd_split{lo_cut, hi_cut, dim};
  for (int child = 2 * i + 1; child <= 2 * i + 2; child++) {
    w.buf[child] = (unsigned char)to;
    w.ordered[child] = ordered;
    if (w.fresh != NULL) w.fresh[child] = fresh && to == from;
  }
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
  int mid = lo + (hi - lo) / 2;
  // The cells below split at their middles: their keys there are fetched while this one
  // splits, where they would be read one cache miss at a time.
  if (level + 1 < w.x->depth) {
    const double *c = w.coords[w.buf[i]];
    const int d = w.x->dims;
    const int l = lo + (mid - lo) / 2, r = mid + (hi - mid) / 2;
    __builtin_prefetch(c + (ptrdiff_t)(l - 1) * d);
    __builtin_prefetch(c + (ptrdiff_t)l * d);
    __builtin_prefetch(c + (ptrdiff_t)(r - 1) * d);
    __builtin_prefetch(c + (ptrdiff_t)r * d);
  }
  split_cell(w, i, lo, hi);
  split_below(w, 2 * i + 1, lo, mid, level + 1);
  split_below(w, 2 * i + 2, mid, hi, level + 1);
}

// Cells of at most this many points are split depth first by one task.
const int LOCAL_POINTS = 1 << 14;

// Every split level: level by level while the cells are large (each level one pass over the
// points, its cells as tasks), then each cell with everything below it as one task.
void split_all(const index_work &w, int threads) {
  const kd_index *x = w.x;
  for (int level = 0; level < x->depth; level++) {
    const int first = (1 << level) - 1;
    bool local = (x->count >> level) <= LOCAL_POINTS || (1 << level) >= 16 * threads;
    if (!local && (1 << level) < threads) {
      // Fewer cells than threads: one cell at a time, each pass over its points in parts.
      for (int j = 0; j < 1 << level; j++) {
        int lo, hi;
        cell_range(x->count, level, j, &lo, &hi);
        split_cell(w, first + j, lo, hi, threads);
      }
      continue;
    }
    auto split = [&w, first, level, local](int j) {
      int lo, hi;
      cell_range(w.x->count, level, j, &lo, &hi);
      if (local)
        split_below(w, first + j, lo, hi, level);
      else
        split_cell(w, first + j, lo, hi);
    };
    run_tasks(threads, 1 << level, split);
    if (local) break;
  }
}

// Whether no cell moved its points (each left them where they stood): every cell's points are
// then in the pair of buffers they started in.
bool none_moved(const index_work &w) {
  const size_t cells = ((size_t)2 << w.x->depth) - 1;
  for (size_t i = 0; i < cells; i++)
    if (w.buf[i] != 0) return false;
  return true;
}

// Buckets in groups of this many for the passes over them.
const int BUCKET_GROUP = 256;

// Where some cell moved, the ids of the buckets that did not, which the passes after the splits
// read like the others.
void write_fresh_ids(const index_work &w, int threads) {
  if (w.fresh == NULL) return;
  const kd_index *x = w.x;
  const int buckets = 1 << x->depth, first = buckets - 1;
  auto group = [&w, x, first, buckets](int g) {
    for (int j = g * BUCKET_GROUP; j < std::min(buckets, (g + 1) * BUCKET_GROUP); j++) {
      if (!w.fresh[first + j]) continue;
      int lo, hi;
      cell_range(x->count, x->depth, j, &lo, &hi);
      KD_ASSERT(w.buf[first + j] == 0);
      write_place_ids(w.id[0], lo, hi, 1);
    }
  };
  run_tasks(threads, (buckets + BUCKET_GROUP - 1) / BUCKET_GROUP, group);
}

// Brings every bucket into the one pair of buffers that holds most points (cells split where
// they stood kept theirs), and the rows holding NaN, which stay in the first, with them; which
// one that is.
int gather_buckets(const index_work &w, int threads) {
  const kd_index *x = w.x;
  const int buckets = 1 << x->depth, first = buckets - 1;
  long long in_second = 0;
  for (int j = 0; j < buckets; j++) {
    if (w.buf[first + j] == 0) continue;
    int lo, hi;
    cell_range(x->count, x->depth, j, &lo, &hi);
    in_second += hi - lo;
  }
  const int to = 2 * in_second > x->count ? 1 : 0;
  const size_t d = (size_t)x->dims;
  auto group = [&w, x, first, buckets, to, d](int g) {
    for (int j = g * BUCKET_GROUP; j < std::min(buckets, (g + 1) * BUCKET_GROUP); j++) {
      int from = w.buf[first + j];
      if (from == to) continue;
      int lo, hi;
      cell_range(x->count, x->depth, j, &lo, &hi);
      memcpy(w.coords[to] + lo * d, w.coords[from] + lo * d, sizeof(double) * d * (hi - lo));
      memcpy(w.id[to] + lo, w.id[from] + lo, sizeof(unsigned int) * (hi - lo));
    }
  };
  run_tasks(threads, (buckets + BUCKET_GROUP - 1) / BUCKET_GROUP, group);
  if (to == 1 && x->rows > x->count) {
    const size_t nan_rows = (size_t)(x->rows - x->count);
    memcpy(w.coords[1] + (size_t)x->count * d, w.coords[0] + (size_t)x->count * d,
           sizeof(double) * d * nan_rows);
    memcpy(w.id[1] + x->count, w.id[0] + x->count, sizeof(unsigned int) * nan_rows);
  }
  return to;
}

// What a point's id stands for: its rank or its row, and the tables, indexed by id, of the
// other (null where the id is it) and of its split coordinate. Compact tables in place of the
// tree's records, which the points' ids would read scattered over the whole block.
struct id_tables {
  const unsigned int *rank_of;
  const unsigned int *row_of;
  const unsigned char *dim_of;
  // Points in the rows' order that no cell moved: each id is the point's place, and x->rank
  // and x->split are the tables by row themselves.
  bool in_place;
};

// Turns the ids in x->rank into ranks, and fills in what the index keeps of each point's record:
// its split coordinate (x->split, when allocated), the least tree row of each split cell
// (x->min_row, when allocated), and the greatest rank of every cell. The k-NN lower-row rule
// skips a cell whose rows all come after the top's among equal distances; kept with the index,
// since a batch would otherwise read every point's record to make them, at most 8 bytes for 16
// points. The buckets' own least rows spare a walk the scan of a bucket whose rows all come
// later (every distance overflowing, copies). `least` is scratch of one entry a bucket.
void fill_from_ids(kd_index *x, const id_tables &t, unsigned int *least, int threads) {
  const int depth = x->depth, buckets = 1 << depth, first = buckets - 1;
  unsigned char *split = x->split;
  auto group = [x, &t, least, split, first, buckets, depth](int g) {
    for (int j = g * BUCKET_GROUP; j < std::min(buckets, (g + 1) * BUCKET_GROUP); j++) {
      int lo, hi;
      cell_range(x->count, depth, j, &lo, &hi);
      unsigned int top = 0, row = UINT_MAX;
      if (t.in_place) {
        for (int k = lo; k < hi; k++) top = std::max(top, x->rank[k]);
        row = (unsigned int)lo;
      }
      for (int k = lo; k < hi && !t.in_place; k++) {
        const unsigned int id = x->rank[k];
        const unsigned int rank = t.rank_of != NULL ? t.rank_of[id] : id;
        const unsigned int r = t.row_of != NULL ? t.row_of[id] : id;
        x->rank[k] = rank;
        if (split != NULL) split[k] = t.dim_of[id];
        top = std::max(top, rank);
        row = std::min(row, r);
      }
      x->max_rank[first + j] = top;
      least[j] = row;
    }
  };
  run_tasks(threads, (buckets + BUCKET_GROUP - 1) / BUCKET_GROUP, group);
  for (int i = first - 1; i >= 0; i--)
    x->max_rank[i] = std::max(x->max_rank[2 * i + 1], x->max_rank[2 * i + 2]);
  if (x->min_row == NULL) return;
  memcpy(x->min_row + first, least, sizeof(unsigned int) * (size_t)buckets);
  for (int i = first - 1; i >= 0; i--)
    x->min_row[i] = std::min(x->min_row[2 * i + 1], x->min_row[2 * i + 2]);
}

// Fewest split levels that leave at most KD_INDEX_BUCKET points in a bucket.
int depth_for(int count) {
  int depth = 0;
  while (((long long)count + (1ll << depth) - 1) >> depth > KD_INDEX_BUCKET) depth++;
  return depth;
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

// The tree's records in pre-order, read once: each one's row and split coordinate into the
// tables, the least and greatest coordinates of the rows without NaN into box, and how many rows
// hold NaN. In parts on several threads, each keeping the first met of equal keys (a zero's
// sign), combined in order, so the box is the same for every thread count.
int read_records(const node *nodes, int count, int dims, unsigned int *row_of,
                 unsigned char *dim_of, double *box, int threads) {
  const int parts = threads > 1 ? parts_of(count) : 1;
  const int W = SPREAD_COLUMNS;
  column_bounds bounds[MAX_PARTS];
  int nan_rows[MAX_PARTS] = {0};
  for (int c0 = 0; c0 < dims; c0 += W) {
    const int w = std::min(W, dims - c0);
    run_pieces(threads, parts, 0, count, [&](int p, ptrdiff_t k0, ptrdiff_t k1) {
      column_bounds &b = bounds[p];
      for (int j = 0; j < w; j++) b.mn[j] = INFINITY, b.mx[j] = -INFINITY;
      int nans = 0;
      for (ptrdiff_t k = k0; k < k1; k++) {
        const node &r = nodes[k];
        if (c0 == 0) {
          row_of[k] = r.idx;
          dim_of[k] = (unsigned char)r.dim;
        }
        if (row_has_nan(r.value, dims)) {
          nans++;
          continue;
        }
        const double *v = r.value + c0;
        for (int j = 0; j < w; j++) {
          b.mn[j] = v[j] < b.mn[j] ? v[j] : b.mn[j];
          b.mx[j] = v[j] > b.mx[j] ? v[j] : b.mx[j];
        }
      }
      nan_rows[p] = nans;
    });
    for (int j = 0; j < w; j++) {
      double mn = INFINITY, mx = -INFINITY;
      for (int p = 0; p < parts; p++) {
        mn = bounds[p].mn[j] < mn ? bounds[p].mn[j] : mn;
        mx = bounds[p].mx[j] > mx ? bounds[p].mx[j] : mx;
      }
      box[c0 + j] = mn;
      box[dims + c0 + j] = mx;
    }
  }
  int nans = 0;
  for (int p = 0; p < parts; p++) nans += nan_rows[p];
  return nans;
}

// Whether coordinate `dim` of rows 0 .. count-1 of the host's matrix stands in order.
bool column_in_order(const double *points, int stride, int count, int dim, int threads) {
  const double *column = points + (ptrdiff_t)dim * stride;
  std::atomic<bool> out_of_order(false);
  for_pieces(threads, 0, count, [&](int, ptrdiff_t r0, ptrdiff_t r1) {
    for (ptrdiff_t r = std::max<ptrdiff_t>(r0, 1); r < r1; r++) {
      if (column[r] < column[r - 1]) {
        out_of_order.store(true, std::memory_order_relaxed);
        return;
      }
      if ((r & 4095) == 0 && out_of_order.load(std::memory_order_relaxed)) return;
    }
  });
  return !out_of_order.load(std::memory_order_relaxed);
}

// The first coordinate that rows 0 .. count-1 of the host's matrix stand in order on, or -1. A
// column out of order mostly shows it in its first few rows, which are looked at first.
int first_column_in_order(const double *points, int stride, int count, int dims, int threads) {
  const int FIRST_ROWS = 64;
  for (int c = 0; c < dims; c++) {
    const double *column = points + (ptrdiff_t)c * stride;
    bool ordered = true;
    for (int r = 1; r < std::min(count, FIRST_ROWS) && ordered; r++)
      ordered = !(column[r] < column[r - 1]);
    if (ordered && column_in_order(points, stride, count, c, threads)) return c;
  }
  return -1;
}

// The least and greatest coordinates of rows 0 .. count-1 of the host's matrix: the box that
// read_records finds over the records when those are these rows, from the columns (one pass
// each, without the records' scattered pointers). That box keeps the first met in pre-order of
// equal bounds, which only the sign of a zero tells apart: false where a bound is zero and both
// zeros occur, or where a row holds NaN (the box leaves such rows out).
bool rows_box(const double *points, int stride, int count, int dims, double *box, int threads) {
  const int parts = threads > 1 ? parts_of(count) : 1;
  double mn[MAX_PARTS], mx[MAX_PARTS];
  int flags[MAX_PARTS];  // 1: NaN met; 2, 4: +0.0, -0.0 met
  for (int c = 0; c < dims; c++) {
    const double *column = points + (ptrdiff_t)c * stride;
    run_pieces(threads, parts, 0, count, [&](int p, ptrdiff_t r0, ptrdiff_t r1) {
      double lo = INFINITY, hi = -INFINITY;
      int f = 0;
      for (ptrdiff_t r = r0; r < r1; r++) {
        const double v = column[r];
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        f |= (v != v) | (v == 0.0) << (1 + (int)std::signbit(v));
      }
      mn[p] = lo;
      mx[p] = hi;
      flags[p] = f;
    });
    double lo = INFINITY, hi = -INFINITY;
    int f = 0;
    for (int p = 0; p < parts; p++) {
      lo = mn[p] < lo ? mn[p] : lo;
      hi = mx[p] > hi ? mx[p] : hi;
      f |= flags[p];
    }
    if ((f & 1) || ((f & 6) == 6 && (lo == 0.0 || hi == 0.0))) return false;
    box[c] = lo;
    box[dims + c] = hi;
  }
  return true;
}

// rows_box's box from the bounds construction found over the same rows (the same comparisons,
// so the same bounds), where no bound is zero: which zero rows_box keeps depends on the order it
// meets them in.
bool known_box(const double *bounds, int dims, double *box) {
  if (bounds == NULL) return false;
  for (int k = 0; k < 2 * dims; k++)
    if (bounds[k] == 0.0) return false;
  memcpy(box, bounds, sizeof(double) * 2 * (size_t)dims);
  return true;
}

// The rank of each row, from the rows of the ranks (row_at(p, &row, &dim) gives rank p's row and
// split coordinate); the split coordinate of each row likewise. False where the tree's rows are
// not 0 .. count-1, each once.
template <typename RowAt>
bool invert_rows(RowAt row_at, int count, unsigned int *rank_of, unsigned char *dim_of_row,
                 int threads) {
  std::atomic<bool> refused(false);
  auto refuse = [&refused] { refused.store(true, std::memory_order_relaxed); };
  for_pieces(threads, 0, count, [rank_of](int, ptrdiff_t r0, ptrdiff_t r1) {
    memset(rank_of + r0, 0xff, sizeof(unsigned int) * (size_t)(r1 - r0));
  });
  for_pieces(threads, 0, count, [&](int, ptrdiff_t p0, ptrdiff_t p1) {
    for (ptrdiff_t p = p0; p < p1; p++) {
      unsigned int r;
      unsigned char dim;
      row_at(p, &r, &dim);
      if (r >= (unsigned int)count) return refuse();
      // Atomic stores: where a row comes twice, two parts may meet it at once.
      __atomic_store_n(&rank_of[r], (unsigned int)p, __ATOMIC_RELAXED);
      __atomic_store_n(&dim_of_row[r], dim, __ATOMIC_RELAXED);
    }
  });
  if (refused.load()) return false;
  for_pieces(threads, 0, count, [&](int, ptrdiff_t r0, ptrdiff_t r1) {
    for (ptrdiff_t r = r0; r < r1; r++)
      if (rank_of[r] == UINT_MAX) return refuse();  // some other row came twice
  });
  return !refused.load();
}

// Fills the first pair of buffers with rows 0 .. count-1 of the host's matrix in that order,
// each point's id its row, which is its place: the ids are written only where a cell moves its
// points (w.fresh), since on data in order mostly none does.
void start_in_row_order(const double *points, int stride, int count, int dims,
                        const index_work &w, int threads) {
  with_dims(dims, [&](auto width) {
    constexpr int D = decltype(width)::value;
    const int d = D > 0 ? D : dims;
    for_pieces(threads, 0, count, [&](int, ptrdiff_t r0, ptrdiff_t r1) {
      for (ptrdiff_t r = r0; r < r1; r++) {
        double *to = w.coords[0] + r * d;
        for (int c = 0; c < d; c++) to[c] = points[(ptrdiff_t)c * stride + r];
      }
    });
  });
}

// Fills the first pair of buffers with the records' points in pre-order, each point's id its
// rank, the `indexed` rows without NaN first.
void start_in_preorder(const node *nodes, int count, int dims, int indexed, const index_work &w,
                       int threads) {
  const size_t d = (size_t)dims;
  if (indexed == count) {
    with_dims(dims, [&](auto width) {
      constexpr int D = decltype(width)::value;
      const int n = D > 0 ? D : dims;
      for_pieces(threads, 0, count, [&](int, ptrdiff_t p0, ptrdiff_t p1) {
        for (ptrdiff_t p = p0; p < p1; p++) {
          const double *v = nodes[p].value;
          double *to = w.coords[0] + p * n;
          for (int c = 0; c < n; c++) to[c] = v[c];
          w.id[0][p] = (unsigned int)p;
        }
      });
    });
    return;
  }
  for (int k = 0, at = 0, nan_at = indexed; k < count; k++) {
    const double *p = nodes[k].value;
    int to = row_has_nan(p, dims) ? nan_at++ : at++;
    memcpy(w.coords[0] + (size_t)to * d, p, sizeof(double) * d);
    w.id[0][to] = (unsigned int)k;
  }
}

// A block the build fills at once: large pages where the system has them, since faulting in a
// fresh block page by page costs about as much as filling it.
void *alloc_large(size_t bytes) { return alloc_large_pages(bytes); }

void free_work(index_work &w) {
  for (int b = 0; b < 2; b++) {
    free(w.coords[b]);
    free(w.id[b]);
  }
  free(w.keys);
  free(w.boxes);
  free(w.buf);
  free(w.ordered);
  free(w.fresh);
}

}  // namespace

// The ranks are a permutation, so the parts write disjoint records. Points in row order are
// found from each record's row, so the records are written in their order; through the ranks
// each write would miss the caches.
void point_records_at_index(const kd_index *x, node *nodes) {
  const int threads = worker_count((size_t)x->rows, 1 << 16);
  if (x->in_row_order) {
    for_pieces(threads, 0, x->rows, [x, nodes](int, ptrdiff_t p0, ptrdiff_t p1) {
      for (ptrdiff_t p = p0; p < p1; p++)
        nodes[p].value = x->coords + (ptrdiff_t)nodes[p].idx * x->dims;
    });
    return;
  }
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

namespace {

// The rule of index_pays on the columns' spreads, fed one column at a time.
struct spreads {
  double least = INFINITY, most = 0.0;
  void add(double mn, double mx) {
    double s = mx >= mn ? mx - mn : 0.0;
    least = s < least ? s : least;
    most = s > most ? s : most;
  }
  bool pay() const { return most > 4.0 * least; }
};

}  // namespace

bool index_pays_for_box(const double *box, int count, int dims) {
  if (count <= 2 * KD_INDEX_BUCKET || dims < 2) return false;
  spreads s;
  for (int c = 0; c < dims; c++) s.add(box[c], box[dims + c]);
  return s.pay();
}

// The rows are then in order on the root's split coordinate, so build_index tries them, and
// the box it takes (known_box, or rows_box, which refuses only bounds of zero met with both
// signs) has the same spreads.
bool index_takes_rows(const double *box, uint64_t ascending, int count, int dims) {
  if (!index_pays_for_box(box, count, dims) || count <= KD_INDEX_BUCKET) return false;
  const int w = widest(box, dims);
  return w < 64 && ((ascending >> w) & 1) != 0;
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
  spreads s;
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
      s.add(mn, mx);
    }
  }
  return s.pay();
}

kd_index *build_index(const node *nodes, int count, int dims, const double *points, int stride,
                      const double *rows_bounds, rows_ranked *given) {
  return build_index_with(nodes, count, dims, points, stride, true, rows_bounds, given);
}

kd_index *build_index_with(const node *nodes, int count, int dims, const double *points,
                           int stride, bool sampled, const double *rows_bounds,
                           rows_ranked *given) {
  KD_ASSERT(count >= 1 && dims >= 1 && (points == NULL || stride >= count));
  KD_ASSERT(given == NULL || (points != NULL && dims <= 256));
  unsigned int *rank_of = given != NULL ? given->rank_of : NULL;
  unsigned char *dim_of_row = given != NULL ? given->dim_of : NULL;
  double *row_coords = given != NULL ? given->coords : NULL;
  kd_index *x = (kd_index *)calloc(1, sizeof(kd_index));
  if (x == NULL) {
    free(rank_of);
    free(dim_of_row);
    free(row_coords);
    return NULL;
  }
  x->rows = count;
  x->dims = dims;
  const size_t all = (size_t)count, d = (size_t)dims;
  index_work w;
  memset(&w, 0, sizeof w);
  w.x = x;
  w.sampled = sampled;
  const int threads = worker_count(all, 1 << 15);
  // Sizes fit a size_t: the tree's own blocks of count * dims doubles were allocated.
  unsigned int *row_of = NULL;
  unsigned char *dim_of = NULL;
  x->box = (double *)malloc(sizeof(double) * 2 * d);
  w.coords[0] =
      row_coords != NULL ? row_coords : (double *)alloc_large(sizeof(double) * (all * d + 1));
  w.id[0] = (unsigned int *)alloc_large(sizeof(unsigned int) * (all + 1));
  bool ok = x->box && w.coords[0] && w.id[0];
  // Rows in order on the root's split coordinate start in that order, where the tree's rows are
  // the host's rows 0 .. count-1 (and none holds NaN); else the points start in pre-order,
  // where the tree's first splits, when the index's match them, have grouped them already.
  // Where some column of the rows stands in order, the box comes from the rows and each rank's
  // row from the records, which are then read once; the records' own pass is for the rest.
  // Ranked rows were read by the tree, which found them strictly ascending on the widest
  // column of this box: no column needs a pass to be found in order.
  bool by_row = false, tried = false;
  const int in_order = !ok || points == NULL || count <= KD_INDEX_BUCKET ? -1
                       : given != NULL ? 0
                                       : first_column_in_order(points, stride, count, dims, threads);
  if (in_order >= 0 &&
      (known_box(rows_bounds, dims, x->box) ||
       rows_box(points, stride, count, dims, x->box, threads)) &&
      (given != NULL || widest(x->box, dims) == in_order ||
       column_in_order(points, stride, count, widest(x->box, dims), threads))) {
    tried = true;
    if (given != NULL) {
      by_row = true;
    } else {
      rank_of = (unsigned int *)alloc_large(sizeof(unsigned int) * (all + 1));
      dim_of_row = (unsigned char *)malloc(all + 1);
      auto record_row = [nodes](ptrdiff_t p, unsigned int *row, unsigned char *dim) {
        *row = nodes[p].idx;
        *dim = (unsigned char)nodes[p].dim;
      };
      by_row = rank_of && dim_of_row && invert_rows(record_row, count, rank_of, dim_of_row, threads);
    }
    x->count = count;
    x->depth = depth_for(count);
  }
  if (given != NULL && !by_row) ok = false;  // the records' coordinates are not there to read
  if (ok && !by_row) {
    row_of = (unsigned int *)alloc_large(sizeof(unsigned int) * all);
    dim_of = (unsigned char *)malloc(all);
    ok = row_of && dim_of;
    x->count = ok ? count - read_records(nodes, count, dims, row_of, dim_of, x->box, threads) : 0;
    x->depth = depth_for(x->count);
  }
  if (ok && !by_row && !tried && points != NULL && x->count == count && x->depth > 0 &&
      column_in_order(points, stride, count, widest(x->box, dims), threads)) {
    if (rank_of == NULL) rank_of = (unsigned int *)alloc_large(sizeof(unsigned int) * (all + 1));
    if (dim_of_row == NULL) dim_of_row = (unsigned char *)malloc(all + 1);
    auto listed_row = [row_of, dim_of](ptrdiff_t p, unsigned int *row, unsigned char *dim) {
      *row = row_of[p];
      *dim = dim_of[p];
    };
    by_row = rank_of && dim_of_row && invert_rows(listed_row, count, rank_of, dim_of_row, threads);
  }
  if (ok && by_row)
    start_in_row_order(points, stride, count, dims, w, threads);
  else if (ok)
    start_in_preorder(nodes, count, dims, x->count, w, threads);
  id_tables tables = by_row ? id_tables{rank_of, NULL, dim_of_row, false}
                            : id_tables{NULL, row_of, dim_of, false};
  const size_t n = (size_t)x->count, cells = ((size_t)2 << x->depth) - 1;
  w.cells = (int)(cells / 2);
  x->splits = (kd_split *)malloc(sizeof(kd_split) * (cells / 2) + 1);
  x->max_rank = (unsigned int *)malloc(sizeof(unsigned int) * cells);
  w.keys = (double *)alloc_large(sizeof(double) * (n + 1));
  w.buf = (unsigned char *)calloc(cells, 1);
  w.ordered = (int *)malloc(sizeof(int) * cells);
  if (by_row) w.fresh = (unsigned char *)malloc(cells);
  if (x->depth > 0) {
    w.coords[1] = (double *)alloc_large(sizeof(double) * all * d);
    w.id[1] = (unsigned int *)alloc_large(sizeof(unsigned int) * all);
    w.boxes = (double *)malloc(sizeof(double) * 2 * d * (cells / 2));
  }
  ok = ok && x->splits && x->max_rank && w.keys && w.buf && w.ordered &&
       (!by_row || w.fresh) && (x->depth == 0 || (w.coords[1] && w.id[1] && w.boxes));
  if (ok) {
    w.ordered[0] = by_row ? widest(x->box, dims) : -1;
    if (w.fresh != NULL) w.fresh[0] = 1;
    if (x->depth > 0) memcpy(w.boxes, x->box, sizeof(double) * 2 * d);
    split_all(w, threads);
    const bool moved = !none_moved(w);
    if (moved) write_fresh_ids(w, threads);
    const int last = gather_buckets(w, threads);
    x->coords = w.coords[last];
    w.coords[last] = NULL;
    // Missing memory only costs the searches a visit to the record.
    x->min_row = (unsigned int *)malloc(sizeof(unsigned int) * cells);
    tables.in_place = by_row && !moved;
    x->in_row_order = tables.in_place;
    if (tables.in_place) {
      x->rank = rank_of;
      rank_of = NULL;
      if (dims <= 256) {
        x->split = dim_of_row;
        dim_of_row = NULL;
      }
    } else {
      x->rank = w.id[last];
      w.id[last] = NULL;
      if (dims <= 256) x->split = (unsigned char *)malloc(n + 1);
    }
    fill_from_ids(x, tables, (unsigned int *)w.keys, threads);
  }
  free(row_of);
  free(dim_of);
  free(rank_of);
  free(dim_of_row);
  free_work(w);
  if (ok) return x;
  free_index(x);
  return NULL;
}
