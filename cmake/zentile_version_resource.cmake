# zentile_version_resource(TARGET DESCRIPTION): gives a Windows program or DLL a
# VERSIONINFO resource (compiled by windres), which Explorer, installers and crash
# reports show. Its numbers are the project's version, which include/zentile.h states;
# its copyright is the line of LICENSE that states it.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE zentile_copyright REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT zentile_copyright)
  message(FATAL_ERROR "LICENSE has no line beginning \"Copyright \"")
endif()

function(zentile_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(file_type VFT_DLL)
  else()
    set(file_type VFT_APP)
  endif()
  string(REPLACE "." "," numbers "${PROJECT_VERSION}")
  set(version ${PROJECT_VERSION})
  set(copyright "${zentile_copyright}")
  # Configured for the names known now, then generated for the file's name, which only
  # the generator knows.
  file(READ ${PROJECT_SOURCE_DIR}/cmake/version.rc.in template)
  string(CONFIGURE "${template}" text @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  file(GENERATE OUTPUT ${rc} CONTENT "${text}")
  target_sources(${target} PRIVATE ${rc})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${PROJECT_SOURCE_DIR}/LICENSE)
endfunction()
