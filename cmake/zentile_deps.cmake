# flatbuffers and fmt are used header-only: the builder and verifier need no library, and
# a header-only fmt keeps the shared library free of a libfmt dependency.
find_program(FLATC_EXECUTABLE flatc REQUIRED)

if(NOT ZENTILE_DEPS_INCLUDE_DIR)
  find_path(ZENTILE_FLATBUFFERS_INCLUDE flatbuffers/flatbuffers.h REQUIRED)
  find_path(ZENTILE_FMT_INCLUDE fmt/format.h REQUIRED)
  set(ZENTILE_DEPS_INCLUDE_DIRS ${ZENTILE_FLATBUFFERS_INCLUDE} ${ZENTILE_FMT_INCLUDE})
  list(REMOVE_DUPLICATES ZENTILE_DEPS_INCLUDE_DIRS)
else()
  set(ZENTILE_DEPS_INCLUDE_DIRS ${ZENTILE_DEPS_INCLUDE_DIR})
endif()

add_library(zentile_deps INTERFACE)
target_include_directories(zentile_deps SYSTEM INTERFACE ${ZENTILE_DEPS_INCLUDE_DIRS})
target_compile_definitions(zentile_deps INTERFACE FMT_HEADER_ONLY=1)
