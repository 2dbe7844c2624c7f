// Settings every executable of the sanitized build starts with, so that a test reports the same
// way whether ctest, a script or a person runs it. The environment (ASAN_OPTIONS, ...) can still
// override each of them.
extern "C" {

// Leaks are checked at exit; any report ends the process with a failure status.
const char *__asan_default_options() {
  return "detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:"
         "check_initialization_order=1:strict_init_order=1:strict_string_checks=1";
}

const char *__lsan_default_options() { return "report_objects=1"; }

// With recovery compiled out a fault already ends the process; the stack shows where.
const char *__ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

}  // extern "C"
