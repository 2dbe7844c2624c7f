// The operating-system layer for Windows.
#include "platform.h"

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <stdlib.h>
#include <windows.h>

#include <thread>

namespace {

// Whether every page of [address, address + len) is committed and readable.
bool readable_pages(uintptr_t address, size_t len) {
  const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                         PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  uintptr_t at = address;
  const uintptr_t end = address + len;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery((const void *)at, &info, sizeof info) != sizeof info) return false;
    if (info.State != MEM_COMMIT || (info.Protect & readable) == 0 ||
        (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0)
      return false;
    at = (uintptr_t)info.BaseAddress + info.RegionSize;
  }
  return true;
}

}  // namespace

bool copy_if_readable(uintptr_t address, void *out, size_t len) {
  if (len == 0) return true;
  if (address + len < address) return false;
  // The pages' state first: some implementations of ReadProcessMemory (wine's) read the own
  // process's reserved and no-access pages as if readable. The copy is still left to the
  // system, so memory freed by another thread in between yields an error, not a fault.
  if (!readable_pages(address, len)) return false;
  SIZE_T got = 0;
  return ReadProcessMemory(GetCurrentProcess(), (const void *)address, out, len, &got) &&
         got == len;
}

int process_cpu_count(void) {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    int n = 0;
    for (; process != 0; process &= process - 1) n++;
    if (n >= 1) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n >= 1 && n <= 65536 ? (int)n : 1;
}

// Large pages need a privilege that ordinary users lack and memory allocated for them up
// front, so there is nothing to advise.
void advise_large_pages(void *block, size_t bytes) {
  (void)block;
  (void)bytes;
}

void *alloc_large_pages(size_t bytes, bool) { return malloc(bytes); }

size_t page_bytes(void) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

void *reserve_address_range(size_t bytes) {
  return VirtualAlloc(NULL, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool commit_address_range(void *at, size_t bytes) {
  // Committed pages read as zero.
  return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != NULL;
}

bool pin_module_while_threads_run(void) {
  // Pins whichever module holds this code: a plug-in, or an executable (where it does no harm).
  HMODULE module = NULL;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     (LPCWSTR)(const void *)&pin_module_while_threads_run, &module);
  return true;
}

long process_id(void) { return (long)GetCurrentProcessId(); }

void wipe_bytes(void *p, size_t n) { SecureZeroMemory(p, n); }

bool read_environment(const char *name, char *out, size_t size) {
  // A C library keeps its own copy of the environment, and a host and a plug-in may use
  // different ones; the process's block is what every setter updates.
  if (size == 0) return false;
  DWORD cap = size > 32767 ? 32767 : (DWORD)size;  // the longest value Windows keeps
  DWORD n = GetEnvironmentVariableA(name, out, cap);
  return n != 0 && n < cap;  // 0: not set, or empty
}

#endif  // _WIN32
