// setenv and unsetenv for the tests where the C library lacks them (Windows), on the same
// environment the plug-ins' getenv reads.
#ifndef KD_TESTS_POSIX_ENV_H
#define KD_TESTS_POSIX_ENV_H

#include <stdlib.h>

#ifdef _WIN32
inline int setenv(const char *name, const char *value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}
// An empty value removes the variable.
inline int unsetenv(const char *name) { return _putenv_s(name, ""); }
#endif

#endif
