#!/usr/bin/env bash
# Installs a built tree into a fresh prefix, checks the layout, builds the example as a
# separate project four ways (the installed CMake package, pkg-config, the source tree
# through add_subdirectory, an archive of it through FetchContent) and runs every build
# against the installed emulator. The two builds from source also show that zentile as
# a subproject builds the library alone: they configure with a dependency provider that
# refuses every package but Threads (library_lookups.cmake), and register no tests.
#
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER [TOOLCHAIN_FILE RUNNER...]
#
# The C++ example (examples/demo.cpp) is built and run beside the C one each way; with
# pkg-config by the C++ compiler in ZENTILE_CXX.
#
# With a toolchain file (the Windows cross build) the programs are built with it and run
# through RUNNER (e.g. cmake/wine-run.sh <prefix>).
set -euo pipefail

build=$1 source=$2 work=$3 cc=$4
toolchain=${5:-}
cxx=${ZENTILE_CXX:?the C++ compiler}
runner=("${@:6}")

fail() { echo "install test: $*" >&2; exit 1; }

# A sanitized build's programs run with its runtime preloaded (the test's environment);
# the tools that install and build need none, and CMake's own archive extraction
# deadlocks under it.
preload=${LD_PRELOAD:-}
unset LD_PRELOAD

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
for file in include/zentile.h include/zentile.hpp "${library[@]}" "${emulator[@]}" \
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

# ---- built with CMake: against the package, and from the sources as a subproject ----
# consumer_build NAME WHAT CMAKE_ARGS...: configures and builds the consumer in
# $work/NAME, failing with its log as WHAT.
consumer_build() {
  local name=$1 what=$2
  shift 2
  local args=(-S "$source/tests/install/consumer" -B "$work/$name" -G Ninja
              -DCMAKE_BUILD_TYPE=Release -DZENTILE_DEMO_SOURCE="$source/examples/demo.c"
              -DZENTILE_CPP_DEMO_SOURCE="$source/examples/demo.cpp" "$@")
  [[ -n $toolchain ]] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  cmake "${args[@]}" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/$name" >>"$work/$name.log" 2>&1 || {
    cat "$work/$name.log" >&2; fail "the example does not build $what"; }
}
if [[ -n $toolchain ]]; then
  # A cross build searches packages only under its target root: name the package's folder.
  consumer_build cmake-build "with find_package" -Dzentile_DIR="$prefix/lib/cmake/zentile"
else
  consumer_build cmake-build "with find_package" -DCMAKE_PREFIX_PATH="$prefix"
fi

lookups="$source/tests/install/library_lookups.cmake"
# The provider refuses what the whole project needs: configured at the top, with its
# parts on, the tree fails with it. Without this the checks below could pass vacuously.
cmake -S "$source" -B "$work/refused" -G Ninja -DCMAKE_PROJECT_TOP_LEVEL_INCLUDES="$lookups" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >"$work/refused.log" 2>&1 &&
  fail "the whole project configured although library_lookups.cmake refuses its packages"
grep -q "the library alone looked up" "$work/refused.log" || {
  cat "$work/refused.log" >&2; fail "the whole project's configure failed for another reason"; }

# The tree as another project gets it: what is tracked and what is new, without builds.
archive="$work/zentile-source.tar.gz"
tar -C "$source" --exclude=./build --exclude=./.git --exclude=__pycache__ -czf "$archive" . ||
  fail "could not archive the source tree"
consumer_build subdirectory-build "with add_subdirectory" -DZENTILE_FROM=subdirectory \
  -DZENTILE_SOURCE="$source" -DCMAKE_PROJECT_TOP_LEVEL_INCLUDES="$lookups"
consumer_build fetch-build "with FetchContent" -DZENTILE_FROM=fetch \
  -DZENTILE_SOURCE="file://$archive" -DCMAKE_PROJECT_TOP_LEVEL_INCLUDES="$lookups"
for name in subdirectory-build fetch-build; do
  tests=$(ctest --test-dir "$work/$name" -N 2>&1) || fail "ctest cannot list $name: $tests"
  [[ $tests == *"Total Tests: 0"* ]] || fail "zentile as a subproject registered tests: $tests"
done

# ---- built against pkg-config, with nothing but the installed .pc on its path ----
pc_flags=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= \
           pkg-config --cflags --libs zentile) || fail "pkg-config does not know zentile"
mkdir -p "$work/pc-build"
pc_demo="$work/pc-build/demo"
[[ -n $toolchain ]] && pc_demo+=.exe
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c11 -o "$pc_demo" "$source/examples/demo.c" $pc_flags -lm ||
  fail "the example does not build with pkg-config ($pc_flags)"
pc_cpp_demo="$work/pc-build/demo-cpp"
[[ -n $toolchain ]] && pc_cpp_demo+=.exe
# shellcheck disable=SC2086
"$cxx" -std=c++17 -o "$pc_cpp_demo" "$source/examples/demo.cpp" $pc_flags ||
  fail "the C++ example does not build with pkg-config ($pc_flags)"
if [[ -n $toolchain ]]; then
  # Without -static (which would want a static zentile) the program needs the C++
  # runtime's DLLs beside it too.
  for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    cp "$("$cxx" -print-file-name="$dll")" "$work/pc-build/" ||
      fail "the C++ runtime has no $dll"
  done
fi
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
LD_PRELOAD=$preload "${runner[@]}" "$prefix/${emulator[0]}" >"$work/emulator.log" 2>&1 &
emulator_pid=$!
for _ in $(seq 200); do
  grep -q "listening on" "$work/emulator.log" && break
  kill -0 "$emulator_pid" 2>/dev/null || { cat "$work/emulator.log" >&2; fail "the emulator died"; }
  sleep 0.05
done
grep -q "listening on" "$work/emulator.log" || fail "the emulator did not start listening"

# The CMake builds find their library by their run paths (Windows: beside them); the
# pkg-config build has none, as with any -L build.
for demo in "$work"/{cmake,subdirectory,fetch}-build/demo{,-cpp} "$pc_demo" "$pc_cpp_demo"; do
  [[ -n $toolchain && $demo != *.exe ]] && demo+=.exe
  library_path=${LD_LIBRARY_PATH:-}
  [[ $demo == "$pc_demo" || $demo == "$pc_cpp_demo" ]] && library_path="$prefix/lib${library_path:+:$library_path}"
  LD_PRELOAD=$preload LD_LIBRARY_PATH=$library_path "${runner[@]}" "$demo" >"$work/demo.log" 2>&1 || {
    cat "$work/demo.log" >&2; fail "$demo failed"; }
done
echo "install test: installed; built the C and C++ examples with find_package, pkg-config, add_subdirectory and" \
     "FetchContent (the library alone); all ran"
