# Given as CMAKE_PROJECT_TOP_LEVEL_INCLUDES: every find_package of the build goes through
# the provider below, which fails the configure on any package but the one the library
# itself needs (Threads). A build of zentile as a subproject, with its parts at their
# defaults, must configure with it: the emulator's, the tests' and the docs' libraries
# are never looked up.
macro(zentile_library_lookup method name)
  if(NOT "${name}" STREQUAL "Threads")
    message(FATAL_ERROR "the library alone looked up ${name}")
  endif()
  find_package(${name} ${ARGN} BYPASS_PROVIDER)
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER zentile_library_lookup SUPPORTED_METHODS FIND_PACKAGE)
