# The API reference from the public header: target `docs` builds it into
# <build>/docs/html, and test `docs` fails on any doxygen warning. Without doxygen
# neither exists.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "doxygen not found: no API reference")
  return()
endif()

set(ZENTILE_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${ZENTILE_DOCS_OUTPUT}/Doxyfile @ONLY)

# doxygen leaves its warnings in a log; print them so a failed build says what to fix.
set(ZENTILE_DOXYGEN_RUN ${CMAKE_COMMAND} -DDOXYGEN=${DOXYGEN_EXECUTABLE}
    -DDOXYFILE=${ZENTILE_DOCS_OUTPUT}/Doxyfile
    -DOUTPUT=${ZENTILE_DOCS_OUTPUT}
    -P ${PROJECT_SOURCE_DIR}/cmake/zentile_run_doxygen.cmake)

add_custom_command(
  OUTPUT ${ZENTILE_DOCS_OUTPUT}/html/index.html
  COMMAND ${ZENTILE_DOXYGEN_RUN}
  DEPENDS ${PROJECT_SOURCE_DIR}/include/zentile.h ${ZENTILE_DOCS_OUTPUT}/Doxyfile
  COMMENT "Building the API reference"
  VERBATIM)
add_custom_target(docs DEPENDS ${ZENTILE_DOCS_OUTPUT}/html/index.html)

if(ZENTILE_BUILD_TESTS)
  add_test(NAME docs COMMAND ${ZENTILE_DOXYGEN_RUN})
  set_tests_properties(docs PROPERTIES LABELS docs)
endif()
