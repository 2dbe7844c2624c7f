// The substitute host with the class queries: call contract, ownership and constructors.
#include <gtest/gtest.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstring>
#include <stdexcept>

#include "testhost.h"

using namespace testhost;

namespace {

// The plug-in is loaded on the first call and shared by the tests after it. If load_plugin throws,
// the static stays unset and the next call tries again.
const Plugin &probe() {
  static const Plugin plugin = load_plugin(KD_PROBE_PATH);
  return plugin;
}

// The first input is the scalar that selects the probe's behaviour, and `arg`, when given, follows
// as the second. The vector only borrows both pointers: `m` lives until the call has returned, and
// the caller keeps ownership of `arg`. Since `m` is gone on return, it doesn't disturb the live
// counts the tests compare.
CallResult run_probe(int mode, int nlhs, const mxArray *arg = nullptr, int slots = -1) {
  Matrix m = make_scalar(mode);
  std::vector<const mxArray *> in{m.get()};
  if (arg) in.push_back(arg);
  return call(probe(), nlhs, in, slots);
}

TEST(HostCall, ErrorEndsTheCallAndFreesItsMatrices) {
  size_t live = live_matrices();
  CallResult r = run_probe(1, 1);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "probe: message from the stack");
  // Neither the code after the error nor the destructor of a local ran.
  EXPECT_EQ(r.console, "before\n");
  // Two matrices were made before the error, so the equal live count below shows that they were
  // freed, not that there were none.
  EXPECT_EQ(r.created, 2u);
  // A failed call keeps its output slot, but the slot is null.
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(r.output(0), nullptr);
  EXPECT_EQ(live_matrices(), live);

  // The host is still usable after the jump.
  EXPECT_FALSE(run_probe(0, 1).failed);
}

TEST(HostCall, HostOperationErrorEndsTheCall) {
  // The probe takes the dimensions from this matrix, so -1 rows reach the host's own create
  // function. The error is then raised inside the host, not by the probe.
  Matrix size = make_double(1, 2, {-1, 2});
  CallResult r = run_probe(2, 1, size.get());
  EXPECT_TRUE(r.failed);
  EXPECT_NE(r.error.find("negative"), std::string::npos) << r.error;
  EXPECT_EQ(r.console, "");
}

TEST(HostCall, OutputsAreZeroFilledInEverySlot) {
  for (int nlhs : {0, 1, 3}) {
    size_t live = live_matrices();
    {
      CallResult r = run_probe(0, nlhs);
      ASSERT_FALSE(r.failed) << r.error;
      EXPECT_EQ(r.console, "hello " + std::to_string(nlhs) + "\n");
      // With nlhs 0 there is still one slot, so 0, 1 and 3 requested outputs give 1, 1 and 3
      // slots.
      size_t slots = nlhs > 1 ? size_t(nlhs) : 1u;
      ASSERT_EQ(r.outputs.size(), slots);
      EXPECT_EQ(r.created, slots);
      for (size_t i = 0; i < slots; ++i) {
        ASSERT_NE(r.output(i), nullptr);
        EXPECT_EQ(rows(r.output(i)), 2u);
        EXPECT_EQ(cols(r.output(i)), 3u);
        EXPECT_EQ(data(r.output(i)), std::vector<double>(6, 0.0));
      }
      // The outputs belong to `r` and count as live until the inner scope ends; the check after
      // that scope needs them destroyed.
      EXPECT_EQ(live_matrices(), live + slots);
    }
    EXPECT_EQ(live_matrices(), live);
  }
}

