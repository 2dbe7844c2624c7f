// What the batch searches (knn.cpp, range_batch.cpp) share: the thread count of a batch, the
// per-chunk blocks of points found, and the loop that hands chunks of rows to the threads
// (in the order of row_order.h).
#ifndef KD_CORE_BATCH_H
#define KD_CORE_BATCH_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>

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

// A growing block of points for one chunk, filled by the one thread that answers the chunk.
struct hit_block {
  point_hit *p;
  size_t used;
  size_t capacity;
};
// Room for `more` points after the used ones; false when memory ran out (the block is kept).
bool block_reserve(hit_block *b, size_t more);

struct kd_index;
// Appends to `out` every point of t whose distance from q under `metric` is at most `radius`
// (none for a NaN radius or a q holding NaN), read from the search index x when it is not null
// (in index order) or from the tree (in position order); false when memory ran out. `off` is
// scratch of t->dims doubles (knn.cpp).
bool collect_within(const tree *t, const kd_index *x, const kd_metric &metric, const double *q,
                    double *off, double radius, hit_block *out);

// Runs row(task, i, block) for every row i of out's batch on `threads` threads, a chunk of
// rows at a time, the rows taken in `order` when it is not null (row_order.h; chunk c then
// holds rows order[c * KD_BATCH_CHUNK_ROWS ...], and out->chunk_of says which chunk has which
// row); `task` (0 .. threads-1) numbers the thread's scratch, `block` is the chunk's block,
// which row() appends row i's points to (after setting out->count[i]). Every row of a
// chunk runs on one thread, in order, so the blocks do not depend on the thread count. row()
// returns false when memory ran out; the batch then stops early and gives KD_NOMEM, with *out
// freed. On KD_OK the chunk blocks are in out->chunk (when it has a table) and out->total set.
template <typename Row>
int run_batch(batch_hits *out, int threads, Row &row, const int *order) {
  const int nq = out->nq, chunks = batch_chunks(nq);
  KD_ASSERT(threads >= 1 && nq >= 0 && out->count != NULL && out->start != NULL &&
            out->chunk_of == NULL);
  if (order != NULL && (out->chunk_of = (int *)malloc(sizeof(int) * (size_t)nq)) == NULL)
    order = NULL;  // the rows' own order gives the same results
  std::atomic<int> next(0);
  std::atomic<bool> failed(false);
  auto task = [&](int t) {
    for (int c; !failed.load(std::memory_order_relaxed) &&
                (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
      hit_block block = {NULL, 0, 0};
      int end = (c + 1) * KD_BATCH_CHUNK_ROWS < nq ? (c + 1) * KD_BATCH_CHUNK_ROWS : nq;
      bool ok = true;
      for (int j = c * KD_BATCH_CHUNK_ROWS; ok && j < end; j++) {
        int i = order != NULL ? order[j] : j;
        if (order != NULL) out->chunk_of[i] = c;
        out->start[i] = block.used;
        ok = row(t, i, &block);
        // A row's points are its count, right after the rows before it in the chunk.
        KD_ASSERT(!ok || out->chunk == NULL || block.used == out->start[i] + out->count[i]);
      }
      // Only this thread writes slot c; the table was made before the threads started.
      if (out->chunk != NULL) out->chunk[c] = block.p;
      else free(block.p);
      if (!ok) failed.store(true, std::memory_order_relaxed);
    }
  };
  run_tasks(threads, threads, task);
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
