// Duplicate detection: which records' keys may compare equal to another's, per coordinate, so
// that a node can tell whether its range's keys are distinct (and a selection will do) or may tie
// (and only the exact sort gives the plain build's order).
#include <math.h>

#include <algorithm>

#include "build_fast.h"

namespace kdbuild {

namespace {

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
//
// Several columns go through each pass over the rows at once: one pass reads every column's
// key of a row, and the threads meet once a pass rather than once a pass and column.
//
// An entry is 8 bytes: the key's hash with the bucket's bits shifted out, and in bit 0 whether
// the key repeats. The hash is a bijection of the key's bits and every key of a bucket shares
// the bits shifted out, so two entries of a bucket are the same key exactly when the rest of
// their hashes agree; there are always buckets enough (at least two) to leave bit 0 free.
namespace {

inline uint64_t entry_of(const build &b, double v) {
  return hash_bits(key_bits(v)) << b.bucket_bits;
}
const uint64_t REPEATED = 1;

// The columns [from, to) but those the rows stand non-decreasing on (flag_by_neighbours') go
// through the passes together. The i-th column from `from` has its n entries from rec[1] +
// 8 i n bytes (8 bytes a column within a record's size), its counts (then offsets), `buckets`
// per piece, from hist + i * pieces * buckets.
void flag_by_buckets(build &b, int from_col, int to_col) {
  const layout &l = b.lay;
  const int buckets = 1 << b.bucket_bits, threads = b.pass_threads, pieces = b.pass_pieces;
  KD_ASSERT(b.bucket_bits >= 1 && 0 <= from_col && from_col < to_col && to_col <= b.dims);
  KD_ASSERT((size_t)b.dims * sizeof(uint64_t) <= l.stride);
  auto skip = [&](int c) { return (b.nondecreasing & dim_bit(c)) != 0; };
  KD_ASSERT(threads > 1 || to_col == from_col + 1);  // see carve_scratch
  auto counts = [&](int c, int k) {
    return b.hist + ((size_t)(c - from_col) * pieces + k) * buckets;
  };
  auto column = [&](int c) { return b.points + (ptrdiff_t)c * b.stride; };
  auto entries = [&](int c) {
    return (uint64_t *)b.rec[1] + (size_t)(c - from_col) * (size_t)b.count;
  };
  // f(c, piece k's counts of column c, column c, from, to) for each column checked and the
  // piece's rows [from, to): the frame of every pass over the rows.
  auto each_column = [&](int k, auto f) {
    const ptrdiff_t from = piece_start(b.count, k, pieces);
    const ptrdiff_t to = piece_start(b.count, k + 1, pieces);
    for (int c = from_col; c < to_col; c++)
      if (!skip(c)) f(c, counts(c, k), column(c), from, to);
  };
  // The keys straight from the host's columns: a third of the bytes a record holds.
  auto count_piece = [&](int k) {
    each_column(k, [&](int, uint32_t *h, const double *col, ptrdiff_t from, ptrdiff_t to) {
      memset(h, 0, sizeof(uint32_t) * (size_t)buckets);
      for (ptrdiff_t x = from; x < to; x++) h[bucket_of(b, col[b.index[x]])]++;
    });
  };
  run_tasks(threads, pieces, count_piece);
  // Offsets: bucket by bucket, and within a bucket piece by piece. Each piece's counts are read
  // in turn (a bucket's across the pieces lie a piece's counts apart): first each bucket's
  // total, then where each bucket starts, then each piece's place in every bucket.
  uint32_t next[1 << 12];
  KD_ASSERT(buckets <= (1 << 12));
  for (int c = from_col; c < to_col; c++) {
    if (skip(c)) continue;
    memset(next, 0, sizeof(uint32_t) * (size_t)buckets);
    for (int k = 0; k < pieces; k++)
      for (int q = 0; q < buckets; q++) next[q] += counts(c, k)[q];
    uint32_t total = 0;
    for (int q = 0; q < buckets; q++) {
      uint32_t n = next[q];
      next[q] = total;
      total += n;
    }
    KD_ASSERT(total == (uint32_t)b.count);  // every record counted once
    for (int k = 0; k < pieces; k++) {
      uint32_t *h = counts(c, k);
      for (int q = 0; q < buckets; q++) {
        uint32_t n = h[q];
        h[q] = next[q];
        next[q] += n;
      }
    }
  }
  auto scatter_piece = [&](int k) {
    each_column(k, [&](int c, uint32_t *h, const double *col, ptrdiff_t from, ptrdiff_t to) {
      uint64_t *e = entries(c);
      for (ptrdiff_t x = from; x < to; x++) {
        double v = col[b.index[x]];
        e[h[bucket_of(b, v)]++] = entry_of(b, v);
      }
    });
  };
  run_tasks(threads, pieces, scatter_piece);
  // Each column's table is laid over the whole work area: the columns are checked in turn.
  bool any = false;
  for (int c = from_col; c < to_col; c++) {
    if (skip(c)) continue;
    // After the scatter, the last piece's offset of bucket q is where bucket q + 1 starts.
    const uint32_t *ends = counts(c, pieces - 1);
    uint64_t *column_entries = entries(c);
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
      uint64_t *e = column_entries + start;
      bool dup = false;
      for (size_t x = 0; x < n; x++) {
        size_t at = (size_t)(e[x] >> (64 - slot_bits));
        for (; table[at] != 0; at = (at + 1) & (slots - 1)) {
          uint64_t &y = e[table[at] - 1];
          if ((y ^ e[x]) & ~REPEATED) continue;
          y |= REPEATED;
          e[x] |= REPEATED;
          dup = true;
          break;
        }
        if (table[at] == 0) table[at] = (uint32_t)(x + 1);
      }
      if (dup) __atomic_store_n(&b.col_dup[c], (unsigned char)1, __ATOMIC_RELAXED);
    };
    // The side tasks as every fourth task while three checks are left for each, then the rest
    // of them, then the rest of the checks.
    const side_tasks side = b.beside;
    const int spread = std::min(side.count, buckets / 3);
    auto mixed = [&](int k) {
      if (k < 4 * spread) {
        if (k % 4 == 0) side.run(side.ctx, k / 4);
        else check_bucket(k - k / 4 - 1);
      } else if (k < 3 * spread + side.count) {
        side.run(side.ctx, k - 3 * spread);
      } else {
        check_bucket(k - side.count);
      }
    };
    run_tasks(threads, buckets + side.count, mixed);
    b.beside.count = 0;
    any |= b.col_dup[c] != 0;
  }
  if (!any) return;
  // Each piece's offsets now stand at its ends in every bucket: stepping back over its records
  // from the last meets each entry it scattered, and touches only its own offsets.
  auto flag_piece = [&](int k) {
    each_column(k, [&](int c, uint32_t *h, const double *col, ptrdiff_t from, ptrdiff_t to) {
      if (!b.col_dup[c]) return;
      const uint64_t *e = entries(c);
      const uint32_t bit = 1u << (c & 31);
      for (ptrdiff_t x = to - 1; x >= from; x--)
        if (e[--h[bucket_of(b, col[b.index[x]])]] & REPEATED)
          flags_of(b.rec[0], l, x)[c >> 5] |= bit;
    });
  };
  run_tasks(threads, pieces, flag_piece);
}

// The cell filter: every key marks a cell of a table of two bits a cell (seen, seen again) by
// its hash. Keys whose cell was marked once only occur once, which on columns without repeats
// is all but a few per cent of them; only the keys of cells marked again (candidates) are
// compared exactly. Two passes over the column, each one access a key to a table of at most
// 4 bytes a key, where the bucket check writes and reads 16 bytes a key and fills a hash table
// of up to 16 bytes a key. On one thread only: marks of several threads at once would contend
// for the table's lines (measured slower than the buckets from two threads on), where the
// buckets' threads share nothing.
const uint64_t SEEN = 1, AGAIN = 2;
// Cells of tables beyond the inner caches are fetched this many keys ahead, so that many misses
// are under way at once.
const ptrdiff_t AHEAD = 16;
const size_t CACHED_TABLE_BYTES = (size_t)256 << 10;
// Columns of at least this many keys are probed first (see flag_by_cells).
const ptrdiff_t PROBE_MIN = 16384;

// Cells of the table: a power of two from 16 keys a cell up (about n / 32 keys then meet a
// marked cell by chance).
int cell_bits_for(ptrdiff_t n) {
  int bits = 6;
  while (bits < 62 && ((uint64_t)1 << bits) < 16 * (uint64_t)n) bits++;
  return bits;
}

inline uint64_t cell_of(double v, int bits) { return hash_bits(key_bits(v)) >> (64 - bits); }

// A second hash, for the exact check of the candidates, which all share cells of the first.
inline uint64_t check_hash(uint64_t u) { return (u ^ (u >> 31)) * 0xC2B2AE3D27D4EB4Full; }

// Marks the cells of keys [from, to) of the column (rows through b.index); how many keys met a
// cell already marked.
template <bool Ahead>
ptrdiff_t mark_cells(const build &b, const double *column, ptrdiff_t from, ptrdiff_t to,
                     uint64_t *table, int bits) {
  ptrdiff_t again = 0;
  for (ptrdiff_t x = from; x < to; x++) {
    if (Ahead && x + AHEAD < to)
      __builtin_prefetch(table + (cell_of(column[b.index[x + AHEAD]], bits) >> 5), 1);
    const uint64_t cell = cell_of(column[b.index[x]], bits);
    uint64_t *w = table + (cell >> 5);
    const int s = (int)(cell & 31) * 2;
    const uint64_t old = *w, seen = (old >> s) & SEEN;
    *w = old | SEEN << s | seen << (s + 1);
    again += (ptrdiff_t)seen;
  }
  return again;
}

inline bool marked_again(const uint64_t *table, uint64_t cell) {
  return (table[cell >> 5] >> ((cell & 31) * 2)) & AGAIN;
}

// Table entries: 1 + the candidate's place, and this bit once its key is known to repeat.
const uint32_t REPEATS = 1u << 31;

// The entry of key bits u in the candidates' table (2^slot_bits slots), or the free slot where
// it goes.
uint32_t *entry_of(uint32_t *slots, int slot_bits, const uint64_t *cand, uint64_t u) {
  const size_t mask = ((size_t)1 << slot_bits) - 1;
  for (size_t at = (size_t)(check_hash(u) >> (64 - slot_bits));; at = (at + 1) & mask) {
    if (slots[at] == 0) return &slots[at];
    if (cand[(slots[at] & ~REPEATS) - 1] == u) return &slots[at];
  }
}

// Few keys meeting a marked cell: the candidates (their bits) are listed in the work area, put
// in a hash table after them, each key met twice marked as repeating, and the records of
// repeating keys flagged in record order. Where many keys meet marked cells (many repeats) the
// buckets do it all (false, nothing flagged). The second record buffer, unused yet, holds the
// cells.
bool flag_by_cells(build &b, int c) {
  const ptrdiff_t n = b.count;
  const int bits = cell_bits_for(n);
  const double *column = b.points + (ptrdiff_t)c * b.stride;
  uint64_t *table = (uint64_t *)b.rec[1];
  const size_t words = (size_t)(((uint64_t)1 << bits) / 32);
  KD_ASSERT(words * sizeof(uint64_t) <= (size_t)n * b.lay.stride);  // < 8 bytes a record
  memset(table, 0, sizeof(uint64_t) * words);
  const bool ahead = words * sizeof(uint64_t) > CACHED_TABLE_BYTES;
  auto mark = [&](ptrdiff_t from, ptrdiff_t to) {
    return ahead ? mark_cells<true>(b, column, from, to, table, bits)
                 : mark_cells<false>(b, column, from, to, table, bits);
  };
  // A column of many repeats mostly shows them in its first keys: those are marked first, and
  // the buckets take over before the rest is read. By chance about 1 in 500 of them meets a
  // marked cell.
  const ptrdiff_t probe = n >= PROBE_MIN ? n / 16 : 0;
  ptrdiff_t met = mark(0, probe);
  if (met > probe / 8) return false;
  met += mark(probe, n);
  if (met == 0) return true;
  if (met > n / 8) return false;
  // Each key of a cell marked again is a candidate: at most 2 * met of them.
  uint64_t *cand = (uint64_t *)b.work, *out = cand;
  for (ptrdiff_t x = 0; x < n; x++) {
    if (ahead && x + AHEAD < n)
      __builtin_prefetch(table + (cell_of(column[b.index[x + AHEAD]], bits) >> 5));
    const double v = column[b.index[x]];
    *out = key_bits(v);
    out += marked_again(table, cell_of(v, bits));
  }
  const ptrdiff_t count = out - cand;
  KD_ASSERT(count <= 2 * met && count <= n / 4);
  int slot_bits = 1;
  while (((ptrdiff_t)1 << slot_bits) < 2 * count) slot_bits++;
  // After the candidates' 8 bytes a position: at most 4 * count slots of 4 bytes, within 8n.
  uint32_t *slots = (uint32_t *)(b.work + n);
  memset(slots, 0, sizeof(uint32_t) << slot_bits);
  bool repeats = false;
  for (ptrdiff_t k = 0; k < count; k++) {
    uint32_t *e = entry_of(slots, slot_bits, cand, cand[k]);
    if (*e == 0) {
      *e = (uint32_t)(k + 1);
    } else {
      *e |= REPEATS;
      repeats = true;
    }
  }
  if (!repeats) return true;
  b.col_dup[c] = 1;
  const layout &l = b.lay;
  const uint32_t bit = 1u << (c & 31);
  for (ptrdiff_t x = 0; x < n; x++) {
    const double v = coords(b.rec[0], l, x)[c];
    if (!marked_again(table, cell_of(v, bits))) continue;
    if (*entry_of(slots, slot_bits, cand, key_bits(v)) & REPEATS)
      flags_of(b.rec[0], l, x)[c >> 5] |= bit;
  }
  return true;
}

// Columns of few distinct values (grids, integer data): each key is counted in a table small
// enough for the inner caches, in one pass over the records, and a second pass flags those whose
// key was counted twice. False, having flagged nothing, as soon as the column holds more values
// than the table takes; tried only on columns the cell filter found full of repeats, so that
// columns of distinct keys never pay for it. The table lies in the work area (16 bytes a
// record).
const int VALUE_SLOT_BITS = 12;
const ptrdiff_t VALUES_MOST = (ptrdiff_t)1 << (VALUE_SLOT_BITS - 1);  // at most half full
const ptrdiff_t VALUES_MIN_ROWS = 4 * VALUES_MOST;

struct value_slot {
  uint64_t bits;  // key_bits of the key
  uint32_t count;  // 0 while free, then 1, then 2 for a key seen again
};

inline value_slot *value_slot_of(value_slot *table, uint64_t u) {
  const size_t mask = ((size_t)1 << VALUE_SLOT_BITS) - 1;
  size_t at = (size_t)(hash_bits(u) >> (64 - VALUE_SLOT_BITS));
  while (table[at].count != 0 && table[at].bits != u) at = (at + 1) & mask;
  return &table[at];
}

bool flag_by_values(build &b, int c) {
  const layout &l = b.lay;
  const ptrdiff_t n = b.count;
  if (n < VALUES_MIN_ROWS) return false;
  KD_ASSERT(sizeof(value_slot) << VALUE_SLOT_BITS <= (size_t)n * 2 * sizeof(double));
  value_slot *table = (value_slot *)b.work;
  memset(table, 0, sizeof(value_slot) << VALUE_SLOT_BITS);
  ptrdiff_t values = 0;
  for (ptrdiff_t x = 0; x < n; x++) {
    value_slot *e = value_slot_of(table, key_bits(coords(b.rec[0], l, x)[c]));
    if (e->count == 0) {
      if (++values > VALUES_MOST) return false;
      e->bits = key_bits(coords(b.rec[0], l, x)[c]);
    }
    e->count = e->count == 0 ? 1 : 2;
  }
  ptrdiff_t repeated = 0;
  for (size_t k = 0; k < (size_t)1 << VALUE_SLOT_BITS; k++) repeated += table[k].count == 2;
  if (repeated == 0) return true;
  b.col_dup[c] = 1;
  const uint32_t bit = 1u << (c & 31);
  const bool all = repeated == values;  // every key repeats: no look-up
  for (ptrdiff_t x = 0; x < n; x++)
    if (all || value_slot_of(table, key_bits(coords(b.rec[0], l, x)[c]))->count == 2)
      flags_of(b.rec[0], l, x)[c >> 5] |= bit;
  return true;
}

// Where the records stand non-decreasing on a coordinate (but not strictly ascending), equal
// keys stand side by side: a key repeats exactly when it equals a neighbour's (+0.0 and -0.0
// compare equal, and no NaN stands in such a run). One pass in record order, no table.
void flag_by_neighbours(build &b, uint64_t columns) {
  const layout &l = b.lay;
  const ptrdiff_t n = b.count;
  const int pieces = b.pass_pieces;
  auto flag_piece = [&](int k) {
    const ptrdiff_t from = piece_start(n, k, pieces), to = piece_start(n, k + 1, pieces);
    for (int c = 0; c < b.dims && c < ASCENDING_DIMS; c++) {
      if (!(columns & dim_bit(c))) continue;
      bool dup = false;
      for (ptrdiff_t x = from; x < to; x++) {
        const double v = coords(b.rec[0], l, x)[c];
        const bool repeats = (x > 0 && coords(b.rec[0], l, x - 1)[c] == v) ||
                             (x + 1 < n && coords(b.rec[0], l, x + 1)[c] == v);
        flags_of(b.rec[0], l, x)[c >> 5] |= (uint32_t)repeats << (c & 31);
        dup |= repeats;
      }
      if (dup) __atomic_store_n(&b.col_dup[c], (unsigned char)1, __ATOMIC_RELAXED);
    }
  };
  run_tasks(b.pass_threads, pieces, flag_piece);
}

}  // namespace

void flag_duplicates(build &b) {
  const uint64_t neighbours = b.nondecreasing & ~b.ascending;
  if (neighbours != 0) flag_by_neighbours(b, neighbours);
  bool any = false;
  for (int c = 0; c < b.dims; c++) any |= !(b.nondecreasing & dim_bit(c));
  if (!any) return;
  if (b.pass_threads > 1) {
    flag_by_buckets(b, 0, b.dims);
    return;
  }
  for (int c = 0; c < b.dims; c++)
    if (!(b.nondecreasing & dim_bit(c)) && !flag_by_cells(b, c) && !flag_by_values(b, c))
      flag_by_buckets(b, c, c + 1);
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
