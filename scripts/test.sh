#!/usr/bin/env bash
# Builds everything from nothing and runs every test:
#   build/native  gcc, 64-bit: unit and plug-in tests, valgrind, GNU Octave
#   build/m32     gcc -m32: the same unit and plug-in tests on the 32-bit plug-ins, natively or,
#                 where the kernel runs no 32-bit programs, under qemu-i386 (KD_M32_RUN=native or
#                 emulator forces one way)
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
# TARGETS set only those targets are built, with TESTS only the tests matching it are run; RUN
# is a command that the build (whose test discovery runs test programs) and ctest run under;
# NOTE, when set, is said on the stage's first line; with RETRY=N a failed test is run up to N
# times in all, and the tests that passed only on a later run are named.
stage() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name${NOTE:+: $NOTE}"
  rm -rf "$dir"
  if ! cmake -S "$root" -B "$dir" "$@" >"$dir.configure.log" 2>&1 ||
     ! ${RUN:-} cmake --build "$dir" -j"$jobs" ${TARGETS:+--target $TARGETS} >"$dir.build.log" 2>&1; then
    tail -n 40 "$dir.configure.log" "$dir.build.log" 2>/dev/null
    echo "$name: build failed"
    failed=$((failed + 1))
    status=1
    return
  fi
  local log="$dir.ctest.log"
  (cd "$dir" && ${RUN:-} ctest --output-on-failure -j"$jobs" --timeout 1500 ${TESTS:+-R "$TESTS"} \
    ${RETRY:+--repeat until-pass:$RETRY}) 2>&1 | tee "$log" | tail -n 25
  [ -z "${RETRY:-}" ] || retried "$name" "$log"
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

# retried NAME LOG: names the tests of a stage run with RETRY that failed a run and then passed.
retried() {
  local failed_once failed_last again
  failed_once=$(sed -nE 's/.*Test +#[0-9]+: ([^ ]+) .*[*]{3}(Failed|Exception|Timeout).*/\1/p' "$2" |
                sort -u)
  failed_last=$(sed -n '/^The following tests FAILED:/,$p' "$2" |
                sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) .*/\1/p' | sort -u)
  again=$(comm -23 <(echo "$failed_once") <(echo "$failed_last") | grep . | tr '\n' ' ' | sed 's/ $//')
  [ -z "$again" ] || echo "$1: passed only when run again: $again"
}

# m32_way: how 32-bit programs run here. Builds and runs a tiny threaded C++ program; sets
# m32_emulator (empty when they run natively) or, when neither way works, m32_missing.
m32_way() {
  local dir=build/m32-probe want=${KD_M32_RUN:-auto}
  m32_emulator=
  m32_missing=
  mkdir -p "$dir"
  printf '%s\n' '#include <thread>' \
    'int main() { int n = 0; std::thread([&] { n = sizeof(void *); }).join(); return n == 4 ? 0 : 1; }' \
    >"$dir/probe.cpp"
  if ! g++ -m32 -pthread "$dir/probe.cpp" -o "$dir/probe" >"$dir/probe.log" 2>&1; then
    m32_missing="g++ -m32 cannot build a 32-bit program (Debian's g++-multilib): $(head -n 1 "$dir/probe.log")"
    return
  fi
  m32_reason="this kernel runs none natively"
  if [ "$want" = emulator ]; then
    m32_reason="KD_M32_RUN=emulator"
  elif "$dir/probe" 2>/dev/null; then
    return
  fi
  if [ "$want" = native ]; then
    m32_missing="this kernel runs no 32-bit programs, and KD_M32_RUN=native asks for no emulator"
    return
  fi
  m32_emulator=$(command -v qemu-i386 || true)
  if [ -z "$m32_emulator" ]; then
    m32_missing="$m32_reason, and qemu-i386 (Debian's qemu-user) is not installed"
  elif ! "$m32_emulator" "$dir/probe" 2>/dev/null; then
    m32_missing="$m32_reason, and $m32_emulator does not run them either"
  fi
}

