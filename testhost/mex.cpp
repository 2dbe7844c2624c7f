// Call machinery of the substitute host: the error frame a plug-in call runs in, the host error
// that ends it, and the console that mexPrintf writes to.
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mex.h"
#include "mxrecord.h"

namespace kdhost {
namespace {

struct Frame {
  std::jmp_buf env;
  std::string error;
  Frame *prev = nullptr;
};

Frame *top_frame = nullptr;

std::string &console_text() {
  static std::string text;
  return text;
}

[[noreturn]] void end_call(const char *msg) {
  if (!top_frame) {
    std::fprintf(stderr, "host error outside any call: %s\n", msg ? msg : "");
    std::abort();
  }
  // Copied before the jump: the text may live in the frame being abandoned. If even that
  // allocation fails the call still ends, with a fixed message.
  try {
    top_frame->error = msg ? msg : "";
  } catch (...) {
    top_frame->error = "out of memory";  // short enough to need no allocation
  }
  std::longjmp(top_frame->env, 1);
}

// Installs the handler before any plug-in can run, so libmx's own errors end the call too.
struct InstallHandler {
  InstallHandler() { set_error_handler(end_call); }
} install_handler;

// Kept apart from run_guarded so that nothing local to the function that calls setjmp is
// modified between the setjmp and the longjmp: frame is the caller's object.
bool enter(Frame *frame, void (*body)(void *), void *ctx) {
  if (setjmp(frame->env) != 0) return false;
  body(ctx);
  return true;
}

}  // namespace

bool run_guarded(void (*body)(void *), void *ctx, std::string *error,
                 std::vector<mxArray *> *created) {
  Frame frame;
  Scope scope;
  frame.prev = top_frame;
  top_frame = &frame;
  push_scope(&scope);
  bool ok = false;
  try {
    ok = enter(&frame, body, ctx);
  } catch (...) {
    pop_scope(&scope);
    top_frame = frame.prev;
    for (mxArray *pa : scope.created) destroy(pa);
    throw;
  }
  pop_scope(&scope);
  top_frame = frame.prev;
  if (!ok) *error = frame.error;
  created->swap(scope.created);
  return ok;
}

const std::string &console() { return console_text(); }
void clear_console() { console_text().clear(); }

}  // namespace kdhost

extern "C" void mexErrMsgTxt(const char *msg) { kdhost::end_call(msg); }

namespace {

// Formats into the console; false when memory ran out.
bool append_console(const char *fmt, va_list args, int *len) {
  *len = 0;
  if (!fmt) return true;
  va_list again;
  va_copy(again, args);
  *len = std::vsnprintf(nullptr, 0, fmt, args);
  bool ok = true;
  if (*len >= 0) {
    try {
      std::string text(size_t(*len) + 1, '\0');
      std::vsnprintf(&text[0], text.size(), fmt, again);
      text.resize(size_t(*len));
      kdhost::console_text() += text;
      // Echo lets someone watching a test run see plug-in output as it happens.
      static const bool echo = std::getenv("KD_HOST_ECHO") != nullptr;
      if (echo) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }
    } catch (...) {
      ok = false;
    }
  }
  va_end(again);
  return ok;
}

}  // namespace

extern "C" int mexPrintf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int len = 0;
  bool ok = append_console(fmt, args, &len);
  va_end(args);
  // Raised only after every local above is gone, since the jump skips destructors.
  if (!ok) kdhost::end_call("out of memory");
  return len;
}