#ifndef _WIN32
// Left uninitialised, its elements hold a pattern no plug-in answer holds, so a test sees any
// element a plug-in leaves unwritten; only real doubles are made.
TEST(HostCall, UninitialisedMatricesHoldAPattern) {
  Matrix double_class = make_scalar(6), cell_class = make_scalar(1);
  CallResult r = run_probe(7, 1, double_class.get());
  ASSERT_FALSE(r.failed) << r.error;
  EXPECT_EQ(r.created, 1u);
  ASSERT_EQ(rows(r.output(0)), 2u);
  ASSERT_EQ(cols(r.output(0)), 3u);
  double pattern;
  // Each of the eight bytes is 0xA5. Comparing bytes below asks for exactly this pattern, not
  // merely an equal value.
  std::memset(&pattern, 0xA5, sizeof pattern);
  for (double v : data(r.output(0))) EXPECT_EQ(std::memcmp(&v, &pattern, sizeof v), 0) << v;
  r = run_probe(7, 1, cell_class.get());
  EXPECT_TRUE(r.failed);
  EXPECT_NE(r.error.find("only real double"), std::string::npos) << r.error;
}
#endif

TEST(HostCall, CreatedEmptyOutputMayLackData) {
  Matrix size = make_double(1, 2, {0, 3});
  CallResult r = run_probe(2, 1, size.get());
  ASSERT_FALSE(r.failed) << r.error;
  EXPECT_EQ(rows(r.output(0)), 0u);
  EXPECT_EQ(cols(r.output(0)), 3u);
  // The dimensions 0 x 3 survive although the data pointer is null, so code reading such an output
  // must go by its size before touching the data.
  EXPECT_EQ(mxGetPr(r.output(0)), nullptr);
}

TEST(HostCall, TemporariesFreedAndSharedOutputsCopied) {
  size_t live = live_matrices();
  CallResult r = run_probe(5, 2);
  ASSERT_FALSE(r.failed) << r.error;
  // Four matrices were made, yet the last check finds only the two outputs alive.
  EXPECT_EQ(r.created, 4u);
  ASSERT_NE(r.output(0), nullptr);
  ASSERT_NE(r.output(1), nullptr);
  // Each output slot owns its matrix, so one matrix in both slots would be freed twice.
  EXPECT_NE(r.output(0), r.output(1));
  EXPECT_EQ(data(r.output(0)), std::vector<double>{7.0});
  EXPECT_EQ(data(r.output(1)), std::vector<double>{7.0});
  EXPECT_EQ(live_matrices(), live + 2);
}

TEST(HostCall, ReturnedInputIsAnIndependentCopy) {
  Matrix in = make_double(2, 1, {1.5, -2.5});
  CallResult r = run_probe(4, 1, in.get());
  ASSERT_FALSE(r.failed) << r.error;
  ASSERT_NE(r.output(0), nullptr);
  EXPECT_NE(r.output(0), in.get());
  // The input is freed before the output is read, so an output sharing its storage could not pass
  // unnoticed under a memory checker.
  in.reset();
  EXPECT_EQ(data(r.output(0)), (std::vector<double>{1.5, -2.5}));
}

TEST(HostCall, NoticesWritesIntoInputs) {
  Matrix in = make_double(1, 1, {3.0});
  EXPECT_TRUE(run_probe(6, 0, in.get()).inputs_changed);
  // The same matrix goes in again after the probe wrote to it, so the flag must tell of this call
  // alone, not of an earlier change.
  EXPECT_FALSE(run_probe(3, 1, in.get()).inputs_changed);
}

TEST(HostCall, ClassQueriesTellEachKind) {
#ifdef _WIN32
  // Checked first because without the queries the probe answers -1 for each, and the table below
  // would fail for a misleading reason.
  ASSERT_NE(GetProcAddress(GetModuleHandleA("libmx.dll"), "mxIsDouble"), nullptr);
#else
  ASSERT_NE(dlsym(RTLD_DEFAULT, "mxIsDouble"), nullptr);
#endif
  struct Case {
    const char *name;
    Matrix m;
    std::vector<double> expect;  // double, complex, sparse
  };
  // Complex and sparse matrices also answer yes to the double query, so that query alone doesn't
  // establish a full real matrix.
  Case cases[] = {
      {"double", make_double(1, 2, {1, 2}), {1, 0, 0}},
      {"empty", make_empty(0, 0), {1, 0, 0}},
      {"single", make_of_class(ClassId::Single, 1, 2), {0, 0, 0}},
      {"int32", make_of_class(ClassId::Int32, 2, 2), {0, 0, 0}},
      {"logical", make_of_class(ClassId::Logical, 1, 1), {0, 0, 0}},
      {"complex", make_complex(1, 1, {1}, {2}), {1, 1, 0}},
      {"sparse", make_sparse(2, 2, {0, 1, 0, 0}), {1, 0, 1}},
  };
  for (const Case &c : cases) {
    CallResult r = run_probe(3, 1, c.m.get());
    ASSERT_FALSE(r.failed) << c.name << ": " << r.error;
    EXPECT_EQ(data(r.output(0)), c.expect) << c.name;
  }
}

