#!/usr/bin/env bash
# Builds the benchmark in build/bench (a plain 64-bit Release build) and runs it: our plug-ins
# through the substitute host next to nanoflann and FLANN, single thread, then the thread
# scaling. Prints the table; writes build/bench/bench.csv, sweep.png and threads.png.
#   scripts/bench.sh                       every case at full size
#   scripts/bench.sh --quick               sizes x0.1, 3 repetitions
#   scripts/bench.sh --cases sweep,grid    some cases only (--list names them)
# Every option goes to kd_bench (scripts/bench.sh --help).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir=build/bench
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
mkdir -p build
if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >"$dir.configure.log" 2>&1 ||
   ! cmake --build "$dir" --target kd_bench -j"$jobs" >"$dir.build.log" 2>&1; then
  tail -n 40 "$dir.configure.log" "$dir.build.log" 2>/dev/null
  echo "bench: build failed"
  exit 1
fi
if [ ! -x "$dir/bench/kd_bench" ]; then
  echo "bench: kd_bench was not configured (see $dir.configure.log)"
  exit 1
fi

status=0
"$dir/bench/kd_bench" --out "$dir" "$@" || status=$?
case " $* " in *" --help "*|*" -h "*|*" --list "*) exit $status ;; esac

# A plot only for the figures this run made (a data line besides the header).
has_data() { [ "$(grep -cv '^#' "$1" 2>/dev/null)" -gt 0 ]; }
sweep=0 threads=0
has_data "$dir/sweep.dat" && sweep=1
has_data "$dir/threads.dat" && threads=1
if [ $sweep = 1 ] || [ $threads = 1 ]; then
  title() { sed -n '1s/^# //p' "$1" 2>/dev/null | tr -d "'"; }
  gnuplot -e "dir='$dir'; sweep=$sweep; threads=$threads" \
    -e "sweep_title='$(title "$dir/sweep.dat")'; threads_title='$(title "$dir/threads.dat")'" \
    bench/plots.gp
  [ $sweep = 0 ] || echo "plot: $dir/sweep.png"
  [ $threads = 0 ] || echo "plot: $dir/threads.png"
fi
exit $status
