// The tree record's allocation, release and handle check.
//
// A handle is a bare address that the host carries as a double, so any number can come back to
// us: released trees, typos, NaN. The tree record is therefore allocated inside a block that also
// holds a seal: two words derived from the block's own address and its root. Release wipes the
// seal. A handle is accepted only when it is an exact integer in pointer range, suitably
// aligned, the block behind it can be read, and the seal matches. Both plug-ins compile this
// code, so each recognises the other's trees without any shared registry or exported symbol.
//
// Proving that an arbitrary address is readable takes a system call (the kernel copies the
// block). Tree blocks are therefore never handed back to the allocator: release wipes the seal,
// frees the records and coordinates, and keeps the small block for a later tree. An address once
// proven to be a tree block, by either plug-in's copy of this code, stays readable for the life
// of the process, so each copy remembers a few such addresses and reads them directly. The
// plug-in is pinned in memory (no unloading), so the kept blocks and the remembered addresses
// outlive `clear mex` and stay reachable.
//
// What this cannot tell apart: a released tree's address that a newer tree has been allocated at
// again (the old handle then denotes the new tree), and a forged block that copies a seal.
#include <dlfcn.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "index.h"
#include "kdtree.h"
#include "../mexapi/mex.h"

namespace {

struct tree_block {
  tree t;  // first, so the handle (the block's address) is the tree record's address
  int has_nan;
  int count;       // rows in the tree
  node *nodes;     // count records in pre-order; t.root is nodes. Next spare block when spare
  double *values;  // count * dims coordinates, in the same order
  kd_index *index; // the search index, or null
  uintptr_t seal[2];
};

// Released blocks of this copy, linked through `nodes`, for the next trees to take.
tree_block *spare_blocks = NULL;

// Addresses proven to be tree blocks (of either copy), by address hash; 0 is an empty slot.
const int PROVEN_SLOTS = 64;
uintptr_t proven[PROVEN_SLOTS];

// Keeps this plug-in loaded for the life of the process: spare blocks are reachable only from
// its data, and the other plug-in may read them at any time. Tried again at the next block when
// it did not succeed (out of memory); a copy linked into an executable is not found by name and
// needs none: an executable is never unloaded.
void pin_this_module() {
  static bool pinned = false;
  if (pinned) return;
  Dl_info info;
  if (dladdr((void *)&pin_this_module, &info) != 0 && info.dli_fname != NULL)
    pinned = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != NULL;
}

int proven_slot(uintptr_t address) {
  return (int)((address / alignof(tree_block)) % PROVEN_SLOTS);
}
void remember_block(uintptr_t address) {
  pin_this_module();
  proven[proven_slot(address)] = address;
}
bool known_block(uintptr_t address) { return proven[proven_slot(address)] == address; }

// A block for a new tree: a spare one, else a new one from the heap.
tree_block *take_block() {
  tree_block *b = spare_blocks;
  if (b != NULL) {
    spare_blocks = (tree_block *)b->nodes;
    return b;
  }
  b = (tree_block *)malloc(sizeof(tree_block));
  if (b != NULL) remember_block((uintptr_t)b);
  return b;
}

void keep_spare(tree_block *b) {
  b->nodes = (node *)spare_blocks;
  b->values = NULL;
  b->index = NULL;
  spare_blocks = b;
}

const uintptr_t SEAL_ADDR = (uintptr_t)0x9E3779B97F4A7C15ull;
const uintptr_t SEAL_ROOT = (uintptr_t)0xC2B2AE3D27D4EB4Full;

void set_seal(tree_block *b) {
  b->seal[0] = SEAL_ADDR ^ (uintptr_t)b;
  b->seal[1] = SEAL_ROOT ^ (uintptr_t)b->t.root;
}

bool rows_have_nan(const double *points, int stride, int dims, const int *index, int count) {
  for (int c = 0; c < dims; c++)
    for (int k = 0; k < count; k++)
      if (isnan(points[(ptrdiff_t)c * stride + index[k]])) return true;
  return false;
}

// Copies `len` bytes at `address` into `out` if, and only if, they are all readable. The kernel
// does the reading, so an unmapped or protected address yields an error instead of a fault, and
// no instrumented load touches memory that is not ours.
bool copy_if_readable(uintptr_t address, void *out, size_t len) {
  struct iovec local = {out, len};
  struct iovec remote = {(void *)address, len};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got == (ssize_t)len) return true;
  if (got >= 0 || errno == EFAULT) return false;
  // The call is unavailable (old kernel, seccomp): a pipe write is also checked by the kernel.
  // The raw system call keeps instrumented wrappers of write() from inspecting the bytes.
  int fds[2];
  if (pipe(fds) != 0) return false;
  bool ok = syscall(SYS_write, fds[1], (const void *)address, len) == (long)len &&
            read(fds[0], out, len) == (ssize_t)len;
  close(fds[0]);
  close(fds[1]);
  return ok;
}

