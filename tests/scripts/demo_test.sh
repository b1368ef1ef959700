#!/usr/bin/env bash
# `scripts/demo --live 2` in the source tree: it succeeds, prints the live view's URL
# while the example runs, no speed figure of a paced run, and leaves `git status` as it
# found it (the picture goes to build/demo). Plain `scripts/demo` prints no URL, since
# its emulator is gone by the time one could open it. Argument: the source folder.
set -uo pipefail
cd "$1" || exit 1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

before=$(git status --porcelain --untracked-files=all)
output=$(scripts/demo --live 2 2>&1)
status=$?
after=$(git status --porcelain --untracked-files=all)

[[ $status -eq 0 ]] || fail "scripts/demo --live 2 exited $status"
[[ $before == "$after" ]] || fail "git status changed: $(diff <(echo "$before") <(echo "$after"))"
grep -qE '^demo: the scene, live in a browser .*: http://127\.0\.0\.1:[0-9]+/' <<<"$output" ||
  fail "no live view URL"
grep -q 'calls per second' <<<"$output" && fail "a paced run printed a speed"
grep -qE '^a move took [0-9.]+ us on average' <<<"$output" || fail "no time per call"
grep -q '^demo: the scene.s picture is build/demo/scene.png$' <<<"$output" ||
  fail "the picture's place is not named"
[[ -s build/demo/scene.png ]] || fail "no build/demo/scene.png"

plain=$(scripts/demo 2>&1) || fail "scripts/demo exited $?"
grep -q 'http://' <<<"$plain" && fail "plain scripts/demo printed a URL"
grep -qE '^[0-9]+ calls per second' <<<"$plain" || fail "plain scripts/demo printed no speed"
[[ $(git status --porcelain --untracked-files=all) == "$before" ]] ||
  fail "plain scripts/demo changed git status"

[[ $failures -eq 0 ]] || printf '%s\n' "$output" "$plain"
[[ $failures -eq 0 ]] && echo "scripts/demo --live 2: all checks passed"
exit $((failures != 0))
