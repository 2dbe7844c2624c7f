// Blocks of points found by the batch searches.
#include <stdlib.h>
#include <string.h>

#include "batch.h"
#include "kdtree.h"

void free_batch_hits(batch_hits *b) {
  if (b->chunk != NULL) {
    for (int c = 0; c < batch_chunks(b->nq); c++) free(b->chunk[c]);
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
