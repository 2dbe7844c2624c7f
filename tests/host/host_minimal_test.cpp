// The minimal host: no class queries and no uninitialised matrices, so a plug-in's weak
// references to them resolve to null.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "testhost.h"

using namespace testhost;

namespace {

TEST(MinimalHost, LacksTheClassQueries) {
  for (const char *name : {"mxIsDouble", "mxIsComplex", "mxIsSparse", "mxCreateUninitNumericMatrix"})
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  EXPECT_NE(dlsym(RTLD_DEFAULT, "mxGetPr"), nullptr);

  Plugin probe = load_plugin(KD_PROBE_PATH);
  Matrix mode = make_scalar(3);
  Matrix arg = make_of_class(ClassId::Single, 1, 1);
  CallResult r = call(probe, 1, {mode.get(), arg.get()});
  ASSERT_FALSE(r.failed) << r.error;
  EXPECT_EQ(data(r.output(0)), (std::vector<double>{-1, -1, -1}));

  Matrix hello = make_scalar(0);
  CallResult ok = call(probe, 0, {hello.get()});
  ASSERT_FALSE(ok.failed) << ok.error;
  EXPECT_EQ(ok.console, "hello 0\n");
  EXPECT_EQ(data(ok.output(0)), std::vector<double>(6, 0.0));
}

}  // namespace
