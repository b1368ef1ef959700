# Fails when the public header names a type whose width depends on the platform or the
# compiler (int, long, wchar_t, ...): the ABI must be fixed-width (stdint.h), bool,
# size_t, float, char text or void. Run with -DHEADER=<path>.
cmake_minimum_required(VERSION 3.25)
file(READ "${HEADER}" text)

# Comments and string literals may say anything; only code counts.
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
string(REGEX REPLACE "//[^\n]*" " " text "${text}")
string(REGEX REPLACE "\"([^\"\\\\]|\\\\.)*\"" " " text "${text}")

string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*" tokens "${text}")
set(platform_types int long short unsigned signed double wchar_t ptrdiff_t intptr_t
    uintptr_t intmax_t uintmax_t ssize_t off_t)
set(found)
foreach(token IN LISTS tokens)
  if(token IN_LIST platform_types)
    list(APPEND found ${token})
  endif()
endforeach()
list(REMOVE_DUPLICATES found)

if(NOT tokens)
  message(FATAL_ERROR "${HEADER}: no code found")
endif()
if(found)
  message(FATAL_ERROR "${HEADER} uses types without a fixed width: ${found}")
endif()
list(LENGTH tokens count)
message(STATUS "${HEADER}: ${count} tokens, all types fixed-width or standard")