TEST(HostMatrices, ConstructorsGiveWhatTheySay) {
  for (auto mn : {std::pair<size_t, size_t>{0, 0}, {0, 3}, {4, 0}}) {
    Matrix none = make_empty(mn.first, mn.second);
    EXPECT_EQ(mxGetPr(none.get()), nullptr);
    EXPECT_EQ(mxGetM(none.get()), mn.first);
    EXPECT_EQ(mxGetN(none.get()), mn.second);
    Matrix some = make_empty_with_data(mn.first, mn.second);
    EXPECT_NE(mxGetPr(some.get()), nullptr);
    EXPECT_TRUE(data(some.get()).empty());
  }
  // A 2 x 1 matrix has two elements, so it can't be made as an empty one; the next line gives
  // three values for four elements.
  EXPECT_THROW(make_empty(2, 1), std::invalid_argument);
  EXPECT_THROW(make_double(2, 2, {1, 2, 3}), std::invalid_argument);

  Matrix d = make_double(2, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(mxGetPr(d.get())[3], 4.0);  // column-major: row 1 of column 1
  // data() converts other classes to double, here keeping the sign of -1.
  EXPECT_EQ(data(make_of_class(ClassId::Int32, 1, 3, {-1, 0, 7}).get()),
            (std::vector<double>{-1, 0, 7}));
  // Values go in and come back as a full column-major array, zeros included.
  EXPECT_EQ(data(make_sparse(2, 2, {0, 5, 6, 0}).get()), (std::vector<double>{0, 5, 6, 0}));
  // Only the real part comes back; 3 and 4 are the imaginary part.
  EXPECT_EQ(data(make_complex(1, 2, {1, 2}, {3, 4}).get()), (std::vector<double>{1, 2}));
}

TEST(HostRun, HostCodeRunsInTheErrorFrame) {
  CallResult ok = run_in_host([] { mexPrintf("%s=%d;", "x", 5); });
  EXPECT_FALSE(ok.failed);
  EXPECT_EQ(ok.console, "x=5;");

  bool after = false;
  CallResult bad = run_in_host([&] {
    // The error leaves the body at once, so the assignment after it never runs and `after` keeps
    // its value.
    mexErrMsgTxt("core: bad input");
    after = true;
  });
  EXPECT_TRUE(bad.failed);
  EXPECT_EQ(bad.error, "core: bad input");
  EXPECT_FALSE(after);

  // An exception leaves the frame and frees what the body made; the next frame still works.
  size_t live = live_matrices();
  EXPECT_THROW(run_in_host([] {
                 // The returned pointer is dropped on purpose: only the host can free this matrix
                 // when the exception passes.
                 mxCreateDoubleMatrix_700(3, 3, 0);
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_EQ(live_matrices(), live);
  // An error raised now must end in its own new frame, which shows that the exception left no
  // stale one behind.
  EXPECT_TRUE(run_in_host([] { mexErrMsgTxt("again"); }).failed);
}

TEST(HostLoad, MissingPluginOrEntryIsAClearError) {
  try {
    load_plugin("no-such-plugin.mexa64");
    FAIL() << "loaded a missing file";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("no-such-plugin"), std::string::npos);
  }
  try {
    // This file exists and loads, so the failure comes from the later lookup of the entry point,
    // and the message must name that entry.
    load_plugin(KD_MAT_PATH);
    FAIL() << "loaded a library without mexFunction";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("mexFunction"), std::string::npos);
  }
  EXPECT_NE(probe().version(), nullptr);
}

}  // namespace
