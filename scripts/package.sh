#!/usr/bin/env bash
# Writes build/tessary-<version>.tar.gz (or into the directory given as the first argument): a
# GNU Octave package that `pkg install` builds with Octave's mkoctfile alone. It holds only what
# a user's build needs: the core, the host interface, the four gateways, the help files, the
# searcher class and the demo.
set -eu
if [ $# -gt 0 ]; then
  mkdir -p "$1"
  out=$(cd "$1" && pwd)
fi
cd "$(dirname "$0")/.."
out=${out:-$(pwd)/build}
version=$(tr -d '[:space:]' <VERSION)
name=tessary-$version
# The date of the commit the package is made from, so one checkout always gives the same
# DESCRIPTION; outside a git checkout, today.
date=$(git log -1 --format=%cs 2>/dev/null || true)
[ -n "$date" ] || date=$(date -u +%F)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg=$stage/$name
# src/ keeps the repository's folders, so the sources' relative includes hold unchanged.
mkdir -p "$pkg/inst" "$pkg/src/core" "$pkg/src/mexapi/gateway" "$pkg/src/tessary" \
         "$pkg/src/orbisk" "$pkg/src/tessary_knn" "$pkg/src/tessary_range"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" octave/package/DESCRIPTION.in \
  >"$pkg/DESCRIPTION"
cp LICENSE "$pkg/COPYING"
cp NEWS octave/package/INDEX "$pkg/"
cp octave/tessary.m octave/orbisk.m octave/tessary_knn.m octave/tessary_range.m \
   octave/tessary_searcher.m octave/demo_tessary.m "$pkg/inst/"
cp octave/package/post_install.m "$pkg/"
cp octave/package/Makefile "$pkg/src/"
cp core/*.cpp core/*.h "$pkg/src/core/"
cp mexapi/*.h mexapi/*.cpp mexapi/*.map mexapi/*.def mexapi/flags.txt "$pkg/src/mexapi/"
cp mexapi/gateway/*.h "$pkg/src/mexapi/gateway/"
cp tessary/*.cpp "$pkg/src/tessary/"
cp orbisk/*.cpp "$pkg/src/orbisk/"
cp tessary_knn/*.cpp "$pkg/src/tessary_knn/"
cp tessary_range/*.cpp "$pkg/src/tessary_range/"

mkdir -p "$out"
# Sorted names, fixed owners and times, no gzip time stamp: the same sources give the same bytes.
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="$date 00:00Z" \
    --mode=u+rwX,go+rX,go-w -cf - "$name" | gzip -n -9 >"$out/$name.tar.gz"
echo "$out/$name.tar.gz"
