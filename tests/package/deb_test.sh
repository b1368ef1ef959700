#!/usr/bin/env bash
# The .deb as Debian's tools see it: cpack makes it from this build (configured with
# prefix /usr); its control fields and contents are checked without installing; then,
# as root, `apt-get install ./zentile_*.deb` installs it into this system, `dpkg -L`
# must show it laid out as Debian lays out a library, the example is built against the
# installed package with find_package and with pkg-config and run against the installed
# emulator, and the package is removed again, whatever happened. Without root the
# install is skipped (exit 77) after the checks that need none.
#   deb_test.sh BUILD SOURCE WORK VERSION
set -euo pipefail

build=$1 source=$2 work=$3 version=$4
fail() { echo "deb test: $*" >&2; exit 1; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb="$work/packages/zentile_${version}_$arch.deb"
[[ -f $deb ]] || fail "no $(basename "$deb"); cpack made: $(ls "$work/packages")"

# ---- the control fields ----
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == zentile ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', not $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
# What the library and the emulator link, as dpkg-shlibdeps found it.
for package in libc6 libstdc++6 zlib1g; do
  [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
    fail "Depends ($depends) does not name $package"
done

# ---- the layout: under /usr, the library in the multiarch folder ----
# check_layout LIST_FILE: every path of the package (one a line, absolute) is one that
# Debian's layout has for it, and the files a developer needs are there.
check_layout() {
  local listing=$1 path
  while IFS= read -r path; do
    case $path in
      / | /usr | /usr/bin | /usr/include | /usr/lib | /usr/share | /usr/share/doc) ;;
      /usr/bin/zentile-emulator | /usr/include/*) ;;
      /usr/lib/"$multiarch" | /usr/lib/"$multiarch"/libzentile.so*) ;;
      /usr/lib/"$multiarch"/cmake | /usr/lib/"$multiarch"/cmake/zentile*) ;;
      /usr/lib/"$multiarch"/pkgconfig | /usr/lib/"$multiarch"/pkgconfig/zentile.pc) ;;
      /usr/share/doc/zentile | /usr/share/doc/zentile/*) ;;
      *) fail "$(basename "$deb") installs $path, outside Debian's layout for it" ;;
    esac
  done <"$listing"
  for path in /usr/bin/zentile-emulator /usr/lib/"$multiarch"/libzentile.so \
              /usr/lib/"$multiarch"/libzentile.so."${version%%.*}" \
              /usr/lib/"$multiarch"/libzentile.so."$version" \
              /usr/lib/"$multiarch"/cmake/zentile/zentile-config.cmake \
              /usr/lib/"$multiarch"/pkgconfig/zentile.pc /usr/share/doc/zentile/copyright \
              /usr/share/doc/zentile/guide.md; do
    grep -qx "$path" "$listing" || fail "$(basename "$deb") has no $path"
  done
  while IFS= read -r header; do
    header=/usr/include/${header#"$source/include/"}
    grep -qx "$header" "$listing" || fail "$(basename "$deb") has no $header"
  done < <(find "$source/include" -type f)
}
dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||; s|^$|/|' >"$work/contents"
check_layout "$work/contents"

if [[ $(id -u) -ne 0 ]]; then
  echo "deb test: not root, so the package was checked but not installed"
  exit 77
fi

# ---- installed into this system, and removed again ----
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300)
if dpkg-query -W -f='${Status}' zentile 2>/dev/null | grep -q "install ok installed"; then
  # Only one left by this test (ours, by its maintainer) is replaced; anything else stays.
  [[ $(dpkg-query -W -f='${Maintainer}' zentile) == "$(field Maintainer)" ]] ||
    fail "another package named zentile is installed; the test will not replace it"
  echo "deb test: replacing the zentile package a test left installed"
fi
removed=0
remove() {
  [[ $removed -eq 1 ]] && return 0
  removed=1
  "${apt[@]}" purge zentile >"$work/remove.log" 2>&1 || cat "$work/remove.log" >&2
}
trap remove EXIT
trap 'exit 1' INT TERM
"${apt[@]}" install --no-install-recommends "$deb" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2; fail "apt-get install $(basename "$deb") failed"; }
dpkg -L zentile | grep -v '^/\.$' >"$work/installed"
check_layout "$work/installed"

# Found where the system keeps packages: no prefix or paths given.
cmake -S "$source/tests/install/consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DZENTILE_DEMO_SOURCE="$source/examples/demo.c" \
  >"$work/cmake-build.log" 2>&1 && cmake --build "$work/cmake-build" >>"$work/cmake-build.log" 2>&1 || {
  cat "$work/cmake-build.log" >&2; fail "the example does not build against the installed package"; }
grep -qx "zentile_DIR:PATH=/usr/lib/$multiarch/cmake/zentile" "$work/cmake-build/CMakeCache.txt" ||
  fail "find_package did not find the installed package: $(grep zentile_DIR "$work/cmake-build/CMakeCache.txt")"
mkdir -p "$work/pc-build"
# shellcheck disable=SC2046  # the flags are words
cc -std=c11 -o "$work/pc-build/demo-pc" "$source/examples/demo.c" $(pkg-config --cflags --libs zentile) -lm ||
  fail "the example does not build with pkg-config"
bash "$source/tests/support/with_emulator.sh" "$work/run" /usr/bin/zentile-emulator -- \
  "$work/cmake-build/demo" "$work/pc-build/demo-pc" >"$work/demo.log" ||
  fail "the example fails against the installed package"

remove
dpkg-query -W -f='${Status}' zentile 2>/dev/null | grep -q "install ok installed" &&
  fail "zentile is still installed after apt-get purge"
[[ ! -e /usr/lib/$multiarch/libzentile.so ]] || fail "the purge left /usr/lib/$multiarch/libzentile.so"
echo "deb test: $(basename "$deb") installed by apt-get, laid out under /usr, the example built" \
     "with find_package and pkg-config and ran against the installed emulator; removed again"
