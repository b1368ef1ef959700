# The API reference from the public header: target `docs` builds it into
# <build>/docs/html (with the rest of the build unless ZENTILE_BUILD_DOCS is off), and
# test `docs` fails on any doxygen warning. Without doxygen neither exists.
option(ZENTILE_BUILD_DOCS "Build the API reference with the rest (needs doxygen)" ON)
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "doxygen not found: no API reference")
  return()
endif()

# The reference goes to <build>/docs; the test checks in a folder of its own, so that it
# never races a build or an install reading the reference.
function(zentile_doxygen_run output out_command)
  set(ZENTILE_DOCS_OUTPUT ${output})
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${output}/Doxyfile @ONLY)
  # doxygen leaves its warnings in a log; the script prints them so a failure says what
  # to fix.
  set(${out_command} ${CMAKE_COMMAND} -DDOXYGEN=${DOXYGEN_EXECUTABLE}
      -DDOXYFILE=${output}/Doxyfile -DOUTPUT=${output}
      -P ${PROJECT_SOURCE_DIR}/cmake/zentile_run_doxygen.cmake PARENT_SCOPE)
endfunction()

zentile_doxygen_run(${PROJECT_BINARY_DIR}/docs build_reference)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/docs/html/index.html
  COMMAND ${build_reference}
  DEPENDS ${PROJECT_SOURCE_DIR}/include/zentile.h ${PROJECT_SOURCE_DIR}/docs/Doxyfile.in
  COMMENT "Building the API reference"
  VERBATIM)
if(ZENTILE_BUILD_DOCS)
  set(ZENTILE_DOCS_ALL ALL)
endif()
add_custom_target(docs ${ZENTILE_DOCS_ALL} DEPENDS ${PROJECT_BINARY_DIR}/docs/html/index.html)

if(ZENTILE_BUILD_TESTS)
  zentile_doxygen_run(${PROJECT_BINARY_DIR}/docs-check check_reference)
  add_test(NAME docs COMMAND ${check_reference})
  set_tests_properties(docs PROPERTIES LABELS docs)
endif()
