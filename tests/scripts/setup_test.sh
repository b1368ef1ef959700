#!/usr/bin/env bash
# scripts/setup by need: the demo's list holds no package that only the tests, the
# fuzzers, the Windows build, the reference or the benchmarks use; every need includes
# the demo's; an unknown need is refused; and the demo's build configures with every
# test-only dependency hidden from CMake. Arguments: source folder, scratch folder.
set -uo pipefail
source_dir=$1
scratch=$2
setup="$source_dir/scripts/setup"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

demo=$("$setup" --list demo) || fail "setup --list demo exited $?"
[[ -n $demo ]] || fail "the demo needs no package at all"

# What only the tests and the tools around them use, by name pattern.
test_only='^(googletest|libgtest-dev|libgmock-dev|libbenchmark-dev|gnuplot.*|clang-[0-9]+|clang-format-[0-9]+|libfuzzer-.*|libclang-rt-.*|g\+\+-mingw-.*|gcc-mingw-.*|mingw-w64.*|wine.*|doxygen|python3|python3-.*|chromium.*)$'
while read -r p; do
  [[ $p =~ $test_only ]] && fail "the demo's list holds the test-only package $p"
done <<<"$demo"

for need in test bench; do
  list=$("$setup" --list "$need") || fail "setup --list $need exited $?"
  while read -r p; do
    grep -qxF -- "$p" <<<"$list" || fail "setup --list $need lacks the demo's $p"
  done <<<"$demo"
  [[ $(sort <<<"$list" | uniq -d) == "" ]] || fail "setup --list $need names a package twice"
done
all=$("$setup" --list)
for p in googletest wine64 chromium doxygen; do
  grep -qxF "$p" <<<"$all" || fail "setup --list (everything) lacks $p"
done

if "$setup" --list no-such-need >/dev/null 2>&1; then fail "an unknown need was accepted"; fi

# Every package of the demo is one Debian knows (a misspelt name would stop the install).
while read -r p; do
  apt-cache show --no-all-versions "$p" >/dev/null 2>&1 || fail "Debian has no package $p"
done <<<"$demo"

# The demo's build finds none of the test-only dependencies, so a machine with only the
# demo's packages configures it.
rm -rf "$scratch"
if ! cmake --preset demo -S "$source_dir" -B "$scratch" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >"$scratch.log" 2>&1; then
  cat "$scratch.log"
  fail "the demo's build does not configure without the test-only dependencies"
fi

[[ $failures -eq 0 ]] && echo "setup by need: all checks passed"
exit $((failures != 0))
