// Tree handles over many builds and releases, across both plug-ins and across unloading them
// (as `clear mex` does): a released handle is refused by both plug-ins and never comes back as
// the handle of a later tree, live trees keep working after the plug-ins are loaded again, and
// a plug-in file replaced while unloaded is the one loaded next. Run under the memory checker
// as well, which then finds nothing read that is not readable and no lost block.
#include <gtest/gtest.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include "support.h"

namespace {

using testhost::CallResult;
using testhost::Matrix;

const char *const TESSARY_REFUSED = "Third argument is not a valid pointer to a k-D tree\n";
const char *const ORBISK_REFUSED = "First argument must be a valid pointer to a k-D tree\n";

struct Loaded {
  testhost::Plugin tessary = testhost::load_plugin(KD_TESSARY_PATH);
  testhost::Plugin orbisk = testhost::load_plugin(KD_ORBISK_PATH);
};

// Two points on a line, (base, 0) and (base + 1, 0): a tree that tells its builds apart.
Matrix line_pair(double base) { return testhost::make_double(2, 2, {base, base + 1, 0, 0}); }

double keep(const Loaded &p, const Matrix &ref) {
  Matrix none = testhost::make_empty(0, 0);
  CallResult r = testhost::call(p.tessary, 3, {ref.get(), none.get()});
  EXPECT_FALSE(r.failed) << r.error;
  return r.failed ? 0.0 : testhost::data(r.output(2))[0];
}

std::string release(const Loaded &p, double h) {
  Matrix none = testhost::make_empty(0, 0), handle = testhost::make_scalar(h);
  return testhost::call(p.tessary, 0, {none.get(), none.get(), handle.get()}).error;
}

// Empty when `h` is the live tree over line_pair(base) in both plug-ins, else what is wrong.
std::string answers_as(const Loaded &p, double h, double base) {
  Matrix handle = testhost::make_scalar(h), point = testhost::make_double(1, 2, {base, 0});
  Matrix lim = testhost::make_scalar(0.5), none = testhost::make_empty(0, 0);
  CallResult o = testhost::call(p.orbisk, 3, {handle.get(), point.get(), lim.get()});
  if (o.failed) return "orbisk: " + o.error;
  if (testhost::data(o.output(0)) != std::vector<double>{base, 0}) return "orbisk: another tree";
  CallResult t = testhost::call(p.tessary, 3, {none.get(), point.get(), handle.get()});
  if (t.failed) return "tessary: " + t.error;
  if (testhost::data(t.output(0)) != std::vector<double>{1}) return "tessary: another tree";
  return "";
}

// Empty when both plug-ins refuse `h` with their handle message.
std::string refused(const Loaded &p, double h) {
  Matrix handle = testhost::make_scalar(h), point = testhost::make_double(1, 2, {0, 0});
  Matrix lim = testhost::make_scalar(INFINITY), none = testhost::make_empty(0, 0);
  CallResult o = testhost::call(p.orbisk, 1, {handle.get(), point.get(), lim.get()});
  if (o.error != ORBISK_REFUSED) return "orbisk: \"" + o.error + "\"";
  CallResult t = testhost::call(p.tessary, 1, {none.get(), point.get(), handle.get()});
  if (t.error != TESSARY_REFUSED) return "tessary: \"" + t.error + "\"";
  return "";
}

bool is_loaded(const char *path) {
#ifdef _WIN32
  return GetModuleHandleA(path) != nullptr;
#else
  void *still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (still != nullptr) dlclose(still);
  return still != nullptr;
#endif
}

// Builds `count` trees, each searched by both plug-ins and released: every handle is new (not
// in `seen`), and every released one is refused by both.
void churn(const Loaded &p, int count, std::set<double> *seen, double first_base) {
  std::vector<double> released;
  for (int k = 0; k < count; k++) {
    double base = first_base + 4 * k;
    Matrix ref = line_pair(base);
    double h = keep(p, ref);
    ASSERT_TRUE(seen->insert(h).second) << "build " << k << " got a handle seen before";
    ASSERT_EQ(answers_as(p, h, base), "") << "build " << k;
    ASSERT_EQ(release(p, h), "");
    released.push_back(h);
    // The latest stale handles each time, all of them at the end.
    for (size_t j = released.size() >= 3 ? released.size() - 3 : 0; j < released.size(); j++)
      ASSERT_EQ(refused(p, released[j]), "") << "released at build " << j;
  }
  for (size_t j = 0; j < released.size(); j++)
    ASSERT_EQ(refused(p, released[j]), "") << "released at build " << j;
}

TEST(StaleHandles, NeverDenoteALaterTree) {
  Loaded p;
  std::set<double> seen;
  Matrix ref = line_pair(-100);
  double live = keep(p, ref);
  seen.insert(live);
  churn(p, 3000, &seen, 0);
  EXPECT_EQ(answers_as(p, live, -100), "") << "a live tree amid the churn";
  EXPECT_EQ(release(p, live), "");
  EXPECT_EQ(refused(p, live), "");
  EXPECT_EQ(release(p, live), TESSARY_REFUSED) << "a second release";
}

// Unloading both plug-ins really unloads them; loaded again, they take the old live trees and
// refuse the old released ones, and their new trees never reuse an old handle.
TEST(Unloading, OldHandlesAfterReload) {
  std::set<double> seen;
  Matrix kept_ref = line_pair(-50);
  double live = 0, stale = 0;
  {
    Loaded p;
    live = keep(p, kept_ref);
    seen.insert(live);
    churn(p, 50, &seen, 0);
    Matrix ref = line_pair(-20);
    stale = keep(p, ref);
    ASSERT_TRUE(seen.insert(stale).second);
    ASSERT_EQ(release(p, stale), "");
  }  // the last references of both libraries are closed here
  for (const char *path : {KD_TESSARY_PATH, KD_ORBISK_PATH})
    EXPECT_FALSE(is_loaded(path)) << path << " stayed loaded";
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(testing::Message() << "loaded again, round " << round);
    Loaded p;
    EXPECT_EQ(answers_as(p, live, -50), "");
    EXPECT_EQ(refused(p, stale), "");
    churn(p, 50, &seen, 1000 * (round + 1));
  }
  Loaded p;
  EXPECT_EQ(release(p, live), "");
  EXPECT_EQ(refused(p, live), "");
}

#ifndef _WIN32  // Windows renames onto a file differently; the reload itself is tested above
// A plug-in file replaced while it is unloaded is the one that the next load runs: here the
// tessary file is replaced by orbisk, whose input count message tells them apart.
TEST(Unloading, ReplacedPluginFileIsLoaded) {
  std::string pattern = testing::TempDir() + "kd_unload_XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string path = std::string(dir.data()) + "/plugin.mex";
  auto install = [&](const char *from) {
    std::string tmp = path + ".new";
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(tmp, std::ios::binary);
    out << in.rdbuf();
    out.close();
    ASSERT_TRUE(in && out) << "copying " << from;
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
  };
  auto first_message = [&]() {
    testhost::Plugin plugin = testhost::load_plugin(path);
    return testhost::call(plugin, 1, {}).error;
  };
  install(KD_TESSARY_PATH);
  EXPECT_EQ(first_message(), "Must have at least two input arrays.");
  install(KD_ORBISK_PATH);
  EXPECT_EQ(first_message(), "Must have at least 3 inputs (ROOT, QUERYPT, DISTLIM).\n");
  std::remove(path.c_str());
  rmdir(dir.data());
}
#endif

}  // namespace
