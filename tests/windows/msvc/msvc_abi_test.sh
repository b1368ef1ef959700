#!/usr/bin/env bash
# The MSVC path end to end: builds consumer.c with build.sh against a zentile.lib and
# zentile.h, checks that the program imports nothing but zentile.dll and kernel32.dll,
# puts the DLL beside it and runs it under RUNNER (Wine) against EMULATOR.
#   msvc_abi_test.sh WORK CLANG LLD_LINK DLLTOOL OBJDUMP INCLUDE_DIR ZENTILE_LIB ZENTILE_DLL
#                    EMULATOR RUNNER...
set -euo pipefail

work=$1 clang=$2 lld_link=$3 dlltool=$4 objdump=$5 include=$6 zentile_lib=$7 dll=$8 emulator=$9
runner=("${@:10}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() { echo "msvc test: $*" >&2; exit 1; }

rm -rf "$work"
bash "$here/build.sh" "$clang" "$lld_link" "$dlltool" "$include" "$zentile_lib" "$work" ||
  fail "consumer.c does not build and link against $zentile_lib"
imports=$("$objdump" -p "$work/msvc_consumer.exe" | sed -n 's/^\tDLL Name: //p' | tr '[:upper:]' '[:lower:]' |
          sort | tr '\n' ' ')
[[ $imports == "kernel32.dll zentile.dll " ]] ||
  fail "msvc_consumer.exe imports '$imports', not just kernel32.dll and zentile.dll"
cp "$dll" "$work/"
bash "$here/../../support/with_emulator.sh" "$work/run" "$emulator" "${runner[@]}" -- \
  "$work/msvc_consumer.exe"
