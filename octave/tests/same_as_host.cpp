// Runs a fixed set of calls through the plug-ins in the substitute host and writes each call's
// inputs, console text, error text and outputs to a file. same_as_host.m replays the calls
// through the Octave plug-ins and requires the same bits, texts and shapes.
//
// File: a sequence of matrices, each as rows, columns (doubles) and its column-major doubles;
// texts are 1 x n matrices of character codes. Per call: kind (1 tessary, 2 orbisk), nlhs,
// the inputs (tessary: R and Q; orbisk: QUERYPT and DISTLIM, on a tree kept over the last
// tessary call's R), console, error, then the outputs (none when the call failed).
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "testhost.h"

using namespace testhost;

namespace {

FILE *out;

void put(size_t m, size_t n, const std::vector<double> &v) {
  double head[2] = {(double)m, (double)n};
  fwrite(head, sizeof(double), 2, out);
  fwrite(v.data(), sizeof(double), v.size(), out);
}
void put(const mxArray *a) { put(rows(a), cols(a), data(a)); }
void put(const std::string &s) { put(1, s.size(), std::vector<double>(s.begin(), s.end())); }

// Deterministic values without a library generator: a 64-bit LCG.
uint64_t state = 12345;
double uniform() {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return (double)(state >> 11) * 0x1.0p-53;
}
// On a grid of `steps` per unit, so that equal coordinates and equal distances abound.
Matrix points(size_t m, size_t d, int steps, double nan_every = 0) {
  std::vector<double> v(m * d);
  for (size_t k = 0; k < v.size(); k++) {
    double u = uniform();
    v[k] = steps > 0 ? floor(u * steps) / steps : u;
  }
  if (nan_every > 0)
    for (size_t r = 0; r < m; r += (size_t)nan_every) v[r] = NAN;
  return make_double(m, d, v);
}

void record(int kind, int nlhs, const CallResult &r, std::vector<const mxArray *> shown) {
  put(1, 1, {(double)kind});
  put(1, 1, {(double)nlhs});
  for (const mxArray *a : shown) put(a);
  put(r.console);
  put(r.error);
  if (r.failed) return;
  for (int k = 0; k < (nlhs > 1 ? nlhs : 1); k++) put(r.output(k));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: same_as_host TESSARY ORBISK OUTPUT\n");
    return 2;
  }
  Plugin tessary = load_plugin(argv[1]);
  Plugin orbisk = load_plugin(argv[2]);
  out = fopen(argv[3], "wb");
  if (out == NULL) return 2;

  struct Case {
    size_t m, nq, d;
    int steps;
    double nan_every;
  };
  // The last is large enough to be built and searched on several threads.
  const Case cases[] = {{3000, 400, 3, 8, 0}, {2000, 300, 2, 0, 0}, {500, 200, 4, 4, 97},
                        {1, 5, 1, 0, 0}, {20000, 3000, 3, 32, 0}};
  for (const Case &c : cases) {
    Matrix R = points(c.m, c.d, c.steps, c.nan_every);
    Matrix Q = points(c.nq, c.d, c.steps, c.nan_every ? c.nan_every / 3 : 0);
    for (int nlhs : {1, 2}) {
      CallResult r = call(tessary, nlhs, {R.get(), Q.get()});
      record(1, nlhs, r, {R.get(), Q.get()});
    }
    Matrix wrong = points(2, c.d + 1, 0);
    record(1, 2, call(tessary, 2, {R.get(), wrong.get()}), {R.get(), wrong.get()});

    Matrix none = make_empty_with_data(0, c.d);
    CallResult kept = call(tessary, 3, {R.get(), none.get()});
    if (kept.failed) {
      fprintf(stderr, "could not keep a tree: %s\n", kept.error.c_str());
      return 1;
    }
    const mxArray *h = kept.output(2);
    for (int j = 0; j < 6; j++) {
      Matrix q = points(1, c.d, c.steps);
      Matrix lim = make_scalar(j == 0 ? 0.0 : j == 5 ? INFINITY : 0.08 * j);
      CallResult r = call(orbisk, 3, {h, q.get(), lim.get()});
      record(2, 3, r, {q.get(), lim.get()});
    }
    Matrix two = points(2, c.d, 0);
    Matrix lim = make_scalar(-1.0);
    Matrix q = points(1, c.d, 0);
    record(2, 3, call(orbisk, 3, {h, two.get(), lim.get()}), {two.get(), lim.get()});
    record(2, 3, call(orbisk, 3, {h, q.get(), lim.get()}), {q.get(), lim.get()});
    Matrix empty = make_empty(0, 0);
    call(tessary, 1, {empty.get(), empty.get(), h});  // release
  }
  fclose(out);
  return 0;
}
