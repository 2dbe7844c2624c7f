// Thread-start failure injection: the executable defines pthread_create, so every thread the
// plug-ins start goes through it; from the k-th start on, starts fail as when the process has
// reached its thread limit.
#ifndef KD_TESTS_RELIABILITY_THREAD_INJECT_H
#define KD_TESTS_RELIABILITY_THREAD_INJECT_H

namespace inject {

// Starts 0 .. k-1 from now on succeed and every later one fails with EAGAIN; k < 0: none fails.
void fail_thread_starts_from(long k);
// Threads started (successfully) since the last call of fail_thread_starts_from.
long thread_starts();

}  // namespace inject

#endif
