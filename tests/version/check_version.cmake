# Compares every place that states the project's version with the header's macros, and
# which versions the CMake package accepts, and fails listing each one that disagrees. Arguments (-D): HEADER, PROJECT_VERSION,
# PC_FILE, PACKAGE_VERSION_FILE, PROBE, EMULATOR; optional RUNNER (a |-separated command
# that runs the target's programs), LIBRARY and READELF (an ELF shared library),
# PYTHON and PYTHON_PATH (the binding in the source tree), RESOURCE_READER, LICENSE and
# PE_FILES (a |-separated list of Windows files whose version resources PYTHON reads).
cmake_minimum_required(VERSION 3.25)

set(mismatches "")
set(checked "")
# Records what `where` says, against the header's version.
function(expect where said)
  set(checked "${checked}  ${where}: ${said}\n" PARENT_SCOPE)
  if(NOT said STREQUAL expected)
    set(mismatches "${mismatches}  ${where} says '${said}', the header '${expected}'\n"
        PARENT_SCOPE)
  endif()
endfunction()

# Runs one of the build's programs (through RUNNER when cross-built); its output in `out`.
function(run_program out)
  string(REPLACE "|" ";" runner "${RUNNER}")
  execute_process(COMMAND ${runner} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${output}${errors}")
  endif()
  string(REPLACE "\r" "" output "${output}")
  string(STRIP "${output}" output)
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

# The header, as text: each number and the string. The string must be the numbers.
file(STRINGS ${HEADER} lines REGEX "^#define ZENTILE_VERSION_[A-Z]+ ")
foreach(part MAJOR MINOR PATCH STRING)
  if(NOT lines MATCHES "#define ZENTILE_VERSION_${part} +([0-9]+|\"[^\"]*\")")
    message(FATAL_ERROR "${HEADER} has no ZENTILE_VERSION_${part}")
  endif()
  set(${part} ${CMAKE_MATCH_1})
endforeach()
set(expected ${MAJOR}.${MINOR}.${PATCH})
string(REGEX REPLACE "^\"(.*)\"$" "\\1" text "${STRING}")
expect("ZENTILE_VERSION_STRING" "${text}")

# The header, as a compiler reads it.
run_program(probe ${PROBE})
string(REGEX REPLACE "^([0-9]+) ([0-9]+) ([0-9]+) .*$" "\\1.\\2.\\3" numbers "${probe}")
string(REGEX REPLACE "^[0-9]+ [0-9]+ [0-9]+ " "" compiled_string "${probe}")
expect("the compiled macros MAJOR.MINOR.PATCH" "${numbers}")
expect("the compiled ZENTILE_VERSION_STRING" "${compiled_string}")

expect("CMake's PROJECT_VERSION" "${PROJECT_VERSION}")

include(${PACKAGE_VERSION_FILE})
expect("the CMake package (zentile-config-version.cmake)" "${PACKAGE_VERSION}")
# find_package(zentile X.Y) takes this package for the same X.Y (while X is 0, every
# minor version may break the API) and for no other.
math(EXPR next_minor "${MINOR} + 1")
math(EXPR next_major "${MAJOR} + 1")
set(requests "${MAJOR}.${MINOR}|TRUE" "${MAJOR}.${MINOR}.0|TRUE" "${MAJOR}.${next_minor}|FALSE"
    "${next_major}.0|FALSE")
if(MINOR GREATER 0)
  math(EXPR previous_minor "${MINOR} - 1")
  list(APPEND requests "${MAJOR}.${previous_minor}|FALSE")
endif()
foreach(request IN LISTS requests)
  string(REPLACE "|" ";" request "${request}")
  list(GET request 0 PACKAGE_FIND_VERSION)
  list(GET request 1 wanted)
  string(REPLACE "." ";" find_parts "${PACKAGE_FIND_VERSION}")
  list(GET find_parts 0 PACKAGE_FIND_VERSION_MAJOR)
  list(GET find_parts 1 PACKAGE_FIND_VERSION_MINOR)
  set(PACKAGE_VERSION_COMPATIBLE "")
  include(${PACKAGE_VERSION_FILE})
  string(APPEND checked
         "  find_package(zentile ${PACKAGE_FIND_VERSION}): ${PACKAGE_VERSION_COMPATIBLE}\n")
  if(NOT PACKAGE_VERSION_COMPATIBLE STREQUAL wanted)
    string(APPEND mismatches "  find_package(zentile ${PACKAGE_FIND_VERSION}) should be "
           "${wanted} for ${expected}, is '${PACKAGE_VERSION_COMPATIBLE}'\n")
  endif()
endforeach()

file(STRINGS ${PC_FILE} pc_version REGEX "^Version:")
string(REGEX REPLACE "^Version: *" "" pc_version "${pc_version}")
expect("pkg-config (zentile.pc)" "${pc_version}")

# The library: its real name carries the whole version, its SONAME the major version.
if(LIBRARY)
  get_filename_component(real_name ${LIBRARY} NAME)
  string(REGEX REPLACE "^libzentile\\.so\\." "" real_version "${real_name}")
  expect("the library's file name (${real_name})" "${real_version}")
  execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "Library soname: \\[libzentile\\.so\\.([0-9.]+)\\]")
    message(FATAL_ERROR "${LIBRARY} has no SONAME libzentile.so.N")
  endif()
  set(soname_version ${CMAKE_MATCH_1})
  set(abi ${MAJOR})
  set(checked "${checked}  the SONAME: libzentile.so.${soname_version}\n")
  if(NOT soname_version STREQUAL abi)
    string(APPEND mismatches
           "  the SONAME is libzentile.so.${soname_version}, the header asks for .so.${abi}\n")
  endif()
