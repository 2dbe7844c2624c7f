// Runs a few rounds of the representative call sequence; exits non-zero when a call went wrong.
// Registered under the memory checker, which turns any invalid access or lost block into a
// failure as well.
#include <cstdio>
#include <cstdlib>

#include "sequence.h"

int main(int argc, char **argv) {
  unsigned rounds = argc > 1 ? unsigned(std::atoi(argv[1])) : 3;
  rel::Tally tally;
  for (unsigned round = 0; round < rounds; round++) rel::run_round(round, &tally);
  for (const std::string &f : tally.failures) std::fprintf(stderr, "%s\n", f.c_str());
  std::printf("%zu calls, %zu wrong\n", tally.calls, tally.failure_count);
  return tally.failure_count == 0 && tally.calls > 0 ? 0 : 1;
}
