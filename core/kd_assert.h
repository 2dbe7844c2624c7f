// Invariants and preconditions of the core, checked where KD_ASSERTIONS is defined (the sanitizer
// builds and Debug builds); elsewhere they compile to nothing, so release plug-ins pay nothing.
// A failed check is a fault in the core, not in the user's input: it reports the condition and
// aborts, so that the sanitizer run stops at the first wrong state.
//
// KD_NEVER(cond) marks a state that cannot occur but has a safe way out, written
// `if (KD_NEVER(cond)) <way out>;`: where assertions are on it fails as KD_ASSERT(!cond) would,
// elsewhere it is cond, so a release plug-in that meets the state still takes the way out.
#ifndef KD_CORE_KD_ASSERT_H
#define KD_CORE_KD_ASSERT_H

#ifdef KD_ASSERTIONS
#include <stdio.h>
#include <stdlib.h>

[[noreturn]] inline void kd_assert_failed(const char *cond, const char *file, int line) {
  fprintf(stderr, "%s:%d: core invariant failed: %s\n", file, line, cond);
  abort();
}

#define KD_ASSERT(cond) ((cond) ? (void)0 : kd_assert_failed(#cond, __FILE__, __LINE__))
#define KD_NEVER(cond) \
  ((cond) ? (kd_assert_failed("never " #cond, __FILE__, __LINE__), true) : false)
#else
// The condition stays visible to the compiler (unused variables warn alike) but is not run.
#define KD_ASSERT(cond) ((void)sizeof((cond) ? 1 : 0))
#define KD_NEVER(cond) (cond)
#endif

#endif