// count * size bytes, or 0 when that does not fit a size_t (a 32-bit build).
size_t block_bytes(size_t count, size_t size) {
  return size != 0 && count > (size_t)-1 / size ? 0 : count * size;
}

}  // namespace

tree *build_kdtree(const double *points, int stride, int dims, int *index, int count, int dim) {
  tree_block *b = take_block();
  size_t node_bytes = block_bytes((size_t)count, sizeof(node));
  size_t value_bytes = block_bytes((size_t)count * (size_t)dims, sizeof(double));
  node *nodes = b != NULL && node_bytes != 0 ? (node *)malloc(node_bytes) : NULL;
  double *values = nodes != NULL && value_bytes != 0 ? (double *)malloc(value_bytes) : NULL;
  if (values == NULL) {
    free(nodes);
    if (b != NULL) keep_spare(b);  // before the message: a host may end the call inside mexPrintf
    mexPrintf("Error allocating memory for kD-Tree\n");
    return NULL;
  }
  b->has_nan = rows_have_nan(points, stride, dims, index, count);
  b->count = count;
  b->nodes = nodes;
  b->values = values;
  if (build_kdtree_fast(points, stride, dims, index, count, dim, nodes, values) != KD_OK) {
    free(values);
    free(nodes);
    free(b);
    mexPrintf("Error allocating memory for kD-Tree\n");
    return NULL;
  }
  // Without an index (not worth it, or no memory for it) the searches use the tree alone.
  b->index = index_pays(values, count, dims, b->has_nan != 0)
                 ? build_index(nodes, values, count, dims)
                 : NULL;
  b->t.root = nodes;
  b->t.dims = dims;
  set_seal(b);
  return &b->t;
}

void release_tree(tree *t) {
  tree_block *b = (tree_block *)t;
  // A plain store before free() is a dead store the compiler may drop; the seal must go.
  explicit_bzero(b->seal, sizeof b->seal);
  free(b->nodes);
  free(b->values);
  free_index(b->index);
  keep_spare(b);
}

node *tree_nodes(const tree *t) { return ((const tree_block *)t)->nodes; }
double *tree_values(const tree *t) { return ((const tree_block *)t)->values; }
int tree_count(const tree *t) { return ((const tree_block *)t)->count; }

const kd_index *tree_index(const tree *t) { return ((const tree_block *)t)->index; }

int tree_has_nan(const tree *t) { return ((const tree_block *)t)->has_nan; }

double tree_to_handle(const tree *t) { return handle_encode_as<intptr_t>((uintptr_t)t); }

tree *tree_from_handle(double h) {
  const double limit = ldexp(1.0, (int)(sizeof(intptr_t) * 8 - 1));
  if (!(h >= -limit && h < limit)) return NULL;  // also NaN and +-Inf
  if (h != trunc(h)) return NULL;
  uintptr_t address = handle_decode_as<intptr_t>(h);
  if (address == 0 || address % alignof(tree_block) != 0) return NULL;
  tree_block copy;
  bool known = known_block(address);
  if (known) {
    copy = *(const tree_block *)address;  // one of ours for good: readable
  } else if (!copy_if_readable(address, &copy, sizeof copy)) {
    return NULL;
  }
  if (copy.seal[0] != (SEAL_ADDR ^ address) || copy.seal[1] != (SEAL_ROOT ^ (uintptr_t)copy.t.root))
    return NULL;
  if (copy.t.root == NULL || copy.t.dims < 1) return NULL;
  if (!known) remember_block(address);
  return (tree *)address;
}
