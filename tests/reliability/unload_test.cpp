// Tree blocks are recycled rather than freed, and each plug-in remembers the blocks it has
// proven: a block recycled by tessary for a new tree is read by orbisk as that new tree, and
// unloading the plug-ins (as `clear mex` does) keeps both their kept blocks and the trees alive.
// Run under the memory checker as well, which then finds no lost block.
#include <gtest/gtest.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cmath>

#include "support.h"

namespace {

using testhost::CallResult;
using testhost::Matrix;

double keep(const testhost::Plugin &tessary, const Matrix &ref) {
  Matrix none = testhost::make_empty(0, 0);
  CallResult r = testhost::call(tessary, 3, {ref.get(), none.get()});
  EXPECT_FALSE(r.failed) << r.error;
  return r.failed ? 0.0 : testhost::data(r.output(2))[0];
}

// The 1-based rows orbisk finds within `radius` of `q`, in its order.
std::vector<double> found(const testhost::Plugin &orbisk, double h, std::vector<double> q,
                          double radius, std::string *error) {
  Matrix handle = testhost::make_scalar(h), point = testhost::make_double(1, q.size(), q);
  Matrix lim = testhost::make_scalar(radius);
  CallResult r = testhost::call(orbisk, 3, {handle.get(), point.get(), lim.get()});
  *error = r.error;
  return r.failed ? std::vector<double>() : testhost::data(r.output(2));
}

std::string release(const testhost::Plugin &tessary, double h) {
  Matrix none = testhost::make_empty(0, 0), handle = testhost::make_scalar(h);
  return testhost::call(tessary, 0, {none.get(), none.get(), handle.get()}).error;
}

const char *const REFUSED = "First argument must be a valid pointer to a k-D tree\n";

TEST(Recycling, ARecycledBlockIsTheNewTreeInBothPlugins) {
  testhost::Plugin tessary = testhost::load_plugin(KD_TESSARY_PATH);
  testhost::Plugin orbisk = testhost::load_plugin(KD_ORBISK_PATH);
  Matrix first = testhost::make_double(3, 1, {1, 2, 3});
  Matrix second = testhost::make_double(2, 1, {10, 20});
  std::string error;
  double h = keep(tessary, first);
  ASSERT_EQ(found(orbisk, h, {2}, 1.0, &error).size(), 3u) << error;  // orbisk has proven it
  ASSERT_EQ(release(tessary, h), "");
  EXPECT_TRUE(found(orbisk, h, {2}, 1.0, &error).empty());
  EXPECT_EQ(error, REFUSED);
  double again = keep(tessary, second);
  ASSERT_EQ(again, h) << "the released block was not taken for the next tree";
  EXPECT_EQ(found(orbisk, again, {10}, 5.0, &error), std::vector<double>{1}) << error;
  EXPECT_EQ(release(tessary, again), "");
  EXPECT_TRUE(found(orbisk, again, {10}, 5.0, &error).empty());
}

TEST(Unloading, PluginsStayAndKeptTreesLive) {
  Matrix ref = testhost::make_double(4, 2, {0, 1, 2, 3, 0, 0, 0, 0});
  std::string error;
  double h = 0;
  {
    testhost::Plugin tessary = testhost::load_plugin(KD_TESSARY_PATH);
    testhost::Plugin orbisk = testhost::load_plugin(KD_ORBISK_PATH);
    double spare = keep(tessary, ref);
    ASSERT_EQ(release(tessary, spare), "");  // one block kept for later trees
    h = keep(tessary, ref);
    ASSERT_EQ(found(orbisk, h, {1.5, 0}, 1.0, &error).size(), 2u) << error;
    double spare2 = keep(tessary, ref);
    ASSERT_EQ(release(tessary, spare2), "");
  }  // the last handles of both libraries are closed here
  for (const char *path : {KD_TESSARY_PATH, KD_ORBISK_PATH}) {
#ifdef _WIN32
    EXPECT_NE(GetModuleHandleA(path), nullptr) << path << " was unloaded";
#else
    void *still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr) << path << " was unloaded";
    if (still) dlclose(still);
#endif
  }
  testhost::Plugin tessary = testhost::load_plugin(KD_TESSARY_PATH);
  testhost::Plugin orbisk = testhost::load_plugin(KD_ORBISK_PATH);
  EXPECT_EQ(found(orbisk, h, {1.5, 0}, 1.0, &error).size(), 2u) << error;
  Matrix q = testhost::make_double(1, 2, {2.9, 0});
  Matrix handle = testhost::make_scalar(h);
  CallResult nn = testhost::call(tessary, 1, {ref.get(), q.get(), handle.get()});  // and release
  ASSERT_FALSE(nn.failed) << nn.error;
  EXPECT_EQ(testhost::data(nn.output(0)), std::vector<double>{4});
  EXPECT_TRUE(found(orbisk, h, {1.5, 0}, 1.0, &error).empty());
  EXPECT_EQ(error, REFUSED);
}

}  // namespace
