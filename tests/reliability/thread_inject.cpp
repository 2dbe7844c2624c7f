/*
 * Stands in for pthread_create: calls go on to the next definition dlsym finds until the armed
 * number of starts is reached, then return EAGAIN without starting anything.
 */
#include "thread_inject.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

// Looked up before main, while nothing is armed: dlsym may allocate.
create_fn real_create = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
std::atomic<long> allowed(-1);
std::atomic<long> started(0);

}  // namespace

namespace inject {
void fail_thread_starts_from(long k) {
  // Reset before the new limit is set, so that limit never meets the old count.
  started = 0;
  allowed = k;
}
long thread_starts() { return started; }
}  // namespace inject

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start)(void *), void *arg) {
  long limit = allowed;
  if (limit >= 0 && started >= limit) return EAGAIN;
  int status = real_create(thread, attr, start, arg);
  if (status == 0) started++;
  return status;
}
