// Blocks of points found by the batch searches.
#include <stdlib.h>
#include <string.h>

#include <thread>

#include "batch.h"
#include "kdtree.h"
#include "platform.h"

// A block of an arena: this head, then its points from SEGMENT_HEAD bytes on.
struct hit_segment {
  hit_segment *next;
};

namespace {

const size_t SEGMENT_HEAD = 64;
const size_t FIRST_SEGMENT = (size_t)16 << 10, LARGEST_SEGMENT = (size_t)32 << 20;

inline point_hit *points_of(hit_segment *s) {
  return (point_hit *)((char *)s + SEGMENT_HEAD);
}

void free_segments(hit_segment *s) {
  while (s != NULL) {
    hit_segment *next = s->next;
    free(s);
    s = next;
  }
}

// Room for `want` points in b, whose block lies in b->arena: a block of the arena's next size
// or larger. A block that is the whole of the newest one grows in place (realloc), so that a
// chunk of very many points does not leave every smaller copy of itself behind.
bool arena_grow(hit_block *b, size_t want) {
  hit_arena *a = b->arena;
  const size_t most = ((size_t)-1 - SEGMENT_HEAD) / sizeof(point_hit) / 2;
  if (want > most) return false;
  const size_t base = a->next_bytes > FIRST_SEGMENT ? a->next_bytes : FIRST_SEGMENT;
  const size_t fit = SEGMENT_HEAD + 2 * want * sizeof(point_hit);
  const size_t bytes = base > fit ? base : fit;
  hit_segment *s;
  if (a->segments != NULL && b->p == points_of(a->segments)) {
    s = (hit_segment *)realloc(a->segments, bytes);
    if (s == NULL) return false;
  } else {
    // Blocks of 4 MB and more are in large pages: their points are written once, by one thread.
    s = (hit_segment *)alloc_large_pages(bytes, true);
    if (s == NULL) return false;
    if (b->used > 0) memcpy(points_of(s), b->p, sizeof(point_hit) * b->used);
    s->next = a->segments;
  }
  a->segments = s;
  b->p = points_of(s);
  b->capacity = (bytes - SEGMENT_HEAD) / sizeof(point_hit);
  a->free_at = b->p;
  a->free_left = b->capacity;
  a->next_bytes = base < LARGEST_SEGMENT / 4 ? 4 * base : LARGEST_SEGMENT;
  return true;
}

}  // namespace

void arena_open(hit_arena *a, hit_block *b) {
  *b = hit_block{a->free_at, 0, a->free_left, a};
}

void arena_close(hit_arena *a, const hit_block *b) {
  KD_ASSERT(b->arena == a && b->used <= b->capacity);
  if (b->p == NULL) return;
  a->free_at = b->p + b->used;
  a->free_left = b->capacity - b->used;
}

void arena_hand_over(hit_arena *a, void **chain) {
  hit_segment *s = a->segments;
  if (s != NULL) {
    hit_segment *last = s;
    while (last->next != NULL) last = last->next;
    last->next = (hit_segment *)*chain;
    *chain = s;
  }
  *a = hit_arena{NULL, NULL, 0, 0};
}

void free_batch_hits(batch_hits *b) {
  free_segments((hit_segment *)b->blocks);
  free(b->chunk);
  free(b->count);
  free(b->start);
  free(b->chunk_of);
  *b = batch_hits{0, NULL, NULL, NULL, NULL, 0, NULL};
}

bool batch_alloc(batch_hits *out, int nq, bool points) {
  KD_ASSERT(nq >= 0);
  *out = batch_hits{nq, NULL, NULL, NULL, NULL, 0, NULL};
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
  if (b->arena != NULL) return arena_grow(b, want);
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
