// What each built plug-in shows a host: its dynamic symbol table defines exactly mexFunction and
// mexVersion, both under the version MEX (plus the version's own entry), its width matches the
// build, and mexVersion gives the expected text.
#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>

#include "plugin_util.h"

namespace kdtest {
namespace {

std::string run(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, got);
  return out;
}

// "name ndx" of every defined dynamic symbol, from readelf's table (Num: Value Size Type Bind
// Vis Ndx Name).
std::set<std::string> defined_dynamic_symbols(const std::string &path) {
  std::istringstream lines(run("readelf --dyn-syms --wide '" + path + "'"));
  std::set<std::string> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx) || !isdigit((unsigned char)num[0])) continue;
    f >> name;
    if (ndx == "UND") continue;
    out.insert(name + " " + bind + " " + ndx.substr(0, ndx == "ABS" ? 3 : 0));
  }
  return out;
}

class Exports : public ::testing::TestWithParam<const char *> {};

TEST_P(Exports, OnlyTheTwoEntriesUnderMEX) {
  std::string path = GetParam();
  std::set<std::string> want = {"mexFunction@@MEX GLOBAL ", "mexVersion@@MEX GLOBAL ",
                                "MEX GLOBAL ABS"};
  EXPECT_EQ(defined_dynamic_symbols(path), want);

  std::string versions = run("readelf --version-info --wide '" + path + "'");
  EXPECT_NE(versions.find("Flags: none  Index: 2  Cnt: 1  Name: MEX"), std::string::npos)
      << versions;

  std::string header = run("readelf --file-header '" + path + "'");
  EXPECT_NE(header.find(sizeof(void *) == 8 ? "ELF64" : "ELF32"), std::string::npos) << header;
  std::string dynamic = run("readelf --dynamic '" + path + "'");
  for (const char *lib : {"[libmx.so]", "[libmex.so]", "[libmat.so]"})
    EXPECT_NE(dynamic.find(lib), std::string::npos) << lib;
}

TEST_P(Exports, VersionText) {
  testhost::Plugin p = testhost::load_plugin(GetParam());
  ASSERT_NE(p.version, nullptr);
  EXPECT_STREQ(p.version(), "MATLAB R14 native");
}

INSTANTIATE_TEST_SUITE_P(BothPlugins, Exports, ::testing::Values(KD_TESSARY_PATH, KD_ORBISK_PATH));
INSTANTIATE_TEST_SUITE_P(BatchPlugins, Exports,
                         ::testing::Values(KD_TESSARY_KNN_PATH, KD_TESSARY_RANGE_PATH));

}  // namespace
}  // namespace kdtest