endif()

run_program(emulator_says ${EMULATOR} --version)
string(REGEX REPLACE "^zentile-emulator " "" emulator_version "${emulator_says}")
expect("zentile-emulator --version (${emulator_says})" "${emulator_version}")

# Each Windows file's version resource: its versions, its name, the product's, and the
# copyright line of LICENSE.
if(PE_FILES)
  file(STRINGS ${LICENSE} copyright REGEX "^Copyright " LIMIT_COUNT 1)
  string(REPLACE "|" ";" pe_files "${PE_FILES}")
  foreach(pe_file IN LISTS pe_files)
    get_filename_component(pe_name ${pe_file} NAME)
    execute_process(COMMAND ${PYTHON} ${RESOURCE_READER} ${pe_file}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE resource ERROR_VARIABLE errors TIMEOUT 60)
    if(NOT rc EQUAL 0)
      string(APPEND mismatches "  ${pe_name} has no readable version resource: ${errors}\n")
      continue()
    endif()
    string(REPLACE "\n" ";" resource_lines "${resource}")
    set(said "")
    foreach(line IN LISTS resource_lines)
      if(line MATCHES "^([^=]+)=(.*)$")
        string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" key)
        set(said_${key} "${CMAKE_MATCH_2}")
      endif()
    endforeach()
    expect("${pe_name}'s FileVersion" "${said_FileVersion}")
    expect("${pe_name}'s ProductVersion" "${said_ProductVersion}")
    string(REGEX REPLACE "\\.0$" "" fixed_file "${said_Fixed_FileVersion}")
    string(REGEX REPLACE "\\.0$" "" fixed_product "${said_Fixed_ProductVersion}")
    expect("${pe_name}'s fixed file version (${said_Fixed_FileVersion})" "${fixed_file}")
    expect("${pe_name}'s fixed product version (${said_Fixed_ProductVersion})" "${fixed_product}")
    foreach(pair "OriginalFilename|${pe_name}" "ProductName|zentile" "LegalCopyright|${copyright}")
      string(REPLACE "|" ";" pair "${pair}")
      list(GET pair 0 key)
      list(GET pair 1 wanted)
      string(APPEND checked "  ${pe_name}'s ${key}: ${said_${key}}\n")
      if(NOT said_${key} STREQUAL wanted)
        string(APPEND mismatches "  ${pe_name}'s ${key} is '${said_${key}}', not '${wanted}'\n")
      endif()
    endforeach()
    if(said_FileDescription STREQUAL "")
      string(APPEND mismatches "  ${pe_name} has no FileDescription\n")
    endif()
    foreach(key FileVersion ProductVersion Fixed_FileVersion Fixed_ProductVersion
                OriginalFilename ProductName LegalCopyright FileDescription)
      unset(said_${key})
    endforeach()
  endforeach()
endif()

if(PYTHON_PATH)
  set(read_version "import zentile; print(getattr(zentile, '__version__', '<none>'))")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PYTHON_PATH} PYTHONDONTWRITEBYTECODE=1
            ${PYTHON} -c "${read_version}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE python_version ERROR_VARIABLE errors TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the Python binding does not import (${rc}): ${errors}")
  endif()
  string(STRIP "${python_version}" python_version)
  if(python_version STREQUAL "<none>")
    message(STATUS "zentile.__version__ does not exist: not compared")
  else()
    expect("zentile.__version__" "${python_version}")
  endif()
endif()

if(NOT mismatches STREQUAL "")
  message(FATAL_ERROR "the versions disagree:\n${mismatches}")
endif()
message(STATUS "every place says ${expected}:\n${checked}")
