// What the batch searches (knn.cpp, range_batch.cpp) share: the thread count of a batch, the
// per-chunk blocks of points found, and the loop that hands chunks of rows to the threads
// (in the order of row_order.h).
#ifndef KD_CORE_BATCH_H
#define KD_CORE_BATCH_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "core.h"
#include "workers.h"

// Threads for a batch of nq rows; a batch too small to split does not even ask how many CPUs
// there are.
inline int batch_threads(int nq) {
  if ((size_t)nq < 2 * KD_BATCH_ROWS_PER_THREAD) return 1;
  return worker_count((size_t)nq, KD_BATCH_ROWS_PER_THREAD);
}
inline int batch_chunks(int nq) { return (nq + KD_BATCH_CHUNK_ROWS - 1) / KD_BATCH_CHUNK_ROWS; }

// Per-thread scratch on cache lines of its own: the walks write it all the time, and threads
// writing to one line would take it from each other at every write. `lines` blocks of
// `bytes` bytes each rounded up to whole 64-byte lines, the first starting on a line; *raw is
// what to free. Null when the memory cannot be had.
inline size_t line_stride(size_t bytes) { return (bytes + 63) / 64 * 64; }
inline void *alloc_lines(int tasks, size_t stride, void **raw) {
  *raw = NULL;
  if (stride != 0 && (size_t)tasks > ((size_t)-1 - 64) / stride) return NULL;
  *raw = calloc(1, (size_t)tasks * stride + 64);
  if (*raw == NULL) return NULL;
  return (void *)(((uintptr_t)*raw + 63) & ~(uintptr_t)63);
}

// The per-row counts and starts and (with `points`) the table of chunk blocks, all zero. False
// when memory ran out: then *out is empty.
bool batch_alloc(batch_hits *out, int nq, bool points);

// Where a thread's chunks take their points: larger blocks, each chunk's after the one before.
// A batch's points take tens of megabytes; a block of its own for each chunk (15,625 for 10^6
// rows) cost the workers a page fault every 4 KB, a call of the allocator at every growth, and
// the call as many again to give them back. The blocks grow from 16 KB to large pages.
struct hit_segment;
struct hit_arena {
  hit_segment *segments;  // newest first
  point_hit *free_at;     // the unused end of the newest, free_left points
  size_t free_left;
  size_t next_bytes;      // the size of the next block
};

// A growing block of points for one chunk, filled by the one thread that answers the chunk:
// in `arena` when it is not null (from arena_open to arena_close), else a block of its own.
struct hit_block {
  point_hit *p;
  size_t used;
  size_t capacity;
  hit_arena *arena;
};
// Room for `more` points after the used ones; false when memory ran out (the block is kept).
bool block_reserve(hit_block *b, size_t more);
// The next chunk's block in a: what is left of its newest block. arena_close leaves the block's
// points in a and moves a past them.
void arena_open(hit_arena *a, hit_block *b);
void arena_close(hit_arena *a, const hit_block *b);
// Moves the blocks of a to the front of the chain *chain (batch_hits::blocks); a is then empty.
void arena_hand_over(hit_arena *a, void **chain);

struct kd_index;
// Appends to `out` every point of t whose distance from q under `metric` is at most `radius`
// (none for a NaN radius or a q holding NaN), read from the search index x when it is not null
// (in index order) or from the tree (in position order); false when memory ran out. `off` is
// scratch of t->dims doubles (knn.cpp).
bool collect_within(const tree *t, const kd_index *x, const kd_metric &metric, const double *q,
                    double *off, double radius, hit_block *out);

// Rows taken in an order of their own read the column-major query rows all over, a cache miss
// a coordinate: the coordinates of the row `QUERY_AHEAD` places on are fetched while this one
// is searched.
const int QUERY_AHEAD = 4;
inline void fetch_query_row(const double *queries, int nq, int dims, int i) {
  for (int c = 0; c < dims; c++) __builtin_prefetch(queries + i + (ptrdiff_t)c * nq);
}

