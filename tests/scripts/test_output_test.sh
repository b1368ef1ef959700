#!/usr/bin/env bash
# scripts/test's own output, with stand-in stages: a run that passes prints one line per
# stage (with ctest's totals) and a summary, however much the stages print, and keeps
# all of it in the logs; a failing stage shows its failing test's output and not the
# passing ones', and the stages after it do not run. Argument: the source folder.
set -uo pipefail
source_dir=$1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

ZENTILE_TEST_LOGS=$(mktemp -d)
trap 'rm -rf "$ZENTILE_TEST_LOGS"' EXIT
export ZENTILE_TEST_LOGS
# shellcheck source=../../scripts/test
source "$source_dir/scripts/test"

# What a big ctest run prints: a status line per test, and its totals.
stage_noisy() {
  local dots
  dots=$(printf '%200s' '' | tr ' ' .)
  for i in $(seq 1 3000); do
    printf '%4d/3000 Test #%d: suite.case_%d %s   Passed    0.01 sec\n' "$i" "$i" "$i" "$dots"
  done
  echo
  echo "100% tests passed, 0 tests failed out of 3000"
}
stage_quiet() { :; }
stage_broken() {
  cat <<'LOG'
      Start  1: suite.fine
 1/2 Test  #1: suite.fine ......   Passed    0.01 sec
      Start  2: suite.broken
 2/2 Test  #2: suite.broken ....***Failed    0.02 sec
[ RUN      ] suite.broken
here.cpp:7: Failure
the broken test's own words
[  FAILED  ] suite.broken

50% tests passed, 1 tests failed out of 2

The following tests FAILED:
	  2 - suite.broken (Failed)
Errors while running CTest
LOG
  return 8
}
stages=(noisy quiet broken quiet)

passed=$( (main noisy quiet) 2>&1)
status=$?
[[ $status -eq 0 ]] || fail "a passing run exited $status"
[[ $(wc -l <<<"$passed") -eq 3 ]] || fail "a passing run printed $(wc -l <<<"$passed") lines: $passed"
grep -qE '^noisy +ok .*100% tests passed, 0 tests failed out of 3000$' <<<"$passed" ||
  fail "no totals on the stage's line: $passed"
grep -q '^test: 2 stage(s) passed' <<<"$passed" || fail "no summary: $passed"
[[ $(grep -c 'Passed' "$ZENTILE_TEST_LOGS/noisy.log") -eq 3000 ]] || fail "the log lost lines"

failed=$( (main quiet broken quiet) 2>&1)
status=$?
[[ $status -ne 0 ]] || fail "a failing run exited 0"
grep -q "the broken test's own words" <<<"$failed" || fail "the failing test's output is missing"
grep -q 'suite.fine' <<<"$failed" && fail "a passing test's line is shown"
grep -qE '^test: stage broken FAILED; .*broken\.log; not run: quiet$' <<<"$failed" ||
  fail "the summary does not name the failure, its log and what did not run: $failed"

# The room check: short of room it fails at once and says how much there is and is
# needed; with room it passes.
space_needed_kib=$((1 << 50))
short=$(stage_space 2>&1) && fail "a disk without room passed the room check: $short"
grep -qE '^test: [0-9]+ MiB free on the disk of build/ and [0-9]+ MiB in it; a whole run needs [0-9]+ MiB' \
  <<<"$short" || fail "the room check does not say what it found: $short"
space_needed_kib=1
roomy=$(stage_space 2>&1) || fail "a disk with room failed the room check: $roomy"

[[ $failures -eq 0 ]] && echo "scripts/test output: all checks passed"
exit $((failures != 0))
