#!/usr/bin/env bash
# The floating-point flags on the build paths outside CMake, the Octave package's Makefile and
# build_tessary.m, for the native target and for 32-bit x86 (mkoctfile's compiler with -m32,
# given as CXX, which mkoctfile honours). Every compile line must carry -ffp-contract=off and
# -fno-fast-math, and on 32-bit x86 also -msse2 -mfpmath=sse, without which distances would be
# computed with the x87's wider intermediates. The Makefile also builds the core for 32-bit x86
# for real: the core refuses to compile with any other arithmetic.
#
#   build_flags.sh SOURCE_DIR WORK_DIR
set -eu
src=$(cd "$1" && pwd)
work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

cxx=$(mkoctfile -p CXX)
m32="$cxx -m32"
echo 'int main() { return 0; }' >"$work/probe.cpp"
$m32 -o "$work/probe" "$work/probe.cpp" || fail "'$m32' cannot build (g++-multilib missing?)"

# check_lines WHAT TARGET FILE: every line of FILE (one per compile) has the flags of TARGET
# (native or x86-32), and native lines have none of the 32-bit ones.
check_lines() {
  local what=$1 target=$2 file=$3
  [ -s "$file" ] || fail "$what: no compile lines"
  while IFS= read -r line; do
    for f in -ffp-contract=off -fno-fast-math; do
      case " $line " in *" $f "*) ;; *) fail "$what ($target) lacks $f: $line" ;; esac
    done
    for f in -msse2 -mfpmath=sse; do
      case " $line " in
        *" $f "*) [ "$target" = x86-32 ] || fail "$what ($target) has $f: $line" ;;
        *) [ "$target" != x86-32 ] || fail "$what ($target) lacks $f: $line" ;;
      esac
    done
  done <"$file"
}

# The package's Makefile, from the tarball a user installs.
tarball=$("$src/scripts/package.sh" "$work/dist")
tar -xzf "$tarball" -C "$work"
pkgsrc=$(echo "$work"/tessary-*/src)
(cd "$pkgsrc" && make -n all) | grep -e '--mex -c' >"$work/make-native" || true
check_lines Makefile native "$work/make-native"
(cd "$pkgsrc" && CXX="$m32" make -n all) | grep -e '--mex -c' >"$work/make-x86-32" || true
check_lines Makefile x86-32 "$work/make-x86-32"
[ "$(wc -l <"$work/make-x86-32")" -eq "$(wc -l <"$work/make-native")" ] ||
  fail "Makefile: the 32-bit target compiles other files"
objects=$(cd "$pkgsrc" && ls core/*.cpp | sed 's/\.cpp$/.o/')
(cd "$pkgsrc" && CXX="$m32" make -j4 $objects) >"$work/make-core.log" 2>&1 ||
  { cat "$work/make-core.log"; fail "Makefile: the core does not build for 32-bit x86"; }
for o in $objects; do
  # Byte 4 of an ELF header is its class: 1 for 32-bit objects.
  [ "$(od -An -tu1 -j4 -N1 "$pkgsrc/$o" | tr -d ' ')" = 1 ] || fail "$o is not a 32-bit object"
done

# build_tessary.m in its dry mode, as a user runs it in Octave.
run_script() {
  env ${1:+CXX="$1"} octave --no-gui --no-window-system -q --no-init-file --eval \
    "addpath('$src/octave'); build_tessary('$work/by_script', 'dry');" | grep -e 'mkoctfile --mex'
}
run_script "" >"$work/script-native" || fail "build_tessary.m printed no commands"
check_lines build_tessary.m native "$work/script-native"
run_script "$m32" >"$work/script-x86-32" || fail "build_tessary.m printed no commands"
check_lines build_tessary.m x86-32 "$work/script-x86-32"
[ "$(wc -l <"$work/script-native")" -eq 4 ] || fail "build_tessary.m: not four plug-ins"
[ ! -e "$work/by_script/tessary.mex" ] || fail "build_tessary.m built in its dry mode"
echo "flags: Makefile and build_tessary.m, native and 32-bit x86"
