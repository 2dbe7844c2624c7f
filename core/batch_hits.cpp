// Blocks of points found by the batch searches.
#include <stdlib.h>
#include <string.h>

#include <thread>

#include "batch.h"
#include "kdtree.h"

void free_batch_hits(batch_hits *b) {
  if (b->chunk != NULL) {
    // A large batch has tens of thousands of blocks, each taken on the worker that answered its
    // chunk: one thread giving them all back, a lock of a worker's arena each, would add some
    // milliseconds to every call after its search.
    const int chunks = batch_chunks(b->nq), PER_TASK = 1024;
    point_hit **chunk = b->chunk;
    auto give_back = [chunk, chunks](int k) {
      int end = chunks - k * PER_TASK > PER_TASK ? (k + 1) * PER_TASK : chunks;
      for (int c = k * PER_TASK; c < end; c++) free(chunk[c]);
    };
    run_tasks(worker_count((size_t)chunks, PER_TASK), (chunks + PER_TASK - 1) / PER_TASK,
              give_back);
    free(b->chunk);
  }
  free(b->count);
  free(b->start);
  free(b->chunk_of);
  *b = batch_hits{0, NULL, NULL, NULL, NULL, 0};
}

bool batch_alloc(batch_hits *out, int nq, bool points) {
  KD_ASSERT(nq >= 0);
  *out = batch_hits{nq, NULL, NULL, NULL, NULL, 0};
  size_t rows = nq > 0 ? (size_t)nq : 1;
  out->count = (unsigned int *)calloc(rows, sizeof(unsigned int));
  out->start = (size_t *)calloc(rows, sizeof(size_t));
  if (points) out->chunk = (point_hit **)calloc((size_t)batch_chunks(nq) + 1, sizeof(point_hit *));
  if (out->count == NULL || out->start == NULL || (points && out->chunk == NULL)) {
    free_batch_hits(out);
    return false;
  }
  return true;
}

bool block_reserve(hit_block *b, size_t more) {
  KD_ASSERT(b->used <= b->capacity && (b->p != NULL || b->capacity == 0));
  if (more <= b->capacity - b->used) return true;
  size_t most = (size_t)-1 / sizeof(point_hit);
  if (more > most - b->used) return false;
  size_t want = b->used + more;
  size_t grown = b->capacity < 32 ? 32 : b->capacity;
  while (grown < want) grown = grown > most / 2 ? most : grown * 2;
  point_hit *p = (point_hit *)realloc(b->p, grown * sizeof(point_hit));
  if (p == NULL) return false;
  b->p = p;
  b->capacity = grown;
  return true;
}

namespace {

// Runs write(i, at) for every row i of b, at being the number of points of the rows before it,
// the rows in parts on up to worker_count() threads (a part's `at` from the counts before it).
template <typename Write>
void for_rows_at(const batch_hits *b, Write write) {
  const int MAX_PARTS = 256;
  const int nq = b->nq;
  int threads = worker_count((size_t)(b->total + (unsigned long long)nq), (size_t)1 << 16);
  int parts = threads > 1 ? (4 * threads < MAX_PARTS ? 4 * threads : MAX_PARTS) : 1;
  unsigned long long first[MAX_PARTS + 1];
  auto rows_of = [nq, parts](int p, int *lo, int *hi) {
    *lo = (int)((long long)nq * p / parts);
    *hi = (int)((long long)nq * (p + 1) / parts);
  };
  auto count = [&](int p) {
    int lo, hi;
    rows_of(p, &lo, &hi);
    unsigned long long n = 0;
    for (int i = lo; i < hi; i++) n += b->count[i];
    first[p + 1] = n;
  };
  if (parts > 1) run_tasks(threads, parts, count);
  first[0] = 0;
  for (int p = 1; p <= parts && parts > 1; p++) first[p] += first[p - 1];
  auto part = [&](int p) {
    int lo, hi;
    rows_of(p, &lo, &hi);
    unsigned long long at = first[p];
    for (int i = lo; i < hi; i++) {
      write(i, (size_t)at);
      at += b->count[i];
    }
  };
  run_tasks(threads, parts, part);
}

void write_points(const point_hit *p, size_t n, double *idx, double *dist) {
  if (idx != NULL)
    for (size_t k = 0; k < n; k++) idx[k] = (double)p[k].row + 1.0;
  if (dist != NULL)
    for (size_t k = 0; k < n; k++) dist[k] = p[k].dist;
}

// As write_points, point k going `step` doubles after point k - 1.
void write_points_by(const point_hit *p, size_t n, size_t step, double *idx, double *dist) {
  if (step == 1) return write_points(p, n, idx, dist);
  if (idx != NULL)
    for (size_t k = 0; k < n; k++) idx[k * step] = (double)p[k].row + 1.0;
  if (dist != NULL)
    for (size_t k = 0; k < n; k++) dist[k * step] = p[k].dist;
}

}  // namespace

void batch_write_flat(const batch_hits *b, double *idx, double *dist, double *count) {
  KD_ASSERT(b->nq == 0 || b->chunk != NULL);
  for_rows_at(b, [b, idx, dist, count](int i, size_t at) {
    if (count != NULL) count[i] = (double)b->count[i];
    if (b->count[i] == 0) return;
    write_points(batch_row(b, i), b->count[i], idx != NULL ? idx + at : NULL,
                 dist != NULL ? dist + at : NULL);
  });
}

void batch_write_rows(const batch_hits *b, double *const *idx_at, double *const *dist_at,
                      const size_t *step) {
  KD_ASSERT(b->nq == 0 || b->chunk != NULL);
  for_rows_at(b, [b, idx_at, dist_at, step](int i, size_t) {
    if (b->count[i] == 0) return;
    write_points_by(batch_row(b, i), b->count[i], step != NULL ? step[i] : 1,
                    idx_at != NULL ? idx_at[i] : NULL, dist_at != NULL ? dist_at[i] : NULL);
  });
}

void aside_begin(aside_job *job, void (*fn)(void *ctx), void *ctx) {
  KD_ASSERT(job->thread == NULL);
  std::thread *t = NULL;
  // With one thread allowed the work runs here, as it does when no thread can be started.
  if (configured_threads() > 1) {
    try {
      t = new std::thread(fn, ctx);
    } catch (...) {
      t = NULL;
    }
  }
  if (t == NULL) fn(ctx);
  job->thread = t;
}

void aside_wait(aside_job *job) {
  std::thread *t = (std::thread *)job->thread;
  if (t == NULL) return;
  t->join();
  delete t;
  job->thread = NULL;
}
