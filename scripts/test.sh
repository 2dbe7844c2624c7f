#!/usr/bin/env bash
# Builds everything from nothing and runs every test:
#   build/native  gcc, 64-bit: unit and plug-in tests, valgrind, GNU Octave
#   build/m32     gcc -m32: the same unit and plug-in tests on the 32-bit plug-ins
#   build/asan    clang, AddressSanitizer + UndefinedBehaviorSanitizer + leak checking, fuzzing
#   build/tsan    clang, ThreadSanitizer: the core and plug-in tests, which run threaded
#   build/windows MinGW-w64, 64-bit Windows (.mexw64): the core, host and plug-in tests under
#                 wine, and the native build's recorded outputs made again, bit for bit
# The last line sums up every stage: "N passed, N failed".
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
scripts/install-deps.sh || { echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
status=0

# stage NAME BUILD_DIR [cmake options...]: configure from nothing, build, run ctest. With
# TARGETS set only those targets are built, with TESTS only the tests matching it are run.
stage() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  rm -rf "$dir"
  if ! cmake -S "$root" -B "$dir" "$@" >"$dir.configure.log" 2>&1 ||
     ! cmake --build "$dir" -j"$jobs" ${TARGETS:+--target $TARGETS} >"$dir.build.log" 2>&1; then
    tail -n 40 "$dir.configure.log" "$dir.build.log" 2>/dev/null
    echo "$name: build failed"
    failed=$((failed + 1))
    status=1
    return
  fi
  local log="$dir.ctest.log"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 1500 ${TESTS:+-R "$TESTS"}) 2>&1 |
    tee "$log" | tail -n 25
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    echo "$name: no test summary"
    failed=$((failed + 1))
    status=1
    return
  fi
  local f total
  f=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  total=$(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')
  passed=$((passed + total - f))
  failed=$((failed + f))
  [ "$f" -eq 0 ] || status=1
}

mkdir -p build
stage native build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage m32 build/m32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKD_M32=ON
stage asan build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKD_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# Any report ends the test process with a failure status.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" TARGETS="core_test plugin_test unload_test" \
  TESTS='^(core[.]|plugin_test$|unload_test$)' \
  stage tsan build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKD_TSAN=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
stage windows build/windows -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DKD_LINUX_RECORD="$root/build/native/octave/same_as_host.bin"

echo "$passed passed, $failed failed"
exit $status
