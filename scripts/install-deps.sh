#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, if any is missing.
set -eu
packages=(cmake g++ make libgtest-dev googletest libbenchmark-dev g++-multilib clang
          libclang-rt-14-dev valgrind octave liboctave-dev gnuplot-nox libnanoflann-dev
          libflann-dev octave-parallel
          qemu-user  # runs the 32-bit tests where the kernel runs no 32-bit programs
          g++-mingw-w64-x86-64-posix wine wine64)  # the Windows build, tested under wine
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q \
  "${missing[@]}"