// Runs take(task, c) for every chunk c of `chunks` on `threads` threads; `task` (0 ..
// threads-1) numbers the thread's scratch. Each thread first takes the chunks of a span of
// its own, in order, so that it walks neighbouring parts of the tree one after another, as a
// thread alone does: taking the next chunk of all the threads gave each thread every T-th
// chunk, whose parts of the tree its own cache had not seen. A thread done with its span takes
// the chunks left in the others. take() returns false to stop the run: every thread then stops taking.
template <typename Take>
void run_chunks(int threads, int chunks, Take &take) {
  KD_ASSERT(threads >= 1 && chunks >= 0);
  struct alignas(64) span {
    std::atomic<int> next;
    int end;
  };
  // Where the spans cannot be had, one span: the next chunk of all the threads.
  span one;
  span *spans = threads > 1 ? new (std::nothrow) span[threads] : NULL;
  const int count = spans != NULL ? threads : 1;
  if (spans == NULL) spans = &one;
  for (int s = 0; s < count; s++) {
    spans[s].next.store((int)((long long)chunks * s / count), std::memory_order_relaxed);
    spans[s].end = (int)((long long)chunks * (s + 1) / count);
  }
  std::atomic<bool> stopped(false);
  auto task = [&](int t) {
    for (int k = 0; k < count; k++) {
      span &sp = spans[(t + k) % count];
      for (int c; !stopped.load(std::memory_order_relaxed) &&
                  (c = sp.next.fetch_add(1, std::memory_order_relaxed)) < sp.end;)
        if (!take(t, c)) stopped.store(true, std::memory_order_relaxed);
    }
  };
  run_tasks(threads, threads, task);
  if (spans != &one) delete[] spans;
}

// Runs row(task, i, block) for every row i of out's batch on `threads` threads, a chunk of
// rows at a time, the rows taken in `order` when it is not null (row_order.h; chunk c then
// holds rows order[c * KD_BATCH_CHUNK_ROWS ...], and out->chunk_of says which chunk has which
// row); `task` (0 .. threads-1) numbers the thread's scratch, `block` is the chunk's block,
// which row() appends row i's points to (after setting out->count[i]). Every row of a
// chunk runs on one thread, in order, so the blocks do not depend on the thread count. row()
// returns false when memory ran out; the batch then stops early and gives KD_NOMEM, with *out
// freed. On KD_OK the chunk blocks are in out->chunk (when it has a table) and out->total set.
// `queries` (dims columns) are the rows row() reads, fetched ahead.
template <typename Row>
int run_batch(batch_hits *out, int threads, Row &row, const int *order, const double *queries,
              int dims) {
  const int nq = out->nq, chunks = batch_chunks(nq);
  KD_ASSERT(threads >= 1 && nq >= 0 && out->count != NULL && out->start != NULL &&
            out->chunk_of == NULL);
  if (order != NULL && (out->chunk_of = (int *)malloc(sizeof(int) * (size_t)nq)) == NULL)
    order = NULL;  // the rows' own order gives the same results
  // Only rows with points take arenas; counted rows keep nothing.
  void *raw = NULL;
  hit_arena *arenas = NULL;
  if (out->chunk != NULL) {
    arenas = (hit_arena *)alloc_lines(threads, line_stride(sizeof(hit_arena)), &raw);
    if (arenas == NULL) {
      free_batch_hits(out);
      return KD_NOMEM;
    }
  }
  auto arena_of = [arenas](int t) {
    return (hit_arena *)((char *)arenas + (size_t)t * line_stride(sizeof(hit_arena)));
  };
  std::atomic<bool> failed(false);
  auto take = [&](int t, int c) {
    hit_block block = {NULL, 0, 0, NULL};
    if (arenas != NULL) arena_open(arena_of(t), &block);
    int end = (c + 1) * KD_BATCH_CHUNK_ROWS < nq ? (c + 1) * KD_BATCH_CHUNK_ROWS : nq;
    bool ok = true;
    for (int j = c * KD_BATCH_CHUNK_ROWS; ok && j < end; j++) {
      int i = order != NULL ? order[j] : j;
      if (order != NULL && j + QUERY_AHEAD < nq)
        fetch_query_row(queries, nq, dims, order[j + QUERY_AHEAD]);
      if (order != NULL) out->chunk_of[i] = c;
      out->start[i] = block.used;
      ok = row(t, i, &block);
      // A row's points are its count, right after the rows before it in the chunk.
      KD_ASSERT(!ok || out->chunk == NULL || block.used == out->start[i] + out->count[i]);
    }
    // Only this thread writes slot c; the table was made before the threads started.
    if (arenas != NULL) {
      arena_close(arena_of(t), &block);
      out->chunk[c] = block.p;
    } else {
      free(block.p);
    }
    if (!ok) failed.store(true, std::memory_order_relaxed);
    return ok;
  };
  run_chunks(threads, chunks, take);
  if (arenas != NULL)
    for (int t = 0; t < threads; t++) arena_hand_over(arena_of(t), &out->blocks);
  free(raw);
  if (failed.load()) {
    free_batch_hits(out);
    return KD_NOMEM;
  }
  unsigned long long total = 0;
  for (int i = 0; i < nq; i++) total += out->count[i];
  out->total = total;
  return KD_OK;
}

#endif
