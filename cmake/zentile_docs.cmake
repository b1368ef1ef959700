# The API reference from the public header and docs/: target `docs` builds it into
# <build>/docs/html. It is part of the default build only with ZENTILE_BUILD_DOCS, and
# doxygen's warnings there are printed, not fatal, since another doxygen may warn about
# other things. Target `docs-check` (scripts/test docs) builds it in a folder of its
# own, fails on any warning, and checks that every status constant and page is in it.
# Without doxygen and python3 neither exists. Included at the top level, or in a
# subproject with ZENTILE_BUILD_DOCS.
find_package(Doxygen QUIET)
find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT DOXYGEN_FOUND OR NOT Python3_Interpreter_FOUND)
  message(STATUS "doxygen or python3 not found: no API reference")
  return()
endif()

set(zentile_reference_script ${PROJECT_SOURCE_DIR}/cmake/zentile_reference.py)
file(GLOB zentile_docs_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md
     ${PROJECT_SOURCE_DIR}/docs/*.png ${PROJECT_SOURCE_DIR}/examples/*.c
     ${PROJECT_SOURCE_DIR}/examples/*.cpp)
list(APPEND zentile_docs_inputs ${PROJECT_SOURCE_DIR}/include/zentile.h
     ${PROJECT_SOURCE_DIR}/include/zentile.hpp
     ${PROJECT_SOURCE_DIR}/python/README.md ${PROJECT_SOURCE_DIR}/docs/Doxyfile.in
     ${zentile_reference_script})

# The command that builds the reference into `output`/html (`strict`: warnings fail it).
function(zentile_reference_command output strict out_command)
  set(ZENTILE_DOCS_OUTPUT ${output})
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${output}/Doxyfile @ONLY)
  set(${out_command} ${Python3_EXECUTABLE} ${zentile_reference_script} ${DOXYGEN_EXECUTABLE}
      ${output}/Doxyfile ${PROJECT_SOURCE_DIR} ${output} ${strict} PARENT_SCOPE)
endfunction()

zentile_reference_command(${PROJECT_BINARY_DIR}/docs "" build_reference)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/docs/html/index.html
  COMMAND ${build_reference}
  DEPENDS ${zentile_docs_inputs}
  COMMENT "Building the API reference"
  VERBATIM)
if(ZENTILE_BUILD_DOCS)
  set(zentile_docs_all ALL)
endif()
add_custom_target(docs ${zentile_docs_all} DEPENDS ${PROJECT_BINARY_DIR}/docs/html/index.html)

# No outputs, so it runs every time: a check.
zentile_reference_command(${PROJECT_BINARY_DIR}/docs-check --strict check_reference)
add_custom_target(docs-check
  COMMAND ${check_reference}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/docs/check_reference.py
          ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/docs-check/html
  COMMENT "Checking the API reference"
  VERBATIM)
