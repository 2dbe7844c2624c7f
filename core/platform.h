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

// Keeps the module (plug-in) that holds this code loaded for the life of the process. Returns
// whether it is (also when it needs nothing, as in an executable); may be tried again.
bool keep_module_loaded(void);

// A hint that the `bytes` at `block` will be touched in full soon: large pages where the system
// offers them, nothing elsewhere.
void advise_large_pages(void *block, size_t bytes);

// The current process's id. A changed value tells code that keeps threads that it runs in a
// child made by fork, where those threads do not exist.
long process_id(void);

#endif
