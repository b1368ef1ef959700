#!/usr/bin/env bash
# A release archive as a user gets it: cpack makes it from this build, it is unpacked
# into an empty folder and its layout checked, and the example is built against the
# unpacked tree with find_package and run against the unpacked emulator. The Windows
# zip also gets the MSVC-ABI program linked against its zentile.lib alone, and its
# shipped binaries' debug links checked.
#   archive_test.sh zip|tgz BUILD SOURCE WORK VERSION [NAME=VALUE...]
# zip (Windows) takes TOOLCHAIN, RUNNER (the |-separated command that runs a Windows
# program), CLANG, LLD_LINK, DLLTOOL, OBJDUMP, OBJCOPY, PYTHON and GDB.
set -euo pipefail

kind=$1 build=$2 source=$3 work=$4 version=$5
shift 5
declare TOOLCHAIN="" RUNNER="" CLANG="" LLD_LINK="" DLLTOOL="" OBJDUMP="" OBJCOPY="" PYTHON="" GDB=""
for setting in "$@"; do
  declare "${setting%%=*}=${setting#*=}"
done
IFS='|' read -r -a runner <<<"$RUNNER"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() { echo "package test: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -G "${kind^^}" -B "$work/packages" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2; fail "cpack -G ${kind^^} failed"; }

unpacked="$work/unpacked"
mkdir "$unpacked"
case $kind in
  zip)
    archive="$work/packages/zentile-$version-windows-x64.zip"
    [[ -f $archive ]] || fail "no $(basename "$archive"); cpack made: $(ls "$work/packages")"
    unzip -q "$archive" -d "$unpacked"
    exe=.exe
    emulator="$unpacked/bin/zentile-emulator.exe"
    files=(bin/zentile.dll bin/zentile.dll.debug bin/zentile-emulator.exe
           bin/zentile-emulator.exe.debug lib/zentile.lib lib/zentile.def lib/libzentile.dll.a
           lib/cmake/zentile/zentile-config.cmake share/doc/zentile/windows.md)
    ;;
  tgz)
    arch=$(uname -m)
    archive="$work/packages/zentile-$version-linux-$arch.tar.gz"
    [[ -f $archive ]] || fail "no $(basename "$archive"); cpack made: $(ls "$work/packages")"
    tar -C "$unpacked" -xzf "$archive"
    exe=""
    emulator="$unpacked/bin/zentile-emulator"
    libdir=$(cd "$unpacked" && dirname "$(ls lib/*/libzentile.so 2>/dev/null || ls lib/libzentile.so)")
    files=(bin/zentile-emulator "$libdir/libzentile.so" "$libdir/libzentile.so.${version%%.*}"
           "$libdir/libzentile.so.$version" "$libdir/cmake/zentile/zentile-config.cmake"
           "$libdir/pkgconfig/zentile.pc")
    ;;
  *) fail "unknown kind '$kind' (zip or tgz)" ;;
esac

# ---- the layout: bin, include, lib and share at the top, every header, the docs ----
top=$(cd "$unpacked" && ls | tr '\n' ' ')
[[ $top == "bin include lib share " ]] || fail "the archive's top holds '$top', not bin include lib share"
while IFS= read -r header; do
  files+=("include/${header#"$source/include/"}")
done < <(find "$source/include" -type f)
files+=(share/doc/zentile/LICENSE share/doc/zentile/CHANGELOG.md share/doc/zentile/guide.md)
for file in "${files[@]}"; do
  [[ -f $unpacked/$file ]] || fail "$(basename "$archive") has no $file"
done
if [[ $kind == zip ]]; then
  "$PYTHON" "$here/check_debug_link.py" "$OBJDUMP" "$OBJCOPY" "$unpacked/bin/zentile.dll" \
    "$unpacked/bin/zentile-emulator.exe" || fail "the shipped binaries' debug links are wrong"
  # What a crash report needs: a debugger given only the shipped DLL finds the source
  # line of an exported function through the link.
  where=$("$GDB" -nx -batch -ex "info line zentile_open" "$unpacked/bin/zentile.dll" 2>&1)
  line_found='Line [0-9]+ of "[^"]*zentile\.cpp"'
  [[ $where =~ $line_found ]] ||
    fail "gdb does not find zentile_open's source line through the debug link: $where"
fi

# ---- the example, built against the unpacked tree with find_package ----
args=(-S "$source/tests/install/consumer" -B "$work/demo-build" -G Ninja -DCMAKE_BUILD_TYPE=Release
      -DZENTILE_DEMO_SOURCE="$source/examples/demo.c")
if [[ -n $TOOLCHAIN ]]; then
  # A cross build searches packages only under its target root: name the package's folder.
  args+=(-DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -Dzentile_DIR="$unpacked/lib/cmake/zentile")
else
  args+=(-DCMAKE_PREFIX_PATH="$unpacked")
fi
cmake "${args[@]}" >"$work/demo-build.log" 2>&1 && cmake --build "$work/demo-build" >>"$work/demo-build.log" 2>&1 || {
  cat "$work/demo-build.log" >&2; fail "the example does not build against the unpacked package"; }
grep -q "$unpacked" "$work/demo-build/CMakeCache.txt" || fail "the example did not find the unpacked package"

# ---- and run against the unpacked emulator, with the MSVC-ABI program on Windows ----
if [[ $kind == zip ]]; then
  bash "$source/tests/windows/msvc/msvc_abi_test.sh" "$work/msvc" "$CLANG" "$LLD_LINK" "$DLLTOOL" \
    "$OBJDUMP" "$unpacked/include" "$unpacked/lib/zentile.lib" "$unpacked/bin/zentile.dll" \
    "$emulator" "${runner[@]}" || fail "the MSVC-ABI program fails against the unpacked zip"
fi
bash "$source/tests/support/with_emulator.sh" "$work/run" "$emulator" "${runner[@]}" -- \
  "$work/demo-build/demo$exe" >"$work/demo.log" || fail "the example fails against the unpacked package"
echo "package test: $(basename "$archive") unpacked, laid out as expected; the example built" \
     "against it${CLANG:+ (and the MSVC-ABI program)} and ran"
