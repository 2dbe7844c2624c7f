// A representative sequence of plug-in calls, each checked: build and keep, search through the
// handle, range searches, reuse, release, and a failed call of every kind. The memory checker
// runs a few rounds of it; the soak runs it until 10^5 calls are made.
#ifndef KD_TESTS_RELIABILITY_SEQUENCE_H
#define KD_TESTS_RELIABILITY_SEQUENCE_H

#include <string>
#include <vector>

namespace rel {

struct Tally {
  size_t calls = 0;
  std::vector<std::string> failures;  // the first few, each naming the call
  size_t failure_count = 0;
};

// One round; the data differ with `round`. Every tree it builds is released before it returns.
void run_round(unsigned round, Tally *tally);

}  // namespace rel

#endif
