/*
 * Exports mexVersion, which returns a pointer to static text that callers must not free.
 */
#include "mex.h"

static const char *version = "MATLAB R14 native";

extern "C" const char *mexVersion(void) { return version; }
