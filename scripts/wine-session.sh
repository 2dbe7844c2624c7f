#!/usr/bin/env bash
# wine-session.sh PREFIX COMMAND...: runs COMMAND with one wine server kept alive for the prefix
# PREFIX from start to end, then stops it; exits with COMMAND's status.
#
# Left to itself the server exits a few seconds after its last program, and a program starting
# just then loses it ("wine client error:0: recvmsg: Connection reset by peer"): on a busy machine
# with few cores, tests do start just then. Wine's own background programs are started once here,
# with their output on /dev/null: started by the first test instead, they would keep that test's
# output pipe open, and whoever reads it (gtest's discovery, ctest) would wait until it times out.
set -u
prefix=$1
shift
wine_env=(env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$prefix" WINEDEBUG=-all
          WINEDLLOVERRIDES=mscoree,mshtml=)

stop_server() {
  "${wine_env[@]}" wineserver -k >/dev/null 2>&1
  "${wine_env[@]}" wineserver -w >/dev/null 2>&1
}

# -p fails while a server runs, such as the one left from making the prefix: stop it first.
stop_server
# The server is persistent until stopped, however the command ends.
trap stop_server EXIT
if ! "${wine_env[@]}" wineserver -p </dev/null >/dev/null 2>&1; then
  echo "wine-session: wineserver -p failed for $prefix" >&2
  exit 1
fi
if ! "${wine_env[@]}" wine cmd /c exit </dev/null >/dev/null 2>&1; then
  echo "wine-session: wine cannot start a program in $prefix" >&2
  exit 1
fi

"$@"
