// What each built plug-in shows a host: its dynamic symbol table defines exactly mexFunction and
// mexVersion, both under the version MEX (plus the version's own entry), its width matches the
// build, and mexVersion gives the expected text. On Windows: its export table names exactly the
// two, and it imports only the host's libraries and Windows' own.
#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#endif

#include "plugin_util.h"

namespace kdtest {
namespace {

class Exports : public ::testing::TestWithParam<const char *> {};

#ifdef _WIN32
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The loaded image's headers, read in place.
struct Image {
  const unsigned char *base;
  const IMAGE_NT_HEADERS *nt;
  const IMAGE_DATA_DIRECTORY &dir(int k) const { return nt->OptionalHeader.DataDirectory[k]; }
  template <typename T>
  const T *at(DWORD rva) const { return reinterpret_cast<const T *>(base + rva); }
};

Image image_of(const testhost::Plugin &p) {
  const unsigned char *base = static_cast<const unsigned char *>(p.handle.get());
  const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  return {base, reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew)};
}

TEST_P(Exports, OnlyTheTwoEntriesAndTheHostsLibraries) {
  testhost::Plugin p = testhost::load_plugin(GetParam());
  Image img = image_of(p);
  ASSERT_EQ(img.nt->Signature, (DWORD)IMAGE_NT_SIGNATURE);
  EXPECT_EQ(img.nt->FileHeader.Machine, sizeof(void *) == 8 ? IMAGE_FILE_MACHINE_AMD64
                                                             : IMAGE_FILE_MACHINE_I386);

  const IMAGE_DATA_DIRECTORY &exports = img.dir(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(exports.VirtualAddress, 0u);
  const IMAGE_EXPORT_DIRECTORY *ed = img.at<IMAGE_EXPORT_DIRECTORY>(exports.VirtualAddress);
  EXPECT_EQ(ed->NumberOfFunctions, 2u) << "entries exported by ordinal only";
  std::set<std::string> names;
  const DWORD *name_rvas = img.at<DWORD>(ed->AddressOfNames);
  for (DWORD k = 0; k < ed->NumberOfNames; k++) names.insert(img.at<char>(name_rvas[k]));
  EXPECT_EQ(names, (std::set<std::string>{"mexFunction", "mexVersion"}));

  // The compiler's runtime is linked in: a user has only the host's libraries and Windows'.
  std::set<std::string> imports;
  const IMAGE_DATA_DIRECTORY &dir = img.dir(IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(dir.VirtualAddress, 0u);
  for (const IMAGE_IMPORT_DESCRIPTOR *d = img.at<IMAGE_IMPORT_DESCRIPTOR>(dir.VirtualAddress);
       d->Name != 0; d++)
    imports.insert(lower(img.at<char>(d->Name)));
  EXPECT_EQ(imports, (std::set<std::string>{"libmx.dll", "libmex.dll", "kernel32.dll",
                                            "msvcrt.dll"}));
}
#else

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
#endif

TEST_P(Exports, VersionText) {
  testhost::Plugin p = testhost::load_plugin(GetParam());
  ASSERT_NE(p.version, nullptr);
  EXPECT_STREQ(p.version(), "MATLAB R14 native");
}

#ifndef _WIN32  // reads the ELF symbol table
// The plain search forms and the tree dump are for the tests only: built into a plug-in they
// would ship code that no gateway calls. The symbol table (local symbols included) must name
// the core's functions but none of those.
TEST_P(Exports, NoPlainFormsInside) {
  std::string symbols = run("readelf --syms --wide '" + std::string(GetParam()) + "'");
  ASSERT_NE(symbols.find("build_kdtree"), std::string::npos) << "no local symbols to check";
  for (const char *name : {"rangeQuery", "run_range_search", "free_result_list", "pointLocation",
                           "display_tree", "free_tree"})
    EXPECT_EQ(symbols.find(name), std::string::npos) << name;
}
#endif

INSTANTIATE_TEST_SUITE_P(BothPlugins, Exports, ::testing::Values(KD_TESSARY_PATH, KD_ORBISK_PATH));
INSTANTIATE_TEST_SUITE_P(BatchPlugins, Exports,
                         ::testing::Values(KD_TESSARY_KNN_PATH, KD_TESSARY_RANGE_PATH));

}  // namespace
}  // namespace kdtest
