// What the core needs from the operating system, one function per concern. No other file of the
// core includes a system header beyond the C and C++ standard libraries, so porting the core
// means porting this unit.
#ifndef KD_CORE_PLATFORM_H
#define KD_CORE_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

// Copies `len` bytes at `address` into `out` if, and only if, they are all readable; an
// unmapped or protected address gives false, never a fault.
bool copy_if_readable(uintptr_t address, void *out, size_t len);

// The number of CPUs this process may run on (its affinity mask where the system has one),
// at least 1.
int process_cpu_count(void);

// A hint that the `bytes` at `block` will be touched in full soon: large pages where the system
// offers them, nothing elsewhere.
void advise_large_pages(void *block, size_t bytes);

// A block of `bytes` (> 0) that free() releases. A fresh block's pages are faulted in as it is
// first touched, each small page costing about what a large one costs to fill, so a block of
// many megabytes starts on a large page's boundary and is advised to take them (one that merely
// started off it would take its head in small pages); smaller ones, which a large page would
// mostly waste, are plain malloc blocks. `whole`: the last large page is asked for too, though
// the block ends inside it, which suits scratch freed soon; a block kept for long takes its
// tail in small pages and so holds no more memory than it uses. Null when memory ran out.
void *alloc_large_pages(size_t bytes, bool whole = false);

// The size of a page of memory, the unit of reserve_address_range and commit_address_range.
size_t page_bytes(void);

// Reserves `bytes` (a multiple of page_bytes()) of address space with no access, for this
// process's life: it is never released, so the addresses are never another mapping's. Null
// when the space could not be had.
void *reserve_address_range(size_t bytes);

// Makes the `bytes` at `at`, whole pages inside a reserved range, readable and writable; they
// read as zero until written. False when the system has no memory for them.
bool commit_address_range(void *at, size_t bytes);

// Where a module's threads cannot be joined while the module unloads (Windows runs a library's
// unload under the loader's lock, where a join waits for ever), pins the module that holds this
// code for the life of the process and returns true: its threads are then left to end with the
// process. Elsewhere does nothing and returns false.
bool pin_module_while_threads_run(void);

// The current process's id. A changed value tells code that keeps threads that it runs in a
// child made by fork, where those threads do not exist.
long process_id(void);

// Zeroes `n` bytes at `p` with stores the compiler may not drop, even right before a free.
void wipe_bytes(void *p, size_t n);

// Copies the value of the environment variable `name` into `out` (`size` bytes, with the
// terminating zero). False when it is not set, is empty, or does not fit. On Windows this reads the
// process's environment, not a C library's copy, so it sees what the host set by any means.
bool read_environment(const char *name, char *out, size_t size);

#endif
