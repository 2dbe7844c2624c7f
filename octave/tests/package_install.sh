#!/usr/bin/env bash
# The Octave package as a user gets it: scripts/package.sh writes the tarball, a fresh Octave
# installs it with `pkg install` into a throw-away prefix, with CMake off the PATH and the
# tarball copied away from the source tree, then loads it, runs both test suites, the first demo
# and (when given) the recorded calls of the substitute host, and uninstalls it. Nothing of it
# may be left in the prefix, and the user's own package lists are never read or written.
#
#   package_install.sh SOURCE_DIR WORK_DIR [RECORD REPLAY_M]
set -eu
src=$(cd "$1" && pwd)
work=$2
record=${3:-}
replay=${4:-}
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/home" "$work/tmp" "$work/lists" "$work/bin"
work=$(cd "$work" && pwd)

# The version is stated once and quoted where a user reads it.
version=$(tr -d '[:space:]' <"$src/VERSION")
name=tessary-$version
grep -qF "build/$name.tar.gz" "$src/README.md" || fail "README.md does not quote $name.tar.gz"
# NEWS may begin with a version still being made, marked "(unreleased)"; the first version
# after it is the one the package carries.
news=$(grep -E '^tessary [0-9]' "$src/NEWS" | grep -m1 -v -F '(unreleased)' || true)
[ "$news" = "tessary $version" ] || fail "NEWS begins with '$news', not 'tessary $version'"

tarball=$("$src/scripts/package.sh" "$work/dist")
[ "$tarball" = "$work/dist/$name.tar.gz" ] || fail "package.sh wrote '$tarball'"
tar -tzf "$tarball" | sed "s|^$name/||" >"$work/contents"
for f in DESCRIPTION COPYING NEWS INDEX post_install.m inst/tessary.m inst/orbisk.m \
         inst/demo_tessary.m src/Makefile src/tessary/tessary.cpp src/orbisk/orbisk.cpp \
         src/mexapi/mex.map src/mexapi/mex.def src/mexapi/flags.txt src/mexapi/gateway/gateway.h \
         src/mexapi/gateway/batch_gateway.h inst/tessary_knn.m inst/tessary_range.m \
         src/tessary_knn/tessary_knn.cpp src/tessary_range/tessary_range.cpp \
         inst/tessary_searcher.m; do
  grep -qxF "$f" "$work/contents" || fail "the package lacks $f"
done
for f in "$src"/core/*.cpp "$src"/core/*.h "$src"/mexapi/*.h "$src"/mexapi/*.cpp; do
  rel=${f#"$src"/}
  grep -qxF "src/$rel" "$work/contents" || fail "the package lacks src/$rel"
done
# Only what a user's build needs: no substitute host, tests, benchmark or CMake.
if grep -E 'CMakeLists|\.cmake$|testhost|bench|tests/|same_as_host' "$work/contents"; then
  fail "the package holds files a user's build does not need"
fi
tar -xzf "$tarball" -C "$work" "$name/COPYING" "$name/DESCRIPTION"
cmp "$src/LICENSE" "$work/$name/COPYING" || fail "COPYING differs from LICENSE"
grep -qx "Version: $version" "$work/$name/DESCRIPTION" || fail "DESCRIPTION lacks the version"
grep -qx 'Depends: octave (>= 6.1)' "$work/$name/DESCRIPTION" || fail "DESCRIPTION lacks Depends"
if gzip -dc "$tarball" | grep -aqF "$src"; then
  fail "the package names a path of the source tree"
fi

# A PATH of links to every program on the PATH but CMake's and nothing from the source tree.
IFS=: read -r -a dirs <<<"$PATH"
for d in "${dirs[@]}"; do
  case $d in "$src" | "$src"/* | "") continue ;; esac
  for f in "$d"/*; do
    n=${f##*/}
    case $n in cmake | ctest | cpack | ccmake) continue ;; esac
    if [ -f "$f" ] && [ -x "$f" ] && [ ! -e "$work/bin/$n" ]; then ln -s "$f" "$work/bin/$n"; fi
  done
