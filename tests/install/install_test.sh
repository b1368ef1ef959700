#!/usr/bin/env bash
# Installs a built tree into a fresh prefix, checks the layout, builds the example as a
# separate project against it twice (CMake package, pkg-config) and runs both builds
# against the installed emulator.
#
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER [TOOLCHAIN_FILE RUNNER...]
#
# With a toolchain file (the Windows cross build) the programs are built with it and run
# through RUNNER (e.g. cmake/wine-run.sh <prefix>).
set -euo pipefail

build=$1 source=$2 work=$3 cc=$4
toolchain=${5:-}
runner=("${@:6}")

fail() { echo "install test: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2; fail "cmake --install failed"; }

# ---- the layout ----
if [[ -n $toolchain ]]; then
  library=(bin/*zentile*.dll lib/libzentile*.dll.a)
  emulator=(bin/zentile-emulator.exe)
else
  # The loader looks for the library by its SONAME: that name must be installed too.
  soname=$(readelf -d "$prefix/lib/libzentile.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [[ -n $soname ]] || fail "the installed library has no SONAME"
  library=(lib/libzentile.so "lib/$soname")
  emulator=(bin/zentile-emulator)
fi
for file in include/zentile.h "${library[@]}" "${emulator[@]}" \
            lib/cmake/zentile/zentile-config.cmake lib/cmake/zentile/zentile-config-version.cmake \
            lib/pkgconfig/zentile.pc share/doc/zentile/guide.md share/doc/zentile/LICENSE \
            share/doc/zentile/CHANGELOG.md; do
  compgen -G "$prefix/$file" >/dev/null || fail "not installed: $file"
done
if [[ -f $build/docs/html/index.html && ! -f $prefix/share/doc/zentile/reference/index.html ]]; then
  fail "the API reference was built but not installed"
fi
# Every relative link of the installed guides reaches an installed file.
for guide in "$prefix"/share/doc/zentile/*.md; do
  while IFS= read -r target; do
    target=${target%%#*}
    [[ -z $target || $target == *://* ]] && continue
    [[ -e $(dirname "$guide")/$target ]] ||
      fail "$(basename "$guide") links to $target, which is not installed"
  done < <(grep -o '](\([^)]*\))' "$guide" | sed 's/^](//; s/)$//')
done

# ---- built against the CMake package ----
cmake_args=(-S "$source/tests/install/consumer" -B "$work/cmake-build" -G Ninja
            -DCMAKE_BUILD_TYPE=Release -DZENTILE_DEMO_SOURCE="$source/examples/demo.c")
if [[ -n $toolchain ]]; then
  # A cross build searches packages only under its target root: name the package's folder.
  cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dzentile_DIR="$prefix/lib/cmake/zentile")
else
  cmake_args+=(-DCMAKE_PREFIX_PATH="$prefix")
fi
cmake "${cmake_args[@]}" >"$work/cmake-build.log" 2>&1 &&
  cmake --build "$work/cmake-build" >>"$work/cmake-build.log" 2>&1 || {
  cat "$work/cmake-build.log" >&2; fail "the example does not build with find_package"; }

# ---- built against pkg-config, with nothing but the installed .pc on its path ----
pc_flags=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= \
           pkg-config --cflags --libs zentile) || fail "pkg-config does not know zentile"
mkdir -p "$work/pc-build"
pc_demo="$work/pc-build/demo"
[[ -n $toolchain ]] && pc_demo+=.exe
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c11 -o "$pc_demo" "$source/examples/demo.c" $pc_flags -lm ||
  fail "the example does not build with pkg-config ($pc_flags)"
[[ -n $toolchain ]] && cp "$prefix"/bin/*zentile*.dll "$work/pc-build/"

# ---- both run against the installed emulator ----
runtime=$(mktemp -d /tmp/zentile-install.XXXXXX)  # socket paths must stay short
emulator_pid=""
cleanup() {
  if [[ -n $emulator_pid ]]; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true  # under Wine the kill is its exit status
  fi
  rm -rf "$runtime"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$runtime
"${runner[@]}" "$prefix/${emulator[0]}" >"$work/emulator.log" 2>&1 &
emulator_pid=$!
for _ in $(seq 200); do
  grep -q "listening on" "$work/emulator.log" && break
  kill -0 "$emulator_pid" 2>/dev/null || { cat "$work/emulator.log" >&2; fail "the emulator died"; }
  sleep 0.05
done
grep -q "listening on" "$work/emulator.log" || fail "the emulator did not start listening"

for demo in "$work/cmake-build/demo" "$pc_demo"; do
  [[ -n $toolchain && $demo != *.exe ]] && demo+=.exe
  # The pkg-config build has no run path to the library, as with any -L build.
  LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "${runner[@]}" "$demo" >"$work/demo.log" 2>&1 || {
    cat "$work/demo.log" >&2; fail "$demo failed"; }
done
echo "install test: installed, built with find_package and pkg-config, both ran"
