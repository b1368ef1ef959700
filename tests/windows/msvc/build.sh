#!/usr/bin/env bash
# Builds consumer.c as an MSVC project builds an application: compiled by clang for the
# x86_64-pc-windows-msvc ABI and linked by lld-link (link.exe's drop-in) against
# zentile.lib alone: no mingw import library, no C runtime. kernel32.lib is made here
# from kernel32.def, since Debian has no Windows SDK.
#   build.sh CLANG LLD_LINK DLLTOOL INCLUDE_DIR ZENTILE_LIB OUT_DIR
# Leaves OUT_DIR/msvc_consumer.exe; the caller puts zentile.dll beside it.
set -euo pipefail

clang=$1 lld_link=$2 dlltool=$3 include=$4 zentile_lib=$5 out=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mkdir -p "$out"
"$dlltool" -m i386:x86-64 -d "$here/kernel32.def" -l "$out/kernel32.lib"
"$clang" --target=x86_64-pc-windows-msvc -ffreestanding -std=c99 -Wall -Wextra -Wpedantic \
  -Werror -O2 -I"$include" -c "$here/consumer.c" -o "$out/msvc_consumer.obj"
"$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib \
  /out:"$out/msvc_consumer.exe" "$out/msvc_consumer.obj" "$zentile_lib" "$out/kernel32.lib"