done
if PATH=$work/bin command -v cmake >/dev/null; then fail "cmake is still on the PATH"; fi

cp "$tarball" "$work/home/"
if [ -n "$record" ]; then
  cp "$record" "$work/home/record.bin"
  cp "$replay" "$work/home/"
  replay_fn=$(basename "$replay" .m)
fi

cat >"$work/home/check.m" <<EOF
work = "$work";
replay = "${replay_fn:-}";
pkg ("prefix", fullfile (work, "prefix"), fullfile (work, "archprefix"));
pkg ("local_list", fullfile (work, "lists", "local"));
pkg ("global_list", fullfile (work, "lists", "global"));
pkg install -local $name.tar.gz
pkg load tessary
archprefix = [fullfile(work, "archprefix") filesep];
for f = {"tessary", "orbisk", "tessary_knn", "tessary_range"}
  where = which (f{1});
  if (! strncmp (where, archprefix, numel (archprefix)) || ! strcmp (where(end-3:end), ".mex"))
    error ("%s comes from '%s'", f{1}, where);
  end
end
for f = {"orbisk", "tessary_knn", "tessary_range", "tessary_searcher"}
  out = evalc (sprintf ('demo ("%s", 1)', f{1}));
  if (isempty (strfind (out, "as the brute force")))
    error ("the demo of %s shows:\n%s", f{1}, out);
  end
end
h = evalc ("help tessary");
if (isempty (strfind (h, "TESSARY  Exact nearest neighbours")))
  error ("help tessary shows:\n%s", h);
end
h = evalc ("help tessary_searcher");
if (isempty (strfind (h, "TESSARY_SEARCHER  A k-D tree searcher object")))
  error ("help tessary_searcher shows:\n%s", h);
end
for f = {"tessary", "orbisk", "tessary_knn", "tessary_range", "tessary_searcher"}
  [n, nmax] = test (f{1}, "quiet", stdout);
  if (nmax <= 0 || n < nmax)
    error ("test %s: %d of %d passed", f{1}, n, nmax);
  end
end
% The first demo, drawn without a display.
warning ("off", "Octave:gnuplot-graphics");
set (0, "defaultfigurevisible", "off");
out = evalc ('demo ("tessary", 1)');
printf ("%s", out);
if (! isempty (strfind (out, "failed")) || isempty (strfind (out, "rows within 0.22")))
  error ("the first demo failed");
end
lines = findobj (gcf (), "type", "line");
if (numel (lines) != 10)   % circle, 6 joins, reference, found and query points
  error ("the demo drew %d lines", numel (lines));
end
print (gcf (), fullfile (work, "demo1.png"), "-dpng");
close all;
if (! isempty (replay) && ! feval (replay, "record.bin"))
  error ("the installed plug-ins differ from the recorded calls");
end
pkg uninstall -local tessary
if (! isempty (pkg ("list")))
  error ("a package is still listed after pkg uninstall");
end
EOF

# A fresh Octave with a clean environment: no start-up files, HOME and the working folder
# a temporary one.
(cd "$work/home" &&
  env -i HOME="$work/home" PATH="$work/bin" TMPDIR="$work/tmp" LANG=C.UTF-8 \
    octave --no-gui --no-window-system -q --norc --eval \
    'try, check; catch err, disp (err.message); exit (1); end') \
  2> >(grep -v 'while preparing to exit' >&2) || fail "install, load, tests or uninstall failed"

[ -s "$work/demo1.png" ] || fail "the first demo drew no picture"
left=$(find "$work/prefix" "$work/archprefix" -mindepth 1 2>/dev/null)
[ -z "$left" ] || fail "left in the prefix after pkg uninstall: $left"
if grep -qs tessary "$work/lists/local" "$work/lists/global"; then
  fail "a package list still names tessary"
fi
echo "package $name: installed, tested, uninstalled"
