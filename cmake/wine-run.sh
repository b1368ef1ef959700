#!/bin/sh
# Runs one Windows program under Wine: wine-run.sh <prefix> <program> [args...]
# Without a program, only makes sure that the prefix exists.
#
# The prefix is created on first use (serialised, since CTest starts tests in parallel);
# client and engine must share it. Everything is pinned to one core: Wine's local RPC
# is several times slower, and noisy, when its processes are spread over cores.
set -eu

prefix=$1
shift

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -e "$prefix/.ready" ]; then
    taskset -c 0 wineboot -i </dev/null >/dev/null 2>&1 9>&-
    wineserver -w 9>&-
    touch "$prefix/.ready"
  fi
  # Debian's wineserver ends with its last client, and the next program would start it
  # and Wine's services again, handing them its output: CTest then waits for them
  # before it calls a test done. Keep one server (and its services) alive between
  # programs instead, detached from any program's output.
  # (Nor may they inherit the lock.)
  if taskset -c 0 wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then
    taskset -c 0 wine cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$prefix.lock"

[ $# -eq 0 ] && exit 0
exec taskset -c 0 wine "$@"
