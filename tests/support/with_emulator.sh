#!/usr/bin/env bash
# Runs programs against a zentile-emulator of their own: starts it, waits for its
# "listening on" line, runs each program in turn, and stops it whatever happened. Fails
# with the output of the first program that fails, or of an emulator that never listens.
#   with_emulator.sh WORK_DIR EMULATOR [RUNNER...] -- PROGRAM...
# With a RUNNER (cmake/wine-run.sh <prefix>), the emulator and each program run through
# it. On Linux both sides get a fresh, short XDG_RUNTIME_DIR.
set -euo pipefail

work=$1 emulator=$2
shift 2
runner=()
while [[ $# -gt 0 && $1 != -- ]]; do
  runner+=("$1")
  shift
done
[[ $# -gt 1 ]] || { echo "usage: with_emulator.sh WORK_DIR EMULATOR [RUNNER...] -- PROGRAM..." >&2; exit 2; }
shift

mkdir -p "$work"
runtime=$(mktemp -d /tmp/zentile-run.XXXXXX)  # socket paths must stay short
export XDG_RUNTIME_DIR=$runtime
emulator_pid=""
stop() {
  if [[ -n $emulator_pid ]]; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true  # under Wine the kill is its exit status
  fi
  rm -rf "$runtime"
}
trap stop EXIT

"${runner[@]}" "$emulator" >"$work/emulator.log" 2>&1 &
emulator_pid=$!
for _ in $(seq 600); do
  grep -q "listening on" "$work/emulator.log" && break
  kill -0 "$emulator_pid" 2>/dev/null || { cat "$work/emulator.log" >&2; echo "the emulator died" >&2; exit 1; }
  sleep 0.05
done
grep -q "listening on" "$work/emulator.log" || { echo "the emulator did not start listening" >&2; exit 1; }

for program in "$@"; do
  log="$work/$(basename "$program").log"
  "${runner[@]}" "$program" >"$log" 2>&1 || {
    status=$?
    cat "$log" >&2
    echo "$program failed (exit $status)" >&2
    exit 1
  }
  tr -d '\r' <"$log"
done