# sanitizer_way NAME: how programs built with clang's -fsanitize=NAME run here; sets
# sanitizer_run (empty, or a command to run them under) or sanitizer_missing. The sanitizers'
# shadow memory needs a fixed layout, which some kernels' address randomisation (a high
# vm.mmap_rnd_bits) breaks; such programs then run with randomisation turned off for them.
sanitizer_way() {
  local name=$1 dir=build/$1-probe
  sanitizer_run=
  sanitizer_missing=
  mkdir -p "$dir"
  printf '%s\n' '#include <thread>' \
    'int main() { int n = 0; std::thread([&] { n = 1; }).join(); return n == 1 ? 0 : 1; }' \
    >"$dir/probe.cpp"
  if ! clang++ -fsanitize="$name" -pthread "$dir/probe.cpp" -o "$dir/probe" >"$dir/probe.log" 2>&1; then
    sanitizer_missing="clang++ -fsanitize=$name cannot build a program (Debian's clang, libclang-rt-14-dev): $(head -n 1 "$dir/probe.log")"
  elif "$dir/probe" >"$dir/run.log" 2>&1; then
    :
  elif setarch "$(uname -m)" -R "$dir/probe" >>"$dir/run.log" 2>&1; then
    sanitizer_run="setarch $(uname -m) -R"
  else
    sanitizer_missing="a program built with -fsanitize=$name does not run here: $(head -n 1 "$dir/run.log")"
  fi
}

# sanitized_stage NAME SANITIZER BUILD_DIR [cmake options...]: stage, once the sanitizer is known
# to run here.
sanitized_stage() {
  local name=$1 sanitizer=$2
  shift 2
  sanitizer_way "$sanitizer"
  if [ -n "$sanitizer_missing" ]; then
    echo "=== $name"
    echo "$name: $sanitizer_missing"
    failed=$((failed + 1))
    status=1
    return
  fi
  local note=
  [ -z "$sanitizer_run" ] || note="address randomisation is off for its programs ($sanitizer_run)"
  RUN=$sanitizer_run NOTE=$note stage "$name" "$@"
}

mkdir -p build
# The five builds, the wine prefix and the logs take about 1.5 GB; a full disk would show only as
# a compiler's or linker's error deep in a build log.
free_mb=$(df -Pm build | awk 'NR == 2 { print $4 }')
if [ -n "$free_mb" ] && [ "$free_mb" -lt 3072 ]; then
  echo "test: only $free_mb MB free for build/; the builds need about 1.5 GB, 3 GB to be safe"
  echo "$passed passed, 1 failed"
  exit 1
fi
stage native build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
m32_way
if [ -n "$m32_missing" ]; then
  echo "=== m32"
  echo "m32: no 32-bit test can run: $m32_missing"
  failed=$((failed + 1))
  status=1
elif [ -n "$m32_emulator" ]; then
  NOTE="32-bit programs run under $m32_emulator ($m32_reason)" \
    stage m32 build/m32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKD_M32=ON \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$m32_emulator"
else
  NOTE="32-bit programs run natively" \
    stage m32 build/m32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKD_M32=ON
fi
sanitized_stage asan address build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKD_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# Any report ends the test process with a failure status.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" TARGETS="core_test plugin_test unload_test" \
  TESTS='^(core[.]|plugin_test$|unload_test$)' \
  sanitized_stage tsan thread build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKD_TSAN=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# One wine server for the whole build and the whole test run (scripts/wine-session.sh says why).
# Wine itself now and then fails a program at its start, with no output, on a loaded machine: a
# failed test gets a second run, and the stage names any test that needed it.
RETRY=2 RUN="$root/scripts/wine-session.sh $root/build/windows/wine" \
  stage windows build/windows -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DKD_LINUX_RECORD="$root/build/native/octave/same_as_host.bin"

echo "$passed passed, $failed failed"
exit $status
