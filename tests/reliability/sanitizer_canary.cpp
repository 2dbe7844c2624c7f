// Does one thing the sanitizers must report, chosen by the argument; a run that ends with
// status 0 means the sanitizer settings of the build do not hold.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  if (argc < 2) return 0;
  if (std::strcmp(argv[1], "leak") == 0) {
    // Reachable from nowhere once the pointer is overwritten.
    volatile char *block = static_cast<char *>(std::malloc(64));
    block[0] = 1;
    block = nullptr;
    return 0;
  }
  if (std::strcmp(argv[1], "overflow") == 0) {
    volatile int big = INT_MAX;
    int sum = big + argc;  // signed overflow
    std::printf("%d\n", sum);
    return 0;
  }
  return 0;
}
