#!/usr/bin/env bash
# The first command to run: installs what is missing, builds the plug-ins for GNU Octave in
# build/demo, and runs the demo there (a tree over 10^6 points, 10^5 queries, a range query and
# a picture).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
mkdir -p build
cmake -S "$root" -B build/demo -DCMAKE_BUILD_TYPE=Release >build/demo.configure.log 2>&1 ||
  { tail -n 30 build/demo.configure.log; exit 1; }
cmake --build build/demo --target octave_plugins -j"$(nproc)" >build/demo.build.log 2>&1 ||
  { tail -n 30 build/demo.build.log; exit 1; }
png="$root/build/demo/demo_tessary.png"
# This Octave release prints a spurious "ignoring const execution_exception& while preparing to
# exit" on every exit; it says nothing about the demo, so it is filtered out.
octave --no-gui --no-window-system -q --no-init-file \
  --eval "addpath('$root/build/demo/octave'); demo_tessary(1e6, 1e5, '$png');" \
  2> >(grep -v 'while preparing to exit' >&2)
echo
echo "The picture of the 2-D example is $png"
