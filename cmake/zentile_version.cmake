# The project's version is said once, by the macros of include/zentile.h; CMake, the
# package files, the library's file names and the emulator all take it from there.
# Included before project(): sets ZENTILE_VERSION (MAJOR.MINOR.PATCH) and
# ZENTILE_SOVERSION, the part of it that names the ABI.
get_filename_component(zentile_header ${CMAKE_CURRENT_LIST_DIR}/../include/zentile.h ABSOLUTE)
file(STRINGS ${zentile_header} zentile_version_lines
     REGEX "^#define ZENTILE_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(part MAJOR MINOR PATCH STRING)
  if(NOT zentile_version_lines MATCHES "#define ZENTILE_VERSION_${part} +([0-9]+|\"[^\"]*\")")
    message(FATAL_ERROR "include/zentile.h: no ZENTILE_VERSION_${part}")
  endif()
  set(zentile_version_${part} ${CMAKE_MATCH_1})
endforeach()
set(ZENTILE_VERSION ${zentile_version_MAJOR}.${zentile_version_MINOR}.${zentile_version_PATCH})
if(NOT zentile_version_STRING STREQUAL "\"${ZENTILE_VERSION}\"")
  message(FATAL_ERROR "include/zentile.h: ZENTILE_VERSION_STRING is ${zentile_version_STRING}, "
                      "its numbers say \"${ZENTILE_VERSION}\"")
endif()
# The SONAME carries the major version (libzentile.so.0): what applications, the Python
# binding and its wheel load by name.
set(ZENTILE_SOVERSION ${zentile_version_MAJOR})
# A new version in the header reconfigures the build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zentile_header})
