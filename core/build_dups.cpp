// Duplicate detection: which records' keys may compare equal to another's, per coordinate, so
// that a node can tell whether its range's keys are distinct (and a selection will do) or may tie
// (and only the exact sort gives the plain build's order).
#include <math.h>

#include "build_fast.h"

namespace kdbuild {

namespace {

// A key's bits and whether it occurs more than once, during duplicate detection.
struct keyed {
  uint64_t bits;
  uint32_t dup;
};

// A key and the working position of its record.
struct kpair {
  double key;
  int32_t pos;
};

inline bool key_less(const kpair &x, const kpair &y) { return x.key < y.key; }

}  // namespace

// The keys are first sent to buckets by the top bits of their hash (the second record buffer,
// unused yet, holds them), so that each bucket is then checked with a hash table small enough
// to stay in cache (in the bucket's stretch of the work area), and buckets can be checked in
// parallel. The check marks the bucket's entries; the scatter is then replayed backwards, so
// that the flags are written to the records in their order (one write to a record scattered
// by its key would cost a cache miss each). NaN keys are flagged when the records are gathered;
// equal NaN bits flag again here, harmlessly.
void flag_duplicates(build &b, int c) {
  const layout &l = b.lay;
  unsigned char *rec = b.rec[0];
  keyed *sorted = (keyed *)b.rec[1];
  const int buckets = 1 << b.bucket_bits, threads = b.pass_threads, pieces = b.pass_pieces;
  uint32_t *hist = b.hist + (size_t)c * pieces * buckets;
  auto piece_range = [&](int k, ptrdiff_t *from, ptrdiff_t *to) {
    *from = piece_start(b.count, k, pieces);
    *to = piece_start(b.count, k + 1, pieces);
  };
  // Offsets: bucket by bucket, and within a bucket piece by piece.
  uint32_t total = 0;
  for (int q = 0; q < buckets; q++)
    for (int k = 0; k < pieces; k++) {
      uint32_t n = hist[(size_t)k * buckets + q];
      hist[(size_t)k * buckets + q] = total;
      total += n;
    }
  KD_ASSERT(total == (uint32_t)b.count);  // every record counted once
  auto scatter_piece = [&](int k) {
    uint32_t *h = hist + (size_t)k * buckets;
    ptrdiff_t from, to;
    piece_range(k, &from, &to);
    // The keys straight from the host's column: a third of the bytes a record holds.
    const double *column = b.points + (ptrdiff_t)c * b.stride;
    for (ptrdiff_t x = from; x < to; x++) {
      double v = column[b.index[x]];
      sorted[h[bucket_of(b, v)]++] = keyed{key_bits(v), 0};
    }
  };
  run_tasks(threads, pieces, scatter_piece);
  // After the scatter, the last piece's offset of bucket q is where bucket q + 1 starts.
  uint32_t *ends = hist + (size_t)(pieces - 1) * buckets;
  auto check_bucket = [&](int q) {
    size_t start = q == 0 ? 0 : ends[q - 1], n = ends[q] - start;
    if (n < 2) return;
    // Slots hold 1 + the entry's place in the bucket, 0 when free; 2n <= slots <= 4n, so the
    // table fits the bucket's 16 bytes a position of the work area.
    size_t slots = 2;
    int slot_bits = 1;
    while (slots < 2 * n) slots *= 2, slot_bits++;
    KD_ASSERT(slots * sizeof(uint32_t) <= n * 2 * sizeof(double));
    uint32_t *table = (uint32_t *)(b.work + 2 * start);
    memset(table, 0, sizeof(uint32_t) * slots);
    keyed *e = sorted + start;
    bool dup = false;
    for (size_t x = 0; x < n; x++) {
      // The bits below the bucket's: a product's low bits are zero wherever the key's are.
      size_t at = (size_t)((hash_bits(e[x].bits) << b.bucket_bits) >> (64 - slot_bits));
      for (; table[at] != 0; at = (at + 1) & (slots - 1)) {
        keyed &y = e[table[at] - 1];
        if (y.bits != e[x].bits) continue;
        y.dup = 1;
        e[x].dup = 1;
        dup = true;
        break;
      }
      if (table[at] == 0) table[at] = (uint32_t)(x + 1);
    }
    if (dup) __atomic_store_n(&b.col_dup[c], (unsigned char)1, __ATOMIC_RELAXED);
  };
  run_tasks(threads, buckets, check_bucket);
  if (!b.col_dup[c]) return;
  // Each piece's offsets now stand at its ends in every bucket: stepping back over its records
  // from the last meets each entry it scattered, and touches only its own offsets.
  auto flag_piece = [&](int k) {
    uint32_t *h = hist + (size_t)k * buckets;
    ptrdiff_t from, to;
    piece_range(k, &from, &to);
    const double *column = b.points + (ptrdiff_t)c * b.stride;
    const uint32_t bit = 1u << (c & 31);
    for (ptrdiff_t x = to - 1; x >= from; x--) {
      const keyed &e = sorted[--h[bucket_of(b, column[b.index[x]])]];
      if (e.dup) flags_of(rec, l, x)[c >> 5] |= bit;
    }
  };
  run_tasks(threads, pieces, flag_piece);
}

// Few flagged records are compared exactly (in the range of the other buffer, free at this
// point); many are taken to tie. NaN keys count towards that limit too: a range of many of them
// is sorted the general way.
key_kind range_keys(build &b, unsigned char *src, unsigned char *dst, ptrdiff_t a, ptrdiff_t n,
                    const int32_t *order, int c, ptrdiff_t *nans) {
  *nans = 0;
  if (!b.col_dup[c]) return KEYS_DISTINCT;
  ptrdiff_t limit = n / 8, f = 0, nan = 0;
  const bool may_nan = b.col_nan[c];
  kpair *keys = (kpair *)(dst + (size_t)a * b.lay.stride);
  for (ptrdiff_t x = 0; x < n; x++) {
    ptrdiff_t k = record_at(order, a, x);
    if (!flagged(src, b.lay, k, c)) continue;
    if (f + nan == limit) return KEYS_MAY_TIE;
    double v = coords(src, b.lay, k)[c];
    if (may_nan && isnan(v)) nan++;
    else keys[f++] = kpair{v, 0};
  }
  std::sort(keys, keys + f, key_less);
  for (ptrdiff_t k = 1; k < f; k++)
    if (keys[k].key == keys[k - 1].key) return KEYS_MAY_TIE;
  *nans = nan;
  return nan == 0 ? KEYS_DISTINCT : KEYS_NAN_OTHERWISE_DISTINCT;
}

}  // namespace kdbuild
